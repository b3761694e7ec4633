# Included by the example runner after movie.c ran: the clip it wrote opens in
# ffprobe with the 60 frames handed over (frames the card dropped would add
# empty slots, never take frames away).
execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
  -show_entries stream=nb_read_frames -of csv=p=0 ${WORK_DIR}/clip.avi
  OUTPUT_VARIABLE frames RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT r EQUAL 0 OR frames LESS 60)
  message(FATAL_ERROR "the clip does not hold the 60 frames: '${frames}'")
endif()

# A plain C program that writes movies loads the graph, not the widget toolkit.
find_program(LDD ldd REQUIRED)
execute_process(COMMAND ${LDD} ${WORK_DIR}/grab OUTPUT_VARIABLE libs RESULT_VARIABLE r)
if(NOT r EQUAL 0 OR NOT libs MATCHES "libtvdshow\\.so => ${prefix}/")
  message(FATAL_ERROR "the program does not load the install's graph library: ${libs}")
endif()
if(libs MATCHES "libQt6")
  message(FATAL_ERROR "the program loads Qt: ${libs}")
endif()
