# lumora_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>] [WHOLE_ARCHIVE]
#                [COMPONENT <name>] [TEST_WRAPPER <program>])
#
# One directory, one package: every *.cc of the calling directory except *_test.cc and *_fuzz.cc
# goes into the static library <target>; with LUMORA_BUILD_TESTS, every *_test.cc into the
# GoogleTest program <target>_test, registered with CTest; with LUMORA_FUZZ, every *_fuzz.cc
# becomes a libFuzzer program <target>_<name>_fuzz.
#
# TEST_WRAPPER runs the GoogleTest program through <program> (tests/netns.sh for tests that open
# network sockets).
#
# WHOLE_ARCHIVE is for packages that register themselves at start-up (a static registrar that no
# other code names): consumers then link every object of the archive, so the registrar survives.
#
# Every package is installed and exported. Packages without COMPONENT make up `lumora::lumora`;
# a package whose dependencies are heavy names a COMPONENT instead and is reached through the
# separate target `lumora::<name>` (find_package(lumora COMPONENTS <name>)).
#
# Sources that include "lumora/base/cpu.h" are the vectorised kernels: they are compiled at -O3
# whatever the build type's level (except Debug), since GCC vectorises their byte loops only there.
# The include directories of a package: the source tree and the generated headers while building,
# the installed headers once installed.
function(lumora_includes out)
  set(${out} "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
             "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>"
             "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>" PARENT_SCOPE)
endfunction()

# Records a package for the install rules, `lumora::lumora` (or its component) and lumora.pc.
function(lumora_record_package name component)
  set_property(GLOBAL PROPERTY LUMORA_DEPS_${name} ${ARGN})
  if(component)
    set_property(GLOBAL APPEND PROPERTY LUMORA_COMPONENTS ${component})
    set_property(GLOBAL APPEND PROPERTY LUMORA_COMPONENT_${component} ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY LUMORA_CORE_PACKAGES ${name})
  endif()
endfunction()

