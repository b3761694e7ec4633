# Included by the example runner after capture_avi ran on examples/capture_avi/
# machine.ini (15 frames/s), with the program's output in `out`: ffprobe reads the
# clip as RGB frames of the camera's size, at the camera's rate (within 5 %), and
# its slots span the SECONDS recorded: one slot per camera frame, so 2 s give about
# 30 (start and stop cut a frame or two). Every frame sits in its camera frame's
# slot: the camera stamps its 16-bit frame number into the first two samples of
# every line, which the demosaic keeps at their own sites (red of the top-left
# pixel and green of its right neighbour on the red-first line, green and blue on
# the line below), so ffmpeg reads each frame's number back and a lost, repeated or
# misplaced frame shows. A slot is empty only for a frame the capture filter
# reports dropped: a starved machine may keep the device host from reloading the
# card's queue within a frame period, and the card then drops the frame as a real
# one does; the frames it kept stay in their slots. The clip is large; it goes
# once checked.
set(camera_fps 15)
set(clip ${WORK_DIR}/clip.avi)
execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
  -show_entries stream=width,height,pix_fmt,r_frame_rate,nb_frames,nb_read_frames
  -of default=noprint_wrappers=1 ${clip}
  OUTPUT_VARIABLE probe RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
# The slot of each frame (an empty slot has no data).
execute_process(COMMAND ${FFPROBE} -v error -select_streams v:0 -show_entries packet=pts,size
  -of csv=p=0 ${clip}
  OUTPUT_VARIABLE packets RESULT_VARIABLE packets_r OUTPUT_STRIP_TRAILING_WHITESPACE)
# The top-left 2 x 2 pixels of each frame, in the clip's order, without making up
# a frame for an empty slot.
set(corners ${WORK_DIR}/corners.raw)
file(REMOVE ${corners})
execute_process(COMMAND ${FFMPEG} -v error -i ${clip} -map 0:v:0 -vf crop=2:2:0:0
  -fps_mode passthrough -f rawvideo -pix_fmt bgra ${corners}
  RESULT_VARIABLE corners_r ERROR_VARIABLE corners_err)
file(REMOVE ${clip})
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
if(NOT out MATCHES "(^|\n)dropped frames: ([0-9]+)\n")
  message(FATAL_ERROR "capture_avi did not say how many frames it dropped: '${out}'")
endif()
set(dropped ${CMAKE_MATCH_2})
if(NOT nb_read_frames MATCHES "^[0-9]+$" OR nb_read_frames GREATER nb_frames)
  message(FATAL_ERROR "the clip's frames were not counted: '${probe}'")
endif()
math(EXPR empty "${nb_frames} - ${nb_read_frames}")
if(empty GREATER dropped)
  message(FATAL_ERROR "${nb_read_frames} frames in the clip's ${nb_frames} slots, "
                      "but the capture filter dropped ${dropped}: '${probe}'")
endif()
set(slots "")
if(packets_r EQUAL 0)
  string(REPLACE "\n" ";" packets "${packets}")
  foreach(packet ${packets})
    if(packet MATCHES "^([0-9]+),([0-9]+)$" AND NOT CMAKE_MATCH_2 EQUAL 0)
      list(APPEND slots ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
list(LENGTH slots slot_count)
if(NOT slot_count EQUAL nb_read_frames)
  message(FATAL_ERROR "ffprobe found ${slot_count} slots with a frame, not ${nb_read_frames}")
endif()

if(NOT corners_r EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not read the clip's frames: ${corners_err}")
endif()
file(READ ${corners} hex HEX)
file(REMOVE ${corners})
string(LENGTH "${hex}" hex_length)
math(EXPR frames "${hex_length} / 32")  # 2 x 2 pixels of 4 bytes
math(EXPR whole "${frames} * 32")
if(NOT frames EQUAL nb_read_frames OR NOT whole EQUAL hex_length)
  message(FATAL_ERROR "ffmpeg read ${hex_length} hex digits, not ${nb_read_frames} frames of 2 x 2 pixels")
endif()
# Byte `index` of frame `frame`'s corner, as a number.
function(corner_byte frame index out)
  math(EXPR at "(${frame} * 16 + ${index}) * 2")
  string(SUBSTRING "${hex}" ${at} 2 digits)
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
set(numbers "")
math(EXPR last "${frames} - 1")
foreach(i RANGE 0 ${last})
  # B G R A per pixel: (0, 0) red and (1, 0) green; (0, 1) green and (1, 1) blue.
  corner_byte(${i} 2 low)
  corner_byte(${i} 5 high)
  corner_byte(${i} 9 low_below)
  corner_byte(${i} 12 high_below)
  if(NOT low EQUAL low_below OR NOT high EQUAL high_below)
    message(FATAL_ERROR "frame ${i} carries no frame number (${low}/${high} above, "
                        "${low_below}/${high_below} below)")
  endif()
  math(EXPR number "${high} * 256 + ${low}")
  list(GET slots ${i} slot)
  if(i GREATER 0)
    # As many camera frames on as slots on: a frame lost without its slot left
    # empty, a repeated one or one out of its slot shows here.
    math(EXPR step "(${number} - ${previous} + 65536) % 65536")
    math(EXPR slot_step "${slot} - ${previous_slot}")
    if(NOT step EQUAL slot_step)
      message(FATAL_ERROR "frame ${i} is the camera's frame ${number} in slot ${slot}, after "
                          "${previous} in slot ${previous_slot}: a frame lost, repeated or out "
                          "of its slot (${numbers})")
    endif()
  endif()
  set(previous ${number})
  set(previous_slot ${slot})
  string(APPEND numbers " ${number}@${slot}")
endforeach()
message(STATUS "clip: ${probe}; ${dropped} dropped; camera frames@slots${numbers}")
