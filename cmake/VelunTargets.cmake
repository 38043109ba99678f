# Helpers that keep each tool in its own folder: a tool folder declares one static
# part, and the shared libraries are assembled from whatever parts exist.

set(VELUN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(_velun_part target kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC velun_headers ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY ${kind} ${target})
endfunction()

# velun_native_tool(<folder> SOURCES ... LIBS ...) -> velun_native_<folder>
function(velun_native_tool name)
  _velun_part(velun_native_${name} VELUN_NATIVE_PARTS ${ARGN})
  target_include_directories(velun_native_${name} PUBLIC ${VELUN_ROOT}/Native)
endfunction()

function(velun_sycl_target target)
  target_link_libraries(${target} PUBLIC velun_sycl_runtime)
  # Inside the GPU library the public queue handle is the runtime's own queue type.
  target_compile_definitions(${target} PUBLIC VELUN_GPU_LIBRARY)
  if(VELUN_SYCL STREQUAL "AdaptiveCpp")
    add_sycl_to_target(TARGET ${target})
  endif()
endfunction()

# velun_sycl_part(<name> SOURCES ... LIBS ...) -> velun_sycl_<name>, compiled once
# and linked into every GPU build.
function(velun_sycl_part name)
  _velun_part(velun_sycl_${name} VELUN_SYCL_PARTS ${ARGN})
  target_include_directories(velun_sycl_${name} PUBLIC ${VELUN_ROOT}/SYCL)
  velun_sycl_target(velun_sycl_${name})
endfunction()

# velun_sycl_selection(<build> SOURCES ... LIBS ...) -> velun_sycl_select_<build>:
# the device selection compiled for one GPU build only.
function(velun_sycl_selection build)
  _velun_part(velun_sycl_select_${build} VELUN_SYCL_SELECTIONS ${ARGN})
  target_include_directories(velun_sycl_select_${build} PUBLIC ${VELUN_ROOT}/SYCL)
  velun_sycl_target(velun_sycl_select_${build})
endfunction()

# Adds every subfolder that has a CMakeLists.txt, in name order.
function(velun_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A shared library made of whole static parts, named exactly as the host loads it.
function(velun_shared_library target)
  cmake_parse_arguments(ARG "" "" "PARTS" ${ARGN})
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}.empty.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The library's code lives in its static parts.\n")
  endif()
  add_library(${target} SHARED ${stub})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_PARTS}>")
  # A part that links another part (erosion -> interop) brings it in without a feature;
  # the override keeps every part whole instead of failing the generate step.
  string(REPLACE ";" "," override_parts "${ARG_PARTS}")
  set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${override_parts}")
  if(NOT VELUN_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# velun_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, each case a CTest test.
function(velun_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${VELUN_ROOT}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
endfunction()

# Instruction-set builds of a vectorised kernel source. A build without flags here is a
# baseline build; a module that needs another set names its own build and sets
# VELUN_ISA_FLAGS_<build> before calling velun_isa_builds.
set(VELUN_ISA_FLAGS_sse42 -msse4.2)
set(VELUN_ISA_FLAGS_avx2 -mavx2 -mfma -mf16c)
set(VELUN_ISA_FLAGS_avx512 -mavx512f -mavx512dq -mavx512bw -mavx512vl -mfma)

# velun_isa_builds(<out_var> SOURCE <file> BUILDS <build>...): compiles one kernel source once
# per build, each through a generated file that defines VELUN_ISA_BUILD to the build's name and
# carries that build's flags. The source puts its code in namespace VELUN_ISA_BUILD, so the
# copies never share a symbol, and it includes no standard-library templates, whose instances
# the linker could otherwise take from the widest build for every caller.
function(velun_isa_builds out)
  cmake_parse_arguments(ARG "" "SOURCE" "BUILDS" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  get_filename_component(stem ${ARG_SOURCE} NAME_WE)
  set(files)
  foreach(build IN LISTS ARG_BUILDS)
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${stem}.${build}.cpp)
    file(CONFIGURE OUTPUT ${wrapper} CONTENT "#define VELUN_ISA_BUILD ${build}\n#include \"${source}\"\n")
    # Vectors wider than the baseline ABI are passed between inlined helpers only.
    set_source_files_properties(${wrapper} PROPERTIES COMPILE_OPTIONS "${VELUN_ISA_FLAGS_${build}};-Wno-psabi")
    list(APPEND files ${wrapper})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
