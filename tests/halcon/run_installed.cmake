# Installs the build into a fresh prefix and runs the installed hacq-run against
# an embedded device host of the build on the run's own directories: the plug-in
# is found beside the program's prefix and grabs from the simulated machine.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P run_installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/installed_run.cmake)
unset(ENV{TESSAVIEW_HACQ_PLUGIN})

# First, right after the host brought its card up, the defaults: the frame size is
# learnt from the camera's first frame, whenever that comes.
set(out ${WORK_DIR}/images)
execute_process(COMMAND ${prefix}/bin/hacq-run 2 ${WORK_DIR}/learnt
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "hacq-run with the learnt size failed (${r}): ${err}")
endif()
if(NOT EXISTS ${WORK_DIR}/learnt/image0001.pgm)
  message(FATAL_ERROR "hacq-run with the learnt size wrote no second image")
endif()

# The default camera of port 0 (1024 x 768, 8 bits), with margins of 10 and 20.
execute_process(COMMAND ${prefix}/bin/hacq-run horizontal_resolution=1024 vertical_resolution=768
    start_x=10 start_y=20 2 ${out}
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 100)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "hacq-run failed (${r}): ${err}")
endif()
foreach(name image0000.pgm image0001.pgm)
  file(READ ${out}/${name} header LIMIT 16)
  file(SIZE ${out}/${name} size)
  if(NOT header STREQUAL "P5\n1004 728\n255\n" OR NOT size EQUAL 730928)
    message(FATAL_ERROR "${name}: header '${header}', ${size} bytes")
  endif()
endforeach()

execute_process(COMMAND ${prefix}/bin/hacq-run bits_per_channel=9 1 ${out}
  RESULT_VARIABLE r ERROR_VARIABLE err TIMEOUT 100)
if(r EQUAL 0 OR NOT err MATCHES "5301")
  message(FATAL_ERROR "a refused open should fail with 5301 (${r}): ${err}")
endif()
