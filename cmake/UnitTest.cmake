# zz_unit_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable, registered with CTest test by test.
include(GoogleTest)
# Test files per translation unit. A whole executable in one unit saves a little more CPU (the
# largest, session_test and net_test, take 10 to 12 s that way), but eight keeps the rebuild after
# editing one test file to a batch of at most eight.
set(ZZ_UNITY_TEST_BATCH 8)
function(zz_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # Compiled at the tests' own optimisation level; cmake/Precompiled.cmake gives it zz_pch_test.
  target_compile_options(${name} PRIVATE ${ZZ_TEST_OPTIMIZE})
  set_target_properties(${name} PROPERTIES ZZ_UNIT_TEST ON)
  # Compiled in batches: a test file is small beside the inline code it instantiates.
  zz_unity(${name} BATCH ${ZZ_UNITY_TEST_BATCH})
  set(test_properties)
  if(ZZ_SANITIZE STREQUAL "thread")
    # The suppressions of the Python tests apply here too: Asio's fenced reference counts, which
    # ThreadSanitizer cannot model, are freed in every test that runs I/O on the runtime.
    set(test_properties PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${test_properties})
endfunction()
