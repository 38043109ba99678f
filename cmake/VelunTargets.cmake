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
  velun_sycl_compile(${target})
endfunction()

# With an installed SYCL compiler, a target that compiles or links SYCL code goes through it
# (AdaptiveCpp: its compiler driver, which also links the OpenMP and fiber back-end).
function(velun_sycl_compile target)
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
# the device selection compiled for one GPU build only. With the in-tree runtime it also brings
# that build's runtime flavour, so whatever links a selection runs as that build.
function(velun_sycl_selection build)
  _velun_part(velun_sycl_select_${build} VELUN_SYCL_SELECTIONS ${ARGN})
  target_include_directories(velun_sycl_select_${build} PUBLIC ${VELUN_ROOT}/SYCL)
  velun_sycl_target(velun_sycl_select_${build})
  if(VELUN_SYCL STREQUAL "hostsycl")
    target_link_libraries(velun_sycl_select_${build} PUBLIC hostsycl_flavour_${build})
  endif()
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
  if(ARG_PARTS MATCHES "velun_sycl_")
    velun_sycl_compile(${target})
  endif()
endfunction()

# An executable that links the mesh code itself looks for the import helper beside itself, as
# the library does beside its own file: give it a link to the one in lib/.
function(velun_mesh_helper_beside target)
  add_dependencies(${target} velun_mesh_import)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:velun_mesh_import>
            $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:velun_mesh_import>)
endfunction()

# velun_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, each case a CTest test.
function(velun_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _velun_unity_tests(${name})
  _velun_gtest(${name} "" ${ARG_LIBS})
endfunction()

# A test folder's sources share most of their headers and template instances; compiled as one
# unit they cost about half the compiler time. A source whose file-local names clash with a
# sibling's is kept out with SKIP_UNITY_BUILD_INCLUSION in its folder.
function(_velun_unity_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

function(_velun_gtest target prefix)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${VELUN_ROOT}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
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

# Shared parts call into the selection (device/selection.h), so a static link takes the selection
# whole, ahead of the parts that need it.
# The GPU builds a GPU test runs against: library suffix, selection, test-name prefix.
set(VELUN_GPU_TEST_BUILDS "adaptivecpp::" "hip:.hip:hip." "oneapi:.oneapi:oneapi.")

# A build's row of tests/support/gpu_build.h, compiled once and shared by all of that build's
# GPU test executables.
function(_velun_gpu_build_row build)
  if(TARGET velun_test_gpu_build_${build})
    return()
  endif()
  add_library(velun_test_gpu_build_${build} OBJECT ${VELUN_ROOT}/tests/support/gpu_build.cpp)
  target_link_libraries(velun_test_gpu_build_${build} PRIVATE velun_sycl_device)
  target_include_directories(velun_test_gpu_build_${build} PRIVATE ${VELUN_ROOT}/tests)
  target_compile_definitions(velun_test_gpu_build_${build} PRIVATE VELUN_TEST_GPU_BUILD=${build})
  velun_sycl_compile(velun_test_gpu_build_${build})
endfunction()

# velun_gpu_test(<name> SOURCES ... [PORTABLE_SOURCES ...] LIBS ... [ADAPTIVECPP_SOURCES ...]
#                [HIP_SOURCES ...] [ONEAPI_SOURCES ...]): the same tests against every GPU build,
# compiled once. Makes <name> (Velun.AdaptiveCpp), <name>.hip and <name>.oneapi, each linking that
# build's selection (and, on the in-tree runtime, its flavour) and its row of
# tests/support/gpu_build.h; CTest names get the prefix "hip." or "oneapi.". A velun_sycl_select_*
# in LIBS is dropped, so a folder written with velun_test(... velun_sycl_select_adaptivecpp)
# converts by renaming the call. SOURCES and <BUILD>_SOURCES (tests of rules only that build has)
# use the in-tree runtime's simulated devices and are built only on it; PORTABLE_SOURCES build
# with any SYCL implementation.
function(velun_gpu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PORTABLE_SOURCES;LIBS;ADAPTIVECPP_SOURCES;HIP_SOURCES;ONEAPI_SOURCES" ${ARGN})
  list(FILTER ARG_LIBS EXCLUDE REGEX "^velun_sycl_select_")
  if(NOT TARGET hostsycl)
    set(ARG_SOURCES "")
    set(ARG_ADAPTIVECPP_SOURCES "")
    set(ARG_HIP_SOURCES "")
    set(ARG_ONEAPI_SOURCES "")
  endif()
  if(NOT ARG_SOURCES AND NOT ARG_PORTABLE_SOURCES)
    return()
  endif()
  add_library(${name}.objects OBJECT ${ARG_SOURCES} ${ARG_PORTABLE_SOURCES})
  target_link_libraries(${name}.objects PRIVATE ${ARG_LIBS} velun_sycl_device GTest::gtest GTest::gmock)
  target_include_directories(${name}.objects PRIVATE ${VELUN_ROOT}/tests)
  _velun_unity_tests(${name}.objects)
  velun_sycl_compile(${name}.objects)
  foreach(entry IN LISTS VELUN_GPU_TEST_BUILDS)
    string(REPLACE ":" ";" fields "${entry}")
    list(GET fields 0 build)
    list(GET fields 1 suffix)
    list(GET fields 2 prefix)
    if(NOT TARGET velun_sycl_select_${build})
      continue()
    endif()
    string(TOUPPER ${build} upper)
    _velun_gpu_build_row(${build})
    add_executable(${name}${suffix} $<TARGET_OBJECTS:${name}.objects> ${ARG_${upper}_SOURCES}
                   $<TARGET_OBJECTS:velun_test_gpu_build_${build}>)
    _velun_gtest(${name}${suffix} "${prefix}" ${ARG_LIBS} "$<LINK_LIBRARY:WHOLE_ARCHIVE,velun_sycl_select_${build}>")
    velun_sycl_compile(${name}${suffix})
  endforeach()
endfunction()