# lumora_package_target(<static library target> [DEPS <targets...>])
#
# A package whose static library is made by hand rather than by lumora_package (a platform
# binding with sources of another language): gives it the package's include directories and
# C++ level, and installs and exports it with the others.
function(lumora_package_target name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  lumora_includes(includes)
  target_include_directories(${name} PUBLIC ${includes})
  target_compile_features(${name} PUBLIC cxx_std_23)
  set_property(GLOBAL APPEND PROPERTY LUMORA_INSTALL_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY LUMORA_PC_ARCHIVES ${name})
  lumora_record_package(${name} "" ${P_DEPS})
endfunction()

# With LUMORA_FUZZ, the code that the fuzz targets run carries libFuzzer's coverage instrumentation.
function(lumora_fuzz_coverage target)
  if(LUMORA_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers that nearly every test program includes (GoogleTest, GoogleMock, fmt and the
# standard library's most used ones) are precompiled once per build, by the object library
# lumora_test_headers, and every test program reuses them (lumora_test_program): reading them was
# the larger part of compiling a test file. The library is compiled like the test programs (the
# top directory's options, C++23, -pthread, GoogleTest's and fmt's definitions: a program that
# links GStreamer gets -pthread from it, so every test program has it); a program that adds
# definitions of its own still uses it, as the compilers accept macros that the headers never
# look at.
#
# Not in GCC's thread-sanitizer build: at its -O1, GCC 12 reports false -Warray-bounds errors in
# inlined std::string concatenations of test files (which compile clean without the precompiled
# headers).
function(lumora_test_headers_library)
  if(LUMORA_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(src "${PROJECT_BINARY_DIR}/lumora_test_headers.cc")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// The precompiled headers of the test programs.\n")
  add_library(lumora_test_headers OBJECT "${src}")
  target_link_libraries(lumora_test_headers PRIVATE fmt::fmt GTest::gmock)
  target_compile_options(lumora_test_headers PRIVATE -pthread)
  target_precompile_headers(lumora_test_headers PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <future> <limits> <map> <memory> <optional> <random> <string> <thread>
    <utility> <vector>)
endfunction()

# lumora_test_program(<target>): a GoogleTest program, which reuses the precompiled test headers.
function(lumora_test_program target)
  target_compile_options(${target} PRIVATE -pthread)
  if(TARGET lumora_test_headers)
    target_precompile_headers(${target} REUSE_FROM lumora_test_headers)
  endif()
endfunction()

function(lumora_package)
  cmake_parse_arguments(P "WHOLE_ARCHIVE" "NAME;COMPONENT;TEST_WRAPPER" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(srcs ${all_cc})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  set(tests ${all_cc})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(fuzzers ${all_cc})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  lumora_includes(includes)
  set(installed ${P_NAME})
  if(srcs)
    foreach(src IN LISTS srcs)
      file(STRINGS "${src}" uses_cpu REGEX "^#include \"lumora/base/cpu\\.h\"")
      if(uses_cpu)
        set_source_files_properties("${src}" PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
      endif()
    endforeach()
    if(P_WHOLE_ARCHIVE)
      set(impl ${P_NAME}_objects)
      add_library(${impl} STATIC ${srcs})
      target_include_directories(${impl} PUBLIC ${includes})
      target_compile_features(${impl} PUBLIC cxx_std_23)
      target_link_libraries(${impl} PUBLIC ${P_DEPS})
      lumora_fuzz_coverage(${impl})
      add_library(${P_NAME} INTERFACE)
      # An exported target's name inside $<LINK_LIBRARY> does not get the namespace by itself.
      target_link_libraries(${P_NAME} INTERFACE
                            "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>>"
                            "$<INSTALL_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,lumora::${impl}>>")
      list(APPEND installed ${impl})
      set_property(GLOBAL APPEND PROPERTY LUMORA_PC_WHOLE ${impl})
    else()
      add_library(${P_NAME} STATIC ${srcs})
      target_include_directories(${P_NAME} PUBLIC ${includes})
      target_compile_features(${P_NAME} PUBLIC cxx_std_23)
      target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
      lumora_fuzz_coverage(${P_NAME})
      set_property(GLOBAL APPEND PROPERTY LUMORA_PC_ARCHIVES ${P_NAME})
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${includes})
    target_compile_features(${P_NAME} INTERFACE cxx_std_23)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  # The root package's target is `lumora`; its exported name leaves `lumora::lumora` to the
  # target that brings everything.
  if(P_NAME STREQUAL "lumora")
    set_target_properties(${P_NAME} PROPERTIES EXPORT_NAME lumora_core)
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMORA_INSTALL_TARGETS ${installed})
  lumora_record_package(${P_NAME} "${P_COMPONENT}" ${P_DEPS})

  if(tests AND LUMORA_BUILD_TESTS)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    lumora_test_program(${P_NAME}_test)
    if(P_TEST_WRAPPER)
      # GoogleTest's discovery runs the program through its emulator, and so does every test: the
      # wrapper, then the cross build's emulator inside it.
      set_target_properties(${P_NAME}_test PROPERTIES CROSSCOMPILING_EMULATOR
                            "${P_TEST_WRAPPER};${CMAKE_CROSSCOMPILING_EMULATOR}")
    endif()
    gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "LUMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  if(LUMORA_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem "${f}" NAME_WE)
      add_executable(${P_NAME}_${stem} "${f}")
      target_link_libraries(${P_NAME}_${stem} PRIVATE ${P_NAME} ${P_TEST_DEPS})
      lumora_fuzz_coverage(${P_NAME}_${stem})
      target_link_options(${P_NAME}_${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY LUMORA_FUZZERS ${P_NAME}_${stem})
    endforeach()
  endif()
endfunction()

# lumora_pkg_dependency(<PREFIX> <module> [COMPONENT <name>])
#
# Finds the pkg-config module <module> as the imported target PkgConfig::<PREFIX> and records it,
# so that the installed CMake package finds it again for its consumers and lumora.pc requires it.
# Dependencies of a COMPONENT are looked for by the installed package only when that component is
# asked for, and are left out of lumora.pc.
function(lumora_pkg_dependency prefix module)
  cmake_parse_arguments(D "" "COMPONENT" "" ${ARGN})
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  if(D_COMPONENT)
    set_property(GLOBAL APPEND PROPERTY LUMORA_PKG_DEPS_${D_COMPONENT} "${prefix}=${module}")
  else()
    set_property(GLOBAL APPEND PROPERTY LUMORA_PKG_DEPS "${prefix}=${module}")
  endif()
endfunction()
