# For the tests that run programs as installed: installs the build into a fresh
# prefix ${WORK_DIR}/prefix and starts the installed device host (with the installed
# driver) on the run's own directories, returning once its card is up; the installed
# programs then find it as their embedded host. Nothing of the build tree runs.
# Included by a -P script given BUILD_DIR and WORK_DIR; sets `prefix`.
cmake_policy(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE r OUTPUT_QUIET)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "install failed: ${r}")
endif()

set(DEVHOST ${prefix}/bin/tessaview-devhost)
file(MAKE_DIRECTORY ${WORK_DIR}/state ${WORK_DIR}/run)
file(CHMOD ${WORK_DIR}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{TESSAVIEW_STATE_DIR} ${WORK_DIR}/state)
set(ENV{TESSAVIEW_RUNTIME_DIR} ${WORK_DIR}/run)
set(ENV{TESSAVIEW_DEVHOST} on)
set(ENV{TESSAVIEW_DEVHOST_IDLE_MS} 2000)
# tv_poll_until(<out-var> <regex> COMMAND <command>...): runs the command until its
# output matches, for a state another process reaches on its own (a host that comes
# up); the bound ends a hang. <out-var> gets the last output.
function(tv_poll_until out regex)
  cmake_parse_arguments(PARSE_ARGV 2 poll "" "" COMMAND)
  string(TIMESTAMP start "%s")
  while(TRUE)
    execute_process(COMMAND ${poll_COMMAND} OUTPUT_VARIABLE text ERROR_VARIABLE text TIMEOUT 60)
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${start}")
    if(text MATCHES "${regex}" OR waited GREATER 60)
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The host is started first and asked until its card is up.
execute_process(COMMAND sh -c "\"${DEVHOST}\" --embedded </dev/null >/dev/null 2>&1 &")
tv_poll_until(listing " D0" COMMAND ${DEVHOST} ctl list)
if(NOT listing MATCHES " D0")
  message(FATAL_ERROR "the device host did not bring its card up: ${listing}")
endif()
