# Included by the scripts that check the install as an outside user meets it (run
# with cmake -P). tv_install_and_build(<source> <program>) installs BUILD_DIR into
# the fresh prefix WORK_DIR/prefix, checks that nothing installed points back into
# the build tree, and builds <source> into <program> with the flags pkg-config
# gives for nuvgrb. Sets `prefix` in the caller.
macro(tv_install_and_build source program)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(prefix ${WORK_DIR}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE r OUTPUT_QUIET)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "install failed: ${r}")
  endif()
  # A run path or a default path into the build tree would make the install work
  # only while the build tree is there.
  file(GLOB_RECURSE installed_binaries ${prefix}/bin/* ${prefix}/lib*/*.so*)
  foreach(f ${installed_binaries})
    file(STRINGS ${f} build_paths REGEX "${BUILD_DIR}")
    if(build_paths)
      message(FATAL_ERROR "${f} refers to the build tree: ${build_paths}")
    endif()
  endforeach()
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
