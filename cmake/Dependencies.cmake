# Every dependency is a Debian package; scripts/setup.sh installs what is missing.
# A missing one stops the configure step with the package to install.

function(velun_require found package)
  if(NOT ${found})
    message(FATAL_ERROR "Missing dependency: install the Debian package '${package}' (or run scripts/setup.sh).")
  endif()
endfunction()

find_package(Threads REQUIRED)

find_package(OpenMP QUIET)
velun_require(OpenMP_CXX_FOUND "libgomp (part of g++)")

find_package(TBB QUIET CONFIG)
velun_require(TBB_FOUND libtbb-dev)

find_package(Boost 1.74 QUIET CONFIG COMPONENTS context)
velun_require(Boost_FOUND libboost-context-dev)

find_package(assimp QUIET CONFIG)
velun_require(assimp_FOUND libassimp-dev)

# zlib comes with libassimp-dev.
find_package(ZLIB QUIET)
velun_require(ZLIB_FOUND zlib1g-dev)

find_package(tinyobjloader QUIET CONFIG)
velun_require(tinyobjloader_FOUND libtinyobjloader-dev)

find_path(EXPRTK_INCLUDE_DIR mrpt/3rdparty/exprtk.hpp PATHS /usr/include/mrpt/expr/include)
if(NOT EXPRTK_INCLUDE_DIR)
  set(EXPRTK_INCLUDE_DIR_FOUND FALSE)
else()
  set(EXPRTK_INCLUDE_DIR_FOUND TRUE)
endif()
velun_require(EXPRTK_INCLUDE_DIR_FOUND libmrpt-expr-dev)
add_library(velun_exprtk INTERFACE)
target_include_directories(velun_exprtk SYSTEM INTERFACE ${EXPRTK_INCLUDE_DIR})

find_package(PNG QUIET)
velun_require(PNG_FOUND libpng-dev)

if(VELUN_BUILD_TESTS)
  find_package(GTest QUIET CONFIG)
  velun_require(GTest_FOUND "libgtest-dev and libgmock-dev")
endif()
if(VELUN_BUILD_BENCH)
  find_package(benchmark QUIET CONFIG)
  velun_require(benchmark_FOUND libbenchmark-dev)
endif()

# The SYCL implementation the GPU library compiles against.
add_library(velun_sycl_runtime INTERFACE)
if(VELUN_SYCL STREQUAL "hostsycl")
  # hostsycl/CMakeLists.txt links its library into velun_sycl_runtime.
elseif(VELUN_SYCL STREQUAL "AdaptiveCpp")
  # An installed AdaptiveCpp (CMAKE_PREFIX_PATH=<install>). Its headers and runtime reach every
  # target through velun_sycl_runtime; add_sycl_to_target (velun_sycl_target) adds its compiler
  # and back-end libraries to each target that compiles or links SYCL code.
  find_package(AdaptiveCpp REQUIRED CONFIG)
  target_link_libraries(velun_sycl_runtime INTERFACE AdaptiveCpp::acpp-rt)
elseif(VELUN_SYCL STREQUAL "DPCPP")
  target_compile_options(velun_sycl_runtime INTERFACE -fsycl)
  target_link_options(velun_sycl_runtime INTERFACE -fsycl)
else()
  message(FATAL_ERROR "VELUN_SYCL must be hostsycl, AdaptiveCpp or DPCPP")
endif()
