# The viewer's tests of its main frame and dialogs: test_viewer_dialogs builds them
# (tests/viewer_dialogs), test_viewer the others.
set(viewer_dialog_tests
  camera_params_test.cpp capture_settings_test.cpp cc_control_test.cpp graphs_test.cpp
  hex_dump_overlay_test.cpp main_frame_test.cpp rgb_control_test.cpp tap_layout_test.cpp
  tester_test.cpp)
list(TRANSFORM viewer_dialog_tests PREPEND ${PROJECT_SOURCE_DIR}/tests/viewer/)

# The viewer's suites, offscreen, against the TV_EX driver in an in-process device host
# over stepped simulated cards, reached through the SDK library as the program does.
function(tv_add_viewer_test_suite name)
  tv_add_test_suite(${name} ${ARGN}
    LIBS tvviewer tv_test_qt tvcardsim tvsimbus tvdshow_testing)
  tv_link_kmdf_host(${name})
  tv_add_viewer_resources(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/viewer)
  target_compile_definitions(${name} PRIVATE TV_EX_MODULE="$<TARGET_FILE:TV_EX>")
  add_dependencies(${name} TV_EX)
endfunction()
