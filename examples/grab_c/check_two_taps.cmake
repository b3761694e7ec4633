# Included by the example runner after grab.c ran on the two-tap camera: the card
# counts 320 clocks per line, and the program grabbed the camera's 640 x 480 frames.
if(NOT out MATCHES "measured: 320 clocks per line, 480 lines per channel\n")
  message(FATAL_ERROR "the card's counts were not shown: ${out}")
endif()
if(NOT out MATCHES "camera: 640 x 480, 8 bits, 2 taps on 1 channels\n")
  message(FATAL_ERROR "not the camera's frame size: ${out}")
endif()
if(NOT out MATCHES "0 not the camera's picture")
  message(FATAL_ERROR "frames that are not the camera's: ${out}")
endif()
