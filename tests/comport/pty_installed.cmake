# A virtual COM port from an install, reached by ordinary serial programs: the
# installed console makes COM5 on port 0, a shell asks the camera who it is through
# <runtime dir>/COM5 and reads its identity, a shell's printf writes a command and
# leaves at once, stty sets the line speed, and the path goes when the console
# removes the port. Each exchange ends when its answer is in; the time-outs only end
# a hang.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P pty_installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/installed_run.cmake)

set(console ${prefix}/bin/TessaviewConsole)
set(port ${WORK_DIR}/run/COM5)

function(run_console script)
  file(WRITE ${WORK_DIR}/console.tvs "${script}quit\n")
  execute_process(COMMAND ${console} -i ${WORK_DIR}/console.tvs
    RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
  set(console_result ${r} PARENT_SCOPE)
  set(console_output "${out} ${err}" PARENT_SCOPE)
endfunction()

# ask(<out> <command> <first>): a program opens the port, writes the command line and
# reads lines until one begins with <first>; <out> gets the bytes read, in hex (a
# command's output or a file read as text would lose the carriage returns).
function(ask out command first)
  execute_process(COMMAND sh -c [[
    exec 3<>"$0" || exit 1
    printf "$1\r" >&3
    while IFS= read -r line <&3; do
      printf '%s\n' "$line"
      case $line in "$2"*) exit 0 ;; esac
    done
    exit 1]] ${port} "${command}" "${first}"
    OUTPUT_FILE ${WORK_DIR}/heard RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 60)
  file(READ ${WORK_DIR}/heard heard HEX)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "'${command}' through ${port} (${r}): '${heard}' ${err}")
  endif()
  set(${out} "${heard}" PARENT_SCOPE)
endfunction()

run_console("InitUart 0\nAddPorts 0 5\n")
if(NOT console_result EQUAL 0 OR NOT EXISTS ${port})
  message(FATAL_ERROR "no ${port} after AddPorts (${console_result}): ${console_output}")
endif()

# The camera's identity line ("TV-SIM ..." and a carriage return and line feed),
# and nothing else.
ask(answer "i" "TV-SIM")
if(NOT answer MATCHES "^54562d53494d(0[1-9b-c]|0e|0f|[1-9a-f][0-9a-f])*0d0a$")
  message(FATAL_ERROR "identity through ${port}: '${answer}'")
endif()

# A writer that closes at once: its command reaches the camera, and the next program
# that asks reads the answer to its own command. The writer's "OK" may still be on
# its way when that program opens, as on a physical line, and then comes first.
execute_process(COMMAND sh -c "printf 'w 11 00AB\\r' > '${port}'" RESULT_VARIABLE r)
ask(answer "r 11" "00AB")
# What of "OK" came, then "00AB", carriage return, line feed.
if(NOT r EQUAL 0 OR NOT answer MATCHES "^(4f)?(4b)?(0d)?(0a)?303041420d0a$")
  message(FATAL_ERROR "quick writer through ${port} (${r}): '${answer}'")
endif()

# stty's speed is the card's: it applies before the next program's bytes go out, and
# the console reads it back from the card.
execute_process(COMMAND stty -F ${port} 115200 RESULT_VARIABLE r ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "stty -F ${port} 115200 (${r}): ${err}")
endif()
ask(answer "r 11" "00AB")
# The host gives the line back once it has been quiet for a moment after the
# program's exchange; until then a claim is refused as busy.
file(WRITE ${WORK_DIR}/console.tvs "InitUart 0\nGetBaudRate 0\nDoneUart 0\nquit\n")
tv_poll_until(console_output "BaudRate = [0-9]" COMMAND ${console} -i ${WORK_DIR}/console.tvs)
if(NOT console_output MATCHES "BaudRate = 115200")
  message(FATAL_ERROR "the card's rate after stty: ${console_output}")
endif()

run_console("InitUart 0\nRemovePorts 0\n")
if(NOT console_result EQUAL 0 OR EXISTS ${port})
  message(FATAL_ERROR "${port} left after RemovePorts (${console_result}): ${console_output}")
endif()
