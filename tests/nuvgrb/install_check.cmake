# Installs the build into a fresh prefix, then builds and runs install_check.c
# with the flags pkg-config gives for nuvgrb, and again through find_package(NUVGRB),
# where a program of its own links each target the package exports.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE=install_check.c -DPKG_CONFIG=... -DCC=... -DCXX_COMPILER=...
#         -P install_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TvInstalledBuild.cmake)
tv_install_and_build(${SOURCE} ${WORK_DIR}/check)
foreach(f include/nuvgrb/NUVGRB.h include/nuvgrb/NUVGRB_types.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} not installed")
  endif()
endforeach()
# What the embedded device host needs, and the CardBus driver's module, where they
# are looked for.
foreach(f bin/tessaview-devhost lib/tessaview/TV_EX.so lib/tessaview/tvcardbus.so)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} not installed")
  endif()
endforeach()
# The program loads the SDK from the prefix, with its own state directory: a machine
# of one CardBus card, whose driver module the SDK loads from lib/tessaview/, and no
# device host.
file(WRITE ${WORK_DIR}/state/machine.ini "[cardbus]\nslot = 4\nstepped = 1\n")
file(MAKE_DIRECTORY ${WORK_DIR}/run)
file(CHMOD ${WORK_DIR}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{TESSAVIEW_STATE_DIR} ${WORK_DIR}/state)
set(ENV{TESSAVIEW_RUNTIME_DIR} ${WORK_DIR}/run)
set(ENV{TESSAVIEW_DEVHOST} off)
set(ENV{LD_LIBRARY_PATH} "")
execute_process(COMMAND ${WORK_DIR}/check RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "program failed (${r}): ${out} ${err}")
endif()
file(GLOB_RECURSE config_files ${prefix}/*/NUVGRBConfig.cmake)
if(NOT config_files)
  message(FATAL_ERROR "NUVGRBConfig.cmake not installed")
endif()
# The same program through find_package(NUVGRB) and NUVGRB::NUVGRB.
get_filename_component(consumer_dir ${SOURCE} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer_dir}/install_consumer -B ${WORK_DIR}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} -DCHECK_SOURCE=${SOURCE} -DCMAKE_C_COMPILER=${CC}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "find_package(NUVGRB) project failed to configure: ${out} ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer
  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "find_package(NUVGRB) project failed to build: ${out} ${err}")
endif()
file(STRINGS ${WORK_DIR}/consumer/linked_programs.txt linked)
foreach(program check uses_win32 ${linked})
  execute_process(COMMAND ${WORK_DIR}/consumer/${program} RESULT_VARIABLE r ERROR_VARIABLE err)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "find_package(NUVGRB) program ${program} failed (${r}): ${err}")
  endif()
endforeach()
