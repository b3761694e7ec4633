# Reads "target|folder|folder..." lines (the include folders a library hands its
# users) and fails on a folder of another layer's inside: the kernel headers, the
# SDK's or the card simulator's private sources, Qt for the libraries without widgets.
#   cmake -DLINES=layer_includes.txt -DSOURCE_DIR=<source tree> -P layer_check.cmake
cmake_minimum_required(VERSION 3.25)
set(forbidden
  "${SOURCE_DIR}/platform/kernel/include" "${SOURCE_DIR}/platform/kernel/src/fx"
  "${SOURCE_DIR}/platform/kernel/src/host" "${SOURCE_DIR}/platform/kernel/src/client"
  "${SOURCE_DIR}/nuvgrb" "${SOURCE_DIR}/nuvgrb/backends" "${SOURCE_DIR}/platform/cardsim/src")
set(no_widgets tvdshow ZntMovieMaker)
file(STRINGS ${LINES} lines)
set(faults "")
foreach(line ${lines})
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 target)
  list(SUBLIST parts 1 -1 folders)
  foreach(folder ${folders})
    if(folder IN_LIST forbidden)
      string(APPEND faults "${target} hands out ${folder}\n")
    elseif(target IN_LIST no_widgets AND folder MATCHES "/Qt[A-Za-z]*$")
      string(APPEND faults "${target} hands out the widget toolkit: ${folder}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
