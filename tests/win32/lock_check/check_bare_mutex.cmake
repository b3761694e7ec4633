# Refuses a lock the analysis cannot see: a std::mutex (recursive, timed or shared
# too) declared as a member or variable anywhere in the tree but inside the
# capabilities that wrap one (tv::Mutex, tv::RecursiveMutex, tv::TimedMutex, CCritSec).
# The locks that were bare before this check came are listed in the baseline ("path
# name" per line); the list only shrinks: a lock labelled since must leave it, and a
# new bare lock is refused.
# -D ROOT=<tree> -D BASELINE=<list>
cmake_policy(SET CMP0057 NEW)
set(exempt "platform/win32/include/win32/thread_safety.h mutex_"
           "platform/win32/include/win32/thread_safety.h state_"
           "platform/dshow/include/dshow/streams.h m_section")
set(pattern "^[ \t]*((mutable|static|inline|thread_local)[ \t]+)*std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*[;{=]")

# Every C and C++ file of the tree, build folders (those with a CMakeCache.txt) and
# the tests' own helpers left out.
file(GLOB top RELATIVE ${ROOT} ${ROOT}/*)
set(files "")
foreach(entry IN LISTS top)
  if(NOT IS_DIRECTORY ${ROOT}/${entry} OR entry STREQUAL "tests" OR entry MATCHES "^\\."
     OR EXISTS ${ROOT}/${entry}/CMakeCache.txt)
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${entry}/*.h ${ROOT}/${entry}/*.cpp
       ${ROOT}/${entry}/*.c)
  list(APPEND files ${found})
endforeach()

set(baseline "")
if(EXISTS ${BASELINE})
  file(STRINGS ${BASELINE} lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line)
      list(APPEND baseline "${line}")
    endif()
  endforeach()
endif()

set(failures "")
set(left ${baseline})  # each listed lock is matched once
set(seen 0)
foreach(path IN LISTS files)
  file(STRINGS ${ROOT}/${path} lines REGEX "std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex[ \t]+[A-Za-z_]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${pattern}")
      continue()
    endif()
    set(entry "${path} ${CMAKE_MATCH_4}")
    list(FIND left "${entry}" at)
    if(entry IN_LIST exempt)
      continue()
    elseif(NOT at EQUAL -1)
      list(REMOVE_AT left ${at})
      math(EXPR seen "${seen} + 1")
    else()
      string(STRIP "${line}" text)
      string(APPEND failures
             "${path}: bare std::mutex '${CMAKE_MATCH_4}' (${text}): hold a tv::Mutex and label what it guards\n")
    endif()
  endforeach()
endforeach()
foreach(entry IN LISTS left)
  string(APPEND failures "${BASELINE}: '${entry}' is no longer a bare lock: take it off the list\n")
endforeach()
if(failures)
  # One line each, unwrapped, for whoever reads the log.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${failures}")
  message(FATAL_ERROR "bare locks refused")
endif()
message(STATUS "no new bare std::mutex; ${seen} listed ones left to label")
