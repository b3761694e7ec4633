# Included by the example runner after movie.c ran: the clip it wrote opens in
# ffprobe with the 60 frames handed over (frames the card dropped would add
# empty slots, never take frames away).
execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
  -show_entries stream=nb_read_frames -of csv=p=0 ${WORK_DIR}/clip.avi
  OUTPUT_VARIABLE frames RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT r EQUAL 0 OR frames LESS 60)
  message(FATAL_ERROR "the clip does not hold the 60 frames: '${frames}'")
endif()
