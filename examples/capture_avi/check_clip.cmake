# Included by the example runner after capture_avi ran: ffprobe reads the clip as
# RGB frames of the camera's size (at 15 frames/s two seconds give about 30; a busy
# machine may lose some, never all). The clip is large; it goes once checked.
execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
  -show_entries stream=nb_read_frames,width,height,pix_fmt -of csv=p=0 ${WORK_DIR}/clip.avi
  OUTPUT_VARIABLE probe RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE ${WORK_DIR}/clip.avi)
if(NOT r EQUAL 0 OR NOT probe MATCHES "^640,480,(bgra|bgr0|rgb0|0rgb|argb|rgba),([0-9]+)$")
  message(FATAL_ERROR "the clip does not read as 640 x 480 RGB32 frames: '${probe}'")
endif()
if(CMAKE_MATCH_2 LESS 1)
  message(FATAL_ERROR "the clip holds no frame: '${probe}'")
endif()
message(STATUS "clip: ${probe}")
