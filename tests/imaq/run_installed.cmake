# Installs the build into a fresh prefix and runs the installed imaq-run against
# an embedded device host of the build: the program finds the adaptor in the
# prefix's lib/tessaview and grabs from the simulated machine.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P run_installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/installed_run.cmake)

execute_process(COMMAND ${prefix}/bin/imaq-run list
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0 OR NOT out MATCHES "Device 2: Tessaview Express port 2")
  message(FATAL_ERROR "imaq-run list failed (${r}): ${out}${err}")
endif()

# The MONO8 format (640 x 480) on port 0, whose default camera sends 1024 x 768.
set(frames ${WORK_DIR}/frames)
execute_process(COMMAND ${prefix}/bin/imaq-run grab 1 MONO8 2 ${frames}
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "imaq-run grab failed (${r}): ${err}")
endif()
foreach(name frame0000.pgm frame0001.pgm)
  file(READ ${frames}/${name} header LIMIT 15)
  file(SIZE ${frames}/${name} size)
  if(NOT header STREQUAL "P5\n640 480\n255\n" OR NOT size EQUAL 307215)
    message(FATAL_ERROR "${name}: header '${header}', ${size} bytes")
  endif()
endforeach()

execute_process(COMMAND ${prefix}/bin/imaq-run grab 1 ${WORK_DIR}/missing.cxf 1 ${frames}
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 100)
if(r EQUAL 0 OR NOT err MATCHES "openDevice: Error: H_ERR_DNA")
  message(FATAL_ERROR "an unreadable camera file should fail with H_ERR_DNA (${r}): ${err}")
endif()
