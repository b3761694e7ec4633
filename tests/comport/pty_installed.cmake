# A virtual COM port from an install, reached by ordinary serial programs: the
# installed console makes COM5 on port 0, socat sends "i" and a carriage return
# through <runtime dir>/COM5 and reads the camera's identity, a shell's printf
# writes a command and leaves at once, stty sets the line speed, and the path goes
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

# A writer that closes at once: its command reaches the camera, and the camera's "OK"
# is nobody's: a program that listens next hears nothing (socat ends after a second
# of silence), and the next that asks reads only the answer to its own command.
execute_process(COMMAND sh -c "printf 'w 11 00AB\\r' > '${port}'" RESULT_VARIABLE r)
execute_process(COMMAND ${SOCAT} -T 1 -u ${port},rawer STDOUT
  OUTPUT_VARIABLE heard RESULT_VARIABLE s ERROR_VARIABLE err TIMEOUT 60)
if(NOT r EQUAL 0 OR NOT s EQUAL 0 OR NOT heard STREQUAL "")
  message(FATAL_ERROR "a listener after a quick writer (${r}, ${s}) heard '${heard}' ${err}")
endif()
file(WRITE ${WORK_DIR}/register.in "r 11\r")
execute_process(COMMAND ${SOCAT} -t 2 STDIO ${port},rawer
  INPUT_FILE ${WORK_DIR}/register.in OUTPUT_FILE ${WORK_DIR}/register.out
  RESULT_VARIABLE s ERROR_VARIABLE err TIMEOUT 60)
file(READ ${WORK_DIR}/register.out answer HEX)
# "00AB", carriage return, line feed.
if(NOT r EQUAL 0 OR NOT s EQUAL 0 OR NOT answer STREQUAL "303041420d0a")
  message(FATAL_ERROR "quick writer through ${port} (${r}, ${s}): ${answer} ${err}")
endif()

# stty's speed is the card's: the console reads it back from the card.
execute_process(COMMAND stty -F ${port} 115200 RESULT_VARIABLE r ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "stty -F ${port} 115200 (${r}): ${err}")
endif()
file(WRITE ${WORK_DIR}/rate.tvs "InitUart 0\nGetBaudRate 0\nDoneUart 0\nquit\n")
foreach(attempt RANGE 100)
  execute_process(COMMAND ${console} -i ${WORK_DIR}/rate.tvs
    RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
  if(out MATCHES "BaudRate = 115200")
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
endforeach()
if(NOT out MATCHES "BaudRate = 115200")
  message(FATAL_ERROR "the card's rate after stty: ${out} ${err}")
endif()

file(WRITE ${WORK_DIR}/remove.tvs "InitUart 0\nRemovePorts 0\nquit\n")
execute_process(COMMAND ${console} -i ${WORK_DIR}/remove.tvs
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0 OR EXISTS ${port})
  message(FATAL_ERROR "${port} left after RemovePorts (${r}): ${out} ${err}")
endif()
