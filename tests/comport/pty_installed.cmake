# A virtual COM port from an install, reached by an ordinary serial program: the
# installed console makes COM5 on port 0, socat sends "i" and a carriage return
# through <runtime dir>/COM5 and reads the camera's identity, and the path goes
# when the console removes the port.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P pty_installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/installed_run.cmake)

find_program(SOCAT socat REQUIRED)
set(console ${prefix}/bin/TessaviewConsole)
set(port ${WORK_DIR}/run/COM5)

file(WRITE ${WORK_DIR}/add.tvs "InitUart 0\nAddPorts 0 5\nquit\n")
execute_process(COMMAND ${console} -i ${WORK_DIR}/add.tvs
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0 OR NOT EXISTS ${port})
  message(FATAL_ERROR "no ${port} after AddPorts (${r}): ${out} ${err}")
endif()

# socat leaves two seconds after its input ends for the answer to come back; the
# answer is read back from a file, byte for byte (the carriage return included).
file(WRITE ${WORK_DIR}/identity.in "i\r")
execute_process(COMMAND ${SOCAT} -t 2 STDIO ${port},rawer
  INPUT_FILE ${WORK_DIR}/identity.in OUTPUT_FILE ${WORK_DIR}/identity.out
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 60)
file(READ ${WORK_DIR}/identity.out answer HEX)
# "TV-SIM" ... carriage return, line feed: the camera's identity line.
if(NOT r EQUAL 0 OR NOT answer MATCHES "^54562d53494d([0-9a-f][0-9a-f])*0d0a$")
  message(FATAL_ERROR "socat through ${port} (${r}): ${answer} ${err}")
endif()

file(WRITE ${WORK_DIR}/remove.tvs "InitUart 0\nRemovePorts 0\nquit\n")
execute_process(COMMAND ${console} -i ${WORK_DIR}/remove.tvs
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0 OR EXISTS ${port})
  message(FATAL_ERROR "${port} left after RemovePorts (${r}): ${out} ${err}")
endif()
