# Included by the example runner after capture_avi ran on examples/capture_avi/
# machine.ini (15 frames/s): ffprobe reads the clip as RGB frames of the camera's
# size, at the camera's rate (within 5 %), and its slots span the SECONDS recorded:
# one slot per camera frame, so 2 s give about 30 (start and stop cut a frame or
# two). A frame the card lost leaves an empty slot; a busy machine may lose some,
# never most. The clip is large; it goes once checked.
set(camera_fps 15)
execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
  -show_entries stream=width,height,pix_fmt,r_frame_rate,nb_frames,nb_read_frames
  -of default=noprint_wrappers=1 ${WORK_DIR}/clip.avi
  OUTPUT_VARIABLE probe RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE ${WORK_DIR}/clip.avi)
foreach(key width height pix_fmt r_frame_rate nb_frames nb_read_frames)
  if(probe MATCHES "(^|\n)${key}=([^\n]*)")
    set(${key} ${CMAKE_MATCH_2})
  else()
    set(${key} "")
  endif()
endforeach()
if(NOT r EQUAL 0 OR NOT width STREQUAL "640" OR NOT height STREQUAL "480" OR
   NOT pix_fmt MATCHES "^(bgra|bgr0|rgb0|0rgb|argb|rgba)$")
  message(FATAL_ERROR "the clip does not read as 640 x 480 RGB32 frames: '${probe}'")
endif()
# The rate as a fraction: within 5 % of the camera's, compared in integers.
if(NOT r_frame_rate MATCHES "^([0-9]+)/([0-9]+)$" OR CMAKE_MATCH_2 EQUAL 0)
  message(FATAL_ERROR "the clip states no frame rate: '${probe}'")
endif()
math(EXPR rate_x100 "${CMAKE_MATCH_1} * 100 / ${CMAKE_MATCH_2}")
math(EXPR low "${camera_fps} * 95")
math(EXPR high "${camera_fps} * 105")
if(rate_x100 LESS low OR rate_x100 GREATER high)
  message(FATAL_ERROR "the clip's rate ${r_frame_rate} is not the camera's ${camera_fps}/s")
endif()
math(EXPR expected "${camera_fps} * ${SECONDS}")
math(EXPR fewest "${expected} * 8 / 10")
math(EXPR most "${expected} * 12 / 10 + 1")
if(NOT nb_frames MATCHES "^[0-9]+$" OR nb_frames LESS fewest OR nb_frames GREATER most)
  message(FATAL_ERROR "${SECONDS} s at ${camera_fps}/s gave ${nb_frames} slots, not about ${expected}")
endif()
math(EXPR half "${nb_frames} / 2")
if(NOT nb_read_frames MATCHES "^[0-9]+$" OR nb_read_frames LESS_EQUAL half)
  message(FATAL_ERROR "most of the clip's ${nb_frames} slots are empty: '${probe}'")
endif()
message(STATUS "clip: ${probe}")
