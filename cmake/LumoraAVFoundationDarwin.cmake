# The macOS capture binding (lumora/pkg/avfoundation/*_darwin.mm), included from that package's
# CMakeLists.txt.
#
# On Apple platforms it is the package: the portable sources and the binding, linked with
# AVFoundation, CoreMedia, CoreVideo and Foundation, and a test program that runs on the machine's
# cameras (skipping when none is attached).
#
# Elsewhere the binding is compiled with clang as Objective-C++ against GNUstep's Foundation and
# the test double of the Apple frameworks (testing/apple/: declarations; testing/fake_apple.mm:
# their implementation over scripted devices), and its tests and the session tests run over it.
# LUMORA_APPLE_DOUBLE=OFF leaves that out (it needs clang and libgnustep-base-dev); so does a build
# without tests.

set(_av "${CMAKE_CURRENT_SOURCE_DIR}")
set(_av_portable "${_av}/session.cc" "${_av}/handles.cc" "${_av}/pattern.cc")

if(APPLE)
  enable_language(OBJCXX)
  add_library(lumora_avfoundation STATIC ${_av_portable} "${_av}/avbind_darwin.mm")
  target_compile_options(lumora_avfoundation PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fno-objc-arc>)
  set(_av_deps lumora_base lumora_prop Threads::Threads "-framework AVFoundation"
      "-framework CoreMedia" "-framework CoreVideo" "-framework Foundation")
  target_link_libraries(lumora_avfoundation PUBLIC ${_av_deps})
  lumora_package_target(lumora_avfoundation DEPS ${_av_deps})
  if(NOT LUMORA_BUILD_TESTS)
    return()
  endif()
  add_executable(lumora_avfoundation_test "${_av}/pattern_test.cc"
                 "${_av}/testing/avbind_camera_test.cc" "${_av}/testing/cameras_darwin_test.cc")
  target_link_libraries(lumora_avfoundation_test PRIVATE lumora_avfoundation GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(lumora_avfoundation_test DISCOVERY_MODE PRE_TEST)
  return()
endif()

option(LUMORA_APPLE_DOUBLE
       "Build the macOS capture binding against the test double of the Apple frameworks and test it"
       ON)
# A test build only: the library never needs clang or GNUstep.
if(NOT LUMORA_APPLE_DOUBLE OR NOT LUMORA_BUILD_TESTS)
  return()
endif()

if(NOT CMAKE_OBJCXX_COMPILER)
  find_program(LUMORA_OBJCXX_CLANG NAMES clang++-14 clang++)
  if(NOT LUMORA_OBJCXX_CLANG)
    message(FATAL_ERROR "The Apple test double needs clang++ (scripts/install-deps.sh installs it; "
                        "-DLUMORA_APPLE_DOUBLE=OFF leaves it out)")
  endif()
  set(CMAKE_OBJCXX_COMPILER "${LUMORA_OBJCXX_CLANG}")
endif()
# Enabling clang's Objective-C++ sets its suffix of precompiled headers for the whole directory:
# the C++ test programs here reuse the C++ compiler's precompiled headers, under that one's suffix.
set(_av_pch_extension "${CMAKE_PCH_EXTENSION}")
enable_language(OBJCXX)
set(CMAKE_PCH_EXTENSION "${_av_pch_extension}")
if(NOT CMAKE_OBJCXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The Apple test double is compiled with clang, not ${CMAKE_OBJCXX_COMPILER_ID}")
endif()

# GNUstep's Foundation on Debian is built for GCC's Objective-C runtime (libobjc), whose headers
# sit in GCC's own include directory.
find_path(LUMORA_GNUSTEP_INCLUDE Foundation/Foundation.h PATHS /usr/include/GNUstep
          /usr/local/include/GNUstep)
find_library(LUMORA_GNUSTEP_BASE gnustep-base)
# A cross build takes the runtime of the target's GCC (its triple before the name).
set(_av_gcc_names gcc-12 gcc)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  list(TRANSFORM _av_gcc_names PREPEND "${CMAKE_LIBRARY_ARCHITECTURE}-")
endif()
find_program(LUMORA_GCC NAMES ${_av_gcc_names})
if(LUMORA_GCC)
  execute_process(COMMAND "${LUMORA_GCC}" -print-file-name=include
                  OUTPUT_VARIABLE _av_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${LUMORA_GCC}" -print-file-name=libobjc.so
                  OUTPUT_VARIABLE _av_objc OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT LUMORA_GNUSTEP_INCLUDE OR NOT LUMORA_GNUSTEP_BASE OR NOT EXISTS "${_av_gcc_include}/objc/objc.h"
   OR NOT EXISTS "${_av_objc}")
  message(FATAL_ERROR "The Apple test double needs GNUstep's Foundation and GCC's Objective-C "
                      "runtime (libgnustep-base-dev; scripts/install-deps.sh installs it; "
                      "-DLUMORA_APPLE_DOUBLE=OFF leaves it out)")
endif()

set(_av_objc_options
    -fobjc-runtime=gcc -fconstant-string-class=NSConstantString -fobjc-exceptions -fno-objc-arc
    -isystem "${LUMORA_GNUSTEP_INCLUDE}" -idirafter "${_av_gcc_include}")
set(_av_objc_defines GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1 _NATIVE_OBJC_EXCEPTIONS)

# The binding and the double, with the double's Apple headers on their include path only.
add_library(lumora_avfoundation_darwin_double STATIC
            ${_av_portable} "${_av}/avbind_darwin.mm" "${_av}/testing/fake_apple.mm")
target_include_directories(lumora_avfoundation_darwin_double PUBLIC "${PROJECT_SOURCE_DIR}")
target_include_directories(lumora_avfoundation_darwin_double PRIVATE
                           $<$<COMPILE_LANGUAGE:OBJCXX>:${_av}/testing/apple>)
target_compile_options(lumora_avfoundation_darwin_double PRIVATE
                       $<$<COMPILE_LANGUAGE:OBJCXX>:${_av_objc_options}>)
target_compile_definitions(lumora_avfoundation_darwin_double PRIVATE
                           $<$<COMPILE_LANGUAGE:OBJCXX>:${_av_objc_defines}>)
target_link_libraries(lumora_avfoundation_darwin_double PUBLIC lumora_base lumora_prop
                      Threads::Threads "${LUMORA_GNUSTEP_BASE}" "${_av_objc}")

add_executable(lumora_avfoundation_darwin_test
               "${_av}/session_test.cc" "${_av}/testing/session_rig_darwin_test.cc"
               "${_av}/testing/avbind_darwin_test.cc" "${_av}/testing/avbind_camera_test.cc"
               "${_av}/testing/cameras_double_test.cc" "${_av}/testing/sanitizers_double_test.cc")
set_target_properties(lumora_avfoundation_darwin_test PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(lumora_avfoundation_darwin_test PRIVATE lumora_avfoundation_darwin_double
                      GTest::gmock GTest::gtest_main)
lumora_test_program(lumora_avfoundation_darwin_test)
gtest_discover_tests(lumora_avfoundation_darwin_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "darwin.")
