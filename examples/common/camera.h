/* The camera of an example program: what the command line says about it, and its
 * frame size measured on the port. Shared by the examples; plain C.
 *
 *   --camera FILE      a camera file (.cxf or .cam, as the viewer saves one): bit
 *                      depth, taps, margins and the size to use when none is measured
 *   --tap-config N     a predefined tap configuration, 1 to 14 in the order of the
 *                      viewer's list (1: one tap; 5: two segmented taps; 14: two
 *                      channels of two taps)
 * Without them: an 8-bit camera of one tap. */
#ifndef EXAMPLES_COMMON_CAMERA_H
#define EXAMPLES_COMMON_CAMERA_H

#include <nuvgrb/NUVGRB.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The camera from the options at the start of the command line (a camera file, a
 * predefined tap configuration), else the default 8-bit one-tap camera; *next
 * gets the index of the first argument after them. 0 and a message when an option
 * makes no sense. */
static int CameraOf(int argc, char** argv, NUVGRB_CameraDataEx* camera, int* next) {
  memset(camera, 0, sizeof *camera);
  camera->Width = 640;
  camera->Height = 480;
  camera->BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &camera->TapConfig);
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    unsigned long n = value ? strtoul(value, NULL, 10) : 0;
    if (value != NULL && strcmp(argv[i], "--camera") == 0) {
      NUVGRB_CameraParamsA file;
      memset(&file, 0, sizeof file);
      NUVGRB_STATUS s = NUVGRB_LoadConfigA(value, &file);
      if (s != NUVGRB_OK) {
        fprintf(stderr, "%s: not a camera file (status %u)\n", value, (unsigned)s);
        return 0;
      }
      *camera = file.RawPixelInfo.cameraData;
    } else if (value != NULL && strcmp(argv[i], "--tap-config") == 0 && n >= 1 && n <= 14) {
      NUVGRB_GetPredefinedTapConfig((uint32_t)n, &camera->TapConfig);
    } else {
      fprintf(stderr, "%s: --camera FILE or --tap-config 1-14\n", argv[i]);
      return 0;
    }
  }
  *next = i;
  return 1;
}

/* The camera's frame size from what the card measures on the port, as the viewer's
 * Learn dialog works it out: clocks per line times the taps, lines per channel
 * times the channels, less the margins. The camera's own size is kept when the
 * card cannot tell (0 and a message when the margins do not fit). */
static int LearnFrameSize(hNUVGRB h, uint8_t port, NUVGRB_CameraDataEx* camera) {
  uint32_t clocks = 0, lines = 0;
  NUVGRB_STATUS s = NUVGRB_LearnFrameSizeEx(h, port, &clocks, &lines);
  if (s != NUVGRB_OK || clocks == 0 || lines == 0) {
    printf("frame size not measured (status %u): %u x %u as given\n", (unsigned)s,
           (unsigned)camera->Width, (unsigned)camera->Height);
    return 1;
  }
  uint64_t width = (uint64_t)camera->TapConfig.Taps.Count * clocks;
  uint64_t height = (uint64_t)camera->TapConfig.Channels.Count * lines;
  uint64_t marginsW = (uint64_t)camera->WidthPreValid + camera->WidthPostValid;
  uint64_t marginsH = (uint64_t)camera->HeightPreValid + camera->HeightPostValid;
  printf("measured: %u clocks per line, %u lines per channel\n", (unsigned)clocks, (unsigned)lines);
  if (width <= marginsW || height <= marginsH) {
    fprintf(stderr, "the margins leave no picture of %llu x %llu\n", (unsigned long long)width,
            (unsigned long long)height);
    return 0;
  }
  camera->Width = (uint32_t)(width - marginsW);
  camera->Height = (uint32_t)(height - marginsH);
  return 1;
}

#endif /* EXAMPLES_COMMON_CAMERA_H */
