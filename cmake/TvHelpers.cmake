# tv_add_test_suite(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per folder under tests/. The shared test main gives
# every process fresh state and runtime directories, and lets a test re-run the
# same executable as a child process (see tests/support/tv_test.h).
function(tv_add_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tv_test_support ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
