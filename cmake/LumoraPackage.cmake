# lumora_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>] [WHOLE_ARCHIVE])
#
# One directory, one package: every *.cc of the calling directory except *_test.cc and *_fuzz.cc
# goes into the static library <target>; every *_test.cc into the GoogleTest program
# <target>_test, registered with CTest; with LUMORA_FUZZ, every *_fuzz.cc becomes a libFuzzer
# program <target>_<name>_fuzz.
#
# WHOLE_ARCHIVE is for packages that register themselves at start-up (a static registrar that no
# other code names): consumers then link every object of the archive, so the registrar survives.
function(lumora_package)
  cmake_parse_arguments(P "WHOLE_ARCHIVE" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(srcs ${all_cc})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  set(tests ${all_cc})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(fuzzers ${all_cc})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  if(srcs)
    if(P_WHOLE_ARCHIVE)
      set(impl ${P_NAME}_objects)
      add_library(${impl} STATIC ${srcs})
      target_include_directories(${impl} PUBLIC "${PROJECT_SOURCE_DIR}")
      target_link_libraries(${impl} PUBLIC ${P_DEPS})
      add_library(${P_NAME} INTERFACE)
      target_link_libraries(${P_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>")
    else()
      add_library(${P_NAME} STATIC ${srcs})
      target_include_directories(${P_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
      target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "LUMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  if(LUMORA_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem "${f}" NAME_WE)
      add_executable(${P_NAME}_${stem} "${f}")
      target_link_libraries(${P_NAME}_${stem} PRIVATE ${P_NAME} ${P_TEST_DEPS})
      target_link_options(${P_NAME}_${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY LUMORA_FUZZERS ${P_NAME}_${stem})
    endforeach()
  endif()
endfunction()
