# tv_add_test_suite(<name> SOURCES <files...> LIBS <targets...> [PCH gtest|qt]
#                   [PLAIN_ONLY] [TIMEOUT <seconds per test>] [ISOLATED <filters...>]
#                   [SERIAL <filters...>])
# One GoogleTest executable per folder under tests/. The shared test main gives
# every test fresh state and runtime directories, and lets a test re-run the
# same executable as a child process (see tests/support/tv_test.h). CTest runs
# each GoogleTest test suite as one process; ISOLATED names the tests (GoogleTest
# filter patterns, "Suite.Test", "Suite.*") that need a process of their own;
# SERIAL those that run with no other test beside them.
# The sanitizer stage of CI builds `tv_sanitize_tests` and runs the label
# `sanitize`: every suite but those marked PLAIN_ONLY, whose subject is widget
# layout and dialog behaviour rather than code that handles outside input, buffers
# or threads.
function(tv_add_test_suite name)
  cmake_parse_arguments(ARG "PLAIN_ONLY" "TIMEOUT;PCH" "SOURCES;LIBS;ISOLATED;SERIAL" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tv_test_support ${ARG_LIBS} GTest::gtest GTest::gmock)
  # Parsing GoogleTest, the standard library and Qt was most of a suite's compile
  # time: the suites share one precompiled header per flavour (PCH gtest or qt; a
  # suite linking tv_test_qt gets qt). A suite whose own definitions change what
  # those headers declare (QT_NO_KEYWORDS) names the other flavour: -Winvalid-pch
  # turns a header that does not fit into a build error instead of a silent reparse.
  if(NOT ARG_PCH)
    if(tv_test_qt IN_LIST ARG_LIBS)
      set(ARG_PCH qt)
    else()
      set(ARG_PCH gtest)
    endif()
  endif()
  target_precompile_headers(${name} REUSE_FROM tv_pch_${ARG_PCH})
  tv_test_code_options(${name})
  tv_test_uses(${name})
  # `sanitize` is a label of the folder: a discovered test takes a single label
  # of its own, and a folder holds one suite, so a PLAIN_ONLY suite keeps its own.
  get_property(kind DIRECTORY PROPERTY TV_SUITE_KIND)
  if(ARG_PLAIN_ONLY)
    set(this_kind plain)
    set_property(GLOBAL APPEND PROPERTY TV_PLAIN_ONLY_SUITES ${name})
  else()
    set(this_kind sanitize)
    set_property(DIRECTORY APPEND PROPERTY LABELS sanitize)
  endif()
  if(kind AND NOT kind STREQUAL this_kind)
    message(FATAL_ERROR "${name}: a PLAIN_ONLY suite needs a folder of its own")
  endif()
  set_property(DIRECTORY PROPERTY TV_SUITE_KIND ${this_kind})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # CTest runs each GoogleTest test suite of the executable as one process, and each
  # test ISOLATED names in a process of its own (cmake/TvTestGroups.cmake). The list
  # is made when CTest starts, from the executable itself: listing loads every library
  # the suite links (Qt, FFmpeg), which under the sanitizers on a busy machine takes
  # longer than a few seconds. The suite's name is its tests' label (ctest -L test_driver).
  if(TV_TEST_PROCESS_PER_TEST)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
    return()
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  string(CONCAT include_content
    "if(EXISTS [==[$<TARGET_FILE:${name}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${PROJECT_SOURCE_DIR}/cmake/TvTestGroups.cmake]==])\n"
    "    tv_write_test_groups(EXECUTABLE [==[$<TARGET_FILE:${name}>]==]\n"
    "      CTEST_FILE [==[${tests_file}]==] LABEL ${name} TIMEOUT ${ARG_TIMEOUT}\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==] DISCOVERY_TIMEOUT 120\n"
    "      ISOLATED [==[${ARG_ISOLATED}]==] SERIAL [==[${ARG_SERIAL}]==])\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tv_test_uses(<targets...>)
# Targets the tests need built: the suites themselves, and programs a test runs by
# name without linking them. The target `tv_tests` builds these and what they
# depend on, and nothing else of the tree (the sanitizer build of CI builds it).
function(tv_test_uses)
  set_property(GLOBAL APPEND PROPERTY TV_TEST_TARGETS ${ARGN})
endfunction()

# tv_add_sdk_plugin(<target> [MODULE] SOURCES <files...> MAP <version script>
#                   [LIBS <targets...>] [OUTPUT_NAME <name>])
# A library that carries its own copy of the SDK and of the log engine, so its SDK
# calls bind to that copy even when the loading program has libNUVGRB.so too.
# Every symbol of the static libraries stays inside; only what the version script
# names is exported (list TvOrdinalTable there to export by ordinal). The module
# entry (log bootstrap, DllMain's attach and detach, see nuvgrb/NUVGRB_main.cpp)
# comes with it. MODULE: a plug-in loaded by path, installed to lib/tessaview/;
# otherwise a shared library that programs link, installed to lib/. A caller that
# sets TV_SDK_PLUGIN_NO_INSTALL (test fixtures) gets no install rule.
function(tv_add_sdk_plugin target)
  cmake_parse_arguments(ARG "MODULE" "MAP;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_MAP)
    message(FATAL_ERROR "tv_add_sdk_plugin(${target}): SOURCES and MAP are required")
  endif()
  if(ARG_MODULE)
    set(kind MODULE)
    set(destination ${CMAKE_INSTALL_LIBDIR}/tessaview)
  else()
    set(kind SHARED)
    set(destination ${CMAKE_INSTALL_LIBDIR})
  endif()
  get_filename_component(map ${ARG_MAP} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  # The entry object goes after the library's own: DllMain's attach then runs
  # after the library's static objects are built and its detach before they go.
  add_library(${target} ${kind} ${ARG_SOURCES} $<TARGET_OBJECTS:nuvgrb_module_entry>)
  target_link_libraries(${target} PRIVATE
    $<LINK_LIBRARY:WHOLE_ARCHIVE,nuvgrb_core> nuvgrb_internal tvlog tvwin32 ${ARG_LIBS})
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${map}" "LINKER:--exclude-libs,ALL" ${TV_NO_UNDEFINED})
  # libtvwin32.so is in lib/: next to a shared library, one level up from a plug-in.
  set_target_properties(${target} PROPERTIES
    LINK_DEPENDS ${map}
    INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(NOT TV_SDK_PLUGIN_NO_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${destination})
  endif()
endfunction()

# tv_add_sdk_program(<target> SOURCES <files...> [LIBS <targets...>])
# A program that carries its own SDK copy (the utilities): the SDK's static core
# with the module entry (log bootstrap), installed to bin/ with a
# run path that finds libtvwin32.so in lib/.
function(tv_add_sdk_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:nuvgrb_module_entry>)
  target_link_libraries(${target} PRIVATE nuvgrb_core nuvgrb_internal tvlog tvwin32 ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# tv_install_program(<target>)
# A program for bin/ of the install, finding the suite's libraries in lib/ through a
# run path relative to itself, so the install works wherever it is put.
function(tv_install_program target)
  file(RELATIVE_PATH to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# tv_install_module(<target>)
# A module loaded by path (a driver, a filter, an adapter): installed in
# lib/tessaview/, where the programs look for it, with lib/ on its run path.
function(tv_install_module target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tessaview)
endfunction()

# tv_test_code_options(<target>)
# Test code is built at -O1 in release builds and at -O0 under the sanitizers:
# optimising it was half of a suite's compile time and bought nothing, as the code
# under test keeps its build's level (the sanitizers still instrument every line).
# It is all built with -fPIC, which Qt asks of the code that uses it, so that one
# precompiled header serves suites with and without Qt among their libraries. The
# precompiled headers' programs take the same options, so the suites can use them.
function(tv_test_code_options target)
  if(TV_SANITIZE)
    set(level -O0)
  else()
    set(level $<$<CONFIG:Release>:-O1>)
  endif()
  target_compile_options(${target} PRIVATE ${level} -fPIC)
endfunction()

# tv_programs_in(<dir> <out-var>)
# The executables defined in <dir> and the folders below it.
function(tv_programs_in dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tv_programs_in(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
