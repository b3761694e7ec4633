# The capture example's clip check on clips made here with ffmpeg: 2 s at 15
# frames/s of 640 x 480 RGB32, each frame stamped with a camera frame number where
# the demosaic puts it (see examples/capture_avi/check_clip.cmake), with the drop
# count capture_avi would print. The whole clip passes, and so does one whose
# empty slots are frames the filter reports dropped, the frames after them in
# their own slots; empty slots beyond the drops, frames out of their slots, a lost
# frame or a repeated one fail.
#   cmake -DFFMPEG=... -DFFPROBE=... -DCHECK_SCRIPT=... -DWORK_DIR=... -P check_clip_test.cmake
file(MAKE_DIRECTORY ${WORK_DIR})

# Makes `name`.avi of 30 frames whose frame N carries the number `stamp` (an
# expression of N) and goes into slot `slot` (an expression of N).
function(make_clip name stamp slot)
  set(low "mod(${stamp},256)")
  set(high "floor((${stamp})/256)")
  set(first "eq(Y,0)*eq(X,0)")
  set(second "eq(Y,0)*eq(X,1)")
  set(below "eq(Y,1)*eq(X,0)")
  set(below_second "eq(Y,1)*eq(X,1)")
  set(geq "r='if(${first},${low},0)':g='if(${second},${high},if(${below},${low},0))':b='if(${below_second},${high},0)'")
  execute_process(COMMAND ${FFMPEG} -v error -y -f lavfi -i color=black:size=640x480:rate=15
    -frames:v 30 -vf "format=gbrp,geq=${geq},setpts='(${slot})/(15*TB)'"
    -fps_mode passthrough -c:v rawvideo -pix_fmt bgra ${WORK_DIR}/${name}.avi
    RESULT_VARIABLE r ERROR_VARIABLE err)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}.avi: ${err}")
  endif()
endfunction()

# Runs the check on `name`.avi as capture_avi's run with `dropped` frames dropped
# ("none": a program that does not say); `want` is PASS or FAIL. With `keep`, the
# clip stays for another check.
function(check name dropped want)
  set(out "recorded 2 s into clip.avi\ndropped frames: ${dropped}\nok\n")
  if(dropped STREQUAL "none")
    set(out "recorded 2 s into clip.avi\nok\n")
  endif()
  if(ARGV3 STREQUAL "keep")
    file(COPY_FILE ${WORK_DIR}/${name}.avi ${WORK_DIR}/clip.avi)
  else()
    # The check removes its clip; each clip is large.
    file(RENAME ${WORK_DIR}/${name}.avi ${WORK_DIR}/clip.avi)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DWORK_DIR=${WORK_DIR} -DSECONDS=2 "-Dout=${out}"
    -DFFPROBE=${FFPROBE} -DFFMPEG=${FFMPEG} -P ${CHECK_SCRIPT}
    RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "PASS" AND NOT r EQUAL 0)
    message(FATAL_ERROR "the check refused ${name}.avi: ${out} ${err}")
  elseif(want STREQUAL "FAIL" AND r EQUAL 0)
    message(FATAL_ERROR "the check passed ${name}.avi: ${out}")
  endif()
  message(STATUS "${name}, ${dropped} dropped: ${want} ${err}")
endfunction()

# Camera frames from 250 on: the number's high byte changes within the clip.
make_clip(whole "250+N" "N")
check(whole none FAIL keep)
check(whole 0 PASS)
# Three frames the card dropped: their slots empty, the frames after them in theirs.
make_clip(dropped "250+N+3*gte(N,10)" "N+3*gte(N,10)")
check(dropped 3 PASS keep)
check(dropped 5 PASS keep)
check(dropped 2 FAIL)
# Empty slots with no frame missing: the frames after them are late.
make_clip(empty_slots "250+N" "N+if(gte(N,10),3,0)")
check(empty_slots 3 FAIL)
make_clip(lost "250+N+gte(N,10)" "N")
check(lost 1 FAIL)
make_clip(repeated "250+N-gte(N,10)" "N")
check(repeated 0 FAIL)
