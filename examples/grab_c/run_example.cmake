# Installs the build into a fresh prefix, builds grab.c there with the flags
# pkg-config gives for nuvgrb, and runs it as a user of the install would: only the
# prefix's bin/ on PATH, nothing of the build tree in the environment, on private
# state and runtime directories. The program's first device request starts the
# device host of the install, which loads the install's driver.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE=grab.c -DPKG_CONFIG=... -DCC=...
#         -P run_example.cmake
# Optional: EXTRA_LIBS (more libraries of the install), PROGRAM_ARGS, MACHINE (a
# simulated machine file the run's device host uses instead of the default
# machine) and CHECK_SCRIPT, included after a good run to check what the example
# made.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TvInstalledBuild.cmake)
tv_install_and_build(${SOURCE} ${WORK_DIR}/grab)

file(MAKE_DIRECTORY ${WORK_DIR}/state ${WORK_DIR}/run)
if(MACHINE)
  configure_file(${MACHINE} ${WORK_DIR}/state/machine.ini COPYONLY)
else()
  file(REMOVE ${WORK_DIR}/state/machine.ini)
endif()
file(CHMOD ${WORK_DIR}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{PATH} ${prefix}/bin)
set(ENV{LD_LIBRARY_PATH} "")
set(ENV{TESSAVIEW_STATE_DIR} ${WORK_DIR}/state)
set(ENV{TESSAVIEW_RUNTIME_DIR} ${WORK_DIR}/run)
set(ENV{TESSAVIEW_DEVHOST} on)
set(ENV{TESSAVIEW_DEVHOST_PATH} "")
set(ENV{TESSAVIEW_DRIVER_PATH} "")
# The host stays until this script has seen which program it is, then is ended.
set(ENV{TESSAVIEW_DEVHOST_IDLE_MS} 600000)
separate_arguments(program_args UNIX_COMMAND "${PROGRAM_ARGS}")
# The bounds here and in CTest end a hang only: alone the run takes seconds, beside a
# full suite on a loaded machine minutes.
execute_process(COMMAND ${WORK_DIR}/grab ${program_args} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 500)
message(STATUS "${out}")

# The device host of this run, found among this user's processes by its runtime
# directory, must be the installed program; it is ended by its process id.
set(ENV{PATH} /usr/bin:/bin)
set(find_hosts [=[
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case "$exe" in */tessaview-devhost) ;; *) continue ;; esac
  tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "TESSAVIEW_RUNTIME_DIR=$1" || continue
  kill -TERM "${p#/proc/}" && echo "$exe"
done]=])
execute_process(COMMAND sh -c "${find_hosts}" sh ${WORK_DIR}/run
  OUTPUT_VARIABLE hosts OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT r EQUAL 0 OR NOT out MATCHES "\nok\n")
  message(FATAL_ERROR "grab example failed (${r}): ${out} ${err}")
endif()
if(NOT hosts STREQUAL "${prefix}/bin/tessaview-devhost")
  message(FATAL_ERROR "the run's device host was not the installed one: '${hosts}'")
endif()
if(CHECK_SCRIPT)
  include(${CHECK_SCRIPT})
endif()
