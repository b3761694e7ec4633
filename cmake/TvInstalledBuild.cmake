# Included by the scripts that check the install as an outside user meets it (run
# with cmake -P). tv_install_and_build(<source> <program>) installs BUILD_DIR into
# the fresh prefix WORK_DIR/prefix, checks that nothing installed depends on the
# build tree, and builds <source> into <program> with the flags pkg-config
# gives for nuvgrb. Sets `prefix` in the caller.

# tv_check_install_is_free_of_build_tree(<prefix>)
# Fails when something installed would make the install work only while BUILD_DIR
# is there: a run path of a binary, a path compiled into one (a default search
# place), a path in a CMake package or pkg-config file. Debug information is not
# among them: it names its compile directory in any build that has it (Debug,
# RelWithDebInfo) and nothing loads anything from there, so binaries are read with
# it stripped off.
function(tv_check_install_is_free_of_build_tree prefix)
  find_program(TV_OBJCOPY NAMES objcopy llvm-objcopy REQUIRED)
  string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" build_re "${BUILD_DIR}")
  set(scratch ${WORK_DIR}/stripped)
  file(MAKE_DIRECTORY ${scratch})
  file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
  foreach(f ${installed})
    if(IS_SYMLINK ${f})
      file(READ_SYMLINK ${f} target)
      if(target MATCHES "^${build_re}")
        message(FATAL_ERROR "${f} links into the build tree: ${target}")
      endif()
      continue()
    endif()
    file(READ ${f} magic LIMIT 4 HEX)
    set(read ${f})
    if(magic STREQUAL "7f454c46")
      set(read ${scratch}/binary)
      execute_process(COMMAND ${TV_OBJCOPY} --strip-debug ${f} ${read} RESULT_VARIABLE r)
      if(NOT r EQUAL 0)
        message(FATAL_ERROR "objcopy --strip-debug ${f} failed: ${r}")
      endif()
    endif()
    file(STRINGS ${read} build_paths REGEX "${build_re}")
    if(build_paths)
      message(FATAL_ERROR "${f} refers to the build tree: ${build_paths}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${scratch})
endfunction()

macro(tv_install_and_build source program)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(prefix ${WORK_DIR}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE r OUTPUT_QUIET)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "install failed: ${r}")
  endif()
  tv_check_install_is_free_of_build_tree(${prefix})
  file(GLOB_RECURSE pc_files ${prefix}/*/nuvgrb.pc)
  list(LENGTH pc_files n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "nuvgrb.pc not installed once: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs nuvgrb
    OUTPUT_VARIABLE flags RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs nuvgrb failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # EXTRA_LIBS: more libraries of the install the program links.
  separate_arguments(extra_libs UNIX_COMMAND "${EXTRA_LIBS}")
  # CXX instead of CC: a C++ example.
  if(CXX)
    set(compile ${CXX} -std=c++20)
  else()
    set(compile ${CC} -std=c11)
  endif()
  execute_process(COMMAND ${compile} -Wall -Wextra -Werror ${source} -o ${program} ${flags}
    ${extra_libs}
    RESULT_VARIABLE r ERROR_VARIABLE err)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "compile failed: ${err}")
  endif()
endmacro()
