# Run by CTest before it runs a suite's tests (see tv_add_test_suite): lists the
# GoogleTest executable's tests and writes the CTest tests that run them.
#
# One process per GoogleTest test suite: its tests run one after another in it,
# each with fresh state and runtime directories of its own (the shared test main
# gives them), and the process start (Qt, FFmpeg, the libraries' static set-up) is
# paid once per suite instead of once per test. The CTest name is the suite's
# filter, "Suite.*"; a failing test is named by GoogleTest in the output, and
# `build/.../test_x --gtest_filter=Suite.Test` runs it alone.
#
# Tests matched by ISOLATED (GoogleTest filter patterns) keep a process each and
# their own CTest test under their GoogleTest name: the tests that need a fresh
# process (global state of the process, once-per-process set-up).
#
# Tests matched by SERIAL run with nothing else beside them (RUN_SERIAL): those
# that judge the host against a control host started beside it, which a machine
# loaded by the rest of the suite makes a measure of the machine instead.
#
# Names carry no printed parameter values: those differ between two listings of
# the same tests (the bytes of a pointer), a name must not.

# The pattern of a GoogleTest filter ('*', '?') as a regular expression.
function(tv_filter_regex pattern out)
  string(REGEX REPLACE "([][+.^$()|\\\\{}])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

# tv_write_test_groups(EXECUTABLE <file> CTEST_FILE <file> LABEL <label>
#                      TIMEOUT <seconds per test> WORKING_DIR <dir> [ISOLATED <pattern>...]
#                      [SERIAL <pattern>...])
function(tv_write_test_groups)
  cmake_parse_arguments(ARG "" "EXECUTABLE;CTEST_FILE;LABEL;TIMEOUT;WORKING_DIR;DISCOVERY_TIMEOUT"
    "ISOLATED;SERIAL" ${ARGN})
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${ARG_EXECUTABLE} --gtest_list_tests failed (${r}): ${listing} ${errors}")
  endif()

  set(isolated_res "")
  foreach(pattern ${ARG_ISOLATED})
    tv_filter_regex("${pattern}" re)
    list(APPEND isolated_res "${re}")
  endforeach()
  set(serial_res "")
  foreach(pattern ${ARG_SERIAL})
    tv_filter_regex("${pattern}" re)
    list(APPEND serial_res "${re}")
  endforeach()

  # Suites in listing order, each with its tests, the isolated ones apart.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_")
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set(tests_${suite} "")
        set(isolated_${suite} "")
      endif()
    elseif(suite AND line MATCHES "^  +([^ ]+)$")
      set(test "${CMAKE_MATCH_1}")
      if(test MATCHES "^DISABLED_")
        continue()
      endif()
      set(full "${suite}.${test}")
      set(alone FALSE)
      foreach(re ${isolated_res})
        if(full MATCHES "${re}")
          set(alone TRUE)
        endif()
      endforeach()
      if(alone)
        list(APPEND isolated_${suite} "${full}")
      else()
        list(APPEND tests_${suite} "${full}")
      endif()
    endif()
  endforeach()

  set(out "")
  macro(tv_emit name filter count)
    math(EXPR timeout "${ARG_TIMEOUT} + 10 * (${count} - 1)")
    string(APPEND out
      "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]"
      " LABELS [==[${ARG_LABEL}]==] TIMEOUT ${timeout})\n")
    foreach(re ${serial_res})
      if("${name}" MATCHES "${re}")
        string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES RUN_SERIAL TRUE)\n")
      endif()
    endforeach()
  endmacro()
  foreach(suite IN LISTS suites)
    list(LENGTH tests_${suite} n)
    if(n GREATER 0)
      set(filter "${suite}.*")
      if(isolated_${suite})
        list(JOIN isolated_${suite} ":" apart)
        string(APPEND filter "-${apart}")
      endif()
      tv_emit("${suite}.*" "${filter}" ${n})
    endif()
    foreach(full IN LISTS isolated_${suite})
      tv_emit("${full}" "${full}" 1)
    endforeach()
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${out}")
endfunction()
