# Installs the build into a fresh prefix, builds an example (grab.c) there with
# the flags pkg-config gives for nuvgrb, and runs it against the simulated
# machine: an embedded device host of the build on the run's own state and
# runtime directories, which ends by itself soon after its last client.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE=grab.c -DPKG_CONFIG=... -DCC=...
#         -DDEVHOST=.../tessaview-devhost -DDRIVER=.../TV_EX.so -P run_example.cmake
# Optional: EXTRA_LIBS (more libraries of the install), PROGRAM_ARGS, and
# CHECK_SCRIPT, included after a good run to check what the example made.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE r OUTPUT_QUIET)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "install failed: ${r}")
endif()
file(GLOB_RECURSE pc_files ${prefix}/*/nuvgrb.pc)
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs nuvgrb
  OUTPUT_VARIABLE flags RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs nuvgrb failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra_libs UNIX_COMMAND "${EXTRA_LIBS}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${SOURCE} -o ${WORK_DIR}/grab ${flags} ${extra_libs}
  RESULT_VARIABLE r ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "compile failed: ${err}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/state ${WORK_DIR}/run)
file(CHMOD ${WORK_DIR}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{TESSAVIEW_STATE_DIR} ${WORK_DIR}/state)
set(ENV{TESSAVIEW_RUNTIME_DIR} ${WORK_DIR}/run)
set(ENV{TESSAVIEW_DEVHOST} on)
set(ENV{TESSAVIEW_DEVHOST_PATH} ${DEVHOST})
set(ENV{TESSAVIEW_DRIVER_PATH} ${DRIVER})
set(ENV{TESSAVIEW_DEVHOST_IDLE_MS} 2000)
# The host is started first and asked until its card is up: a client that started
# it would otherwise meet a bus that is not yet populated.
execute_process(COMMAND sh -c "\"${DEVHOST}\" --embedded </dev/null >/dev/null 2>&1 &")
set(listing "")
foreach(attempt RANGE 600)
  execute_process(COMMAND ${DEVHOST} ctl list OUTPUT_VARIABLE listing ERROR_QUIET)
  if(listing MATCHES " D0")
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
endforeach()
if(NOT listing MATCHES " D0")
  message(FATAL_ERROR "the device host did not bring its card up: ${listing}")
endif()
separate_arguments(program_args UNIX_COMMAND "${PROGRAM_ARGS}")
execute_process(COMMAND ${WORK_DIR}/grab ${program_args} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 100)
message(STATUS "${out}")
if(NOT r EQUAL 0 OR NOT out MATCHES "\nok\n")
  message(FATAL_ERROR "grab example failed (${r}): ${out} ${err}")
endif()
if(CHECK_SCRIPT)
  include(${CHECK_SCRIPT})
endif()
