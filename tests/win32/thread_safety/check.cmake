# The thread-safety analysis is live: guarded.cpp compiles warning-free, and
# planted.cpp, one unguarded read away from it, is refused for that read.
# -D COMPILER=... -D INCLUDE=... -D SOURCE_DIR=...
foreach(name guarded planted)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${INCLUDE}
            ${SOURCE_DIR}/${name}.cpp
    RESULT_VARIABLE result_${name} OUTPUT_VARIABLE out ERROR_VARIABLE err_${name})
endforeach()
if(NOT result_guarded EQUAL 0)
  message(FATAL_ERROR "guarded.cpp was refused:\n${err_guarded}")
endif()
if(result_planted EQUAL 0)
  message(FATAL_ERROR "planted.cpp compiled: the unguarded read went unnoticed")
endif()
if(NOT err_planted MATCHES "planted.cpp:11:[0-9]+: error: reading variable 'value_' requires holding mutex 'mu_'")
  message(FATAL_ERROR "planted.cpp was refused for another reason:\n${err_planted}")
endif()
message(STATUS "the unguarded read was refused:\n${err_planted}")
