/* Recording a clip from the first Tessaview Express card: a plain C program of
 * an SDK and movie-writer user.
 *
 * Build it against the installed package:
 *   cc movie.c -o movie $(pkg-config --cflags --libs nuvgrb) -lZntMovieMaker
 *
 *   movie [--camera FILE] [--tap-config N] [CLIP]
 *
 * It opens the first PCI Express card, prepares port 0 for the camera (a grey
 * camera of any depth, as ../common/camera.h takes it from the command line, its
 * frame size measured on the port), grabs 60 frames through the SDK's grab queue
 * and hands each to the movie writer as an 8-bit grey picture with its frame
 * number, then stops the recording. The file is CLIP ("clip.avi" without one).
 * Exit status 0 when all went well. */
#include <moviemaker/ZntMovieMaker.h>
#include <nuvgrb/NUVGRB.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../common/camera.h"

#define FRAMES 60u
#define PORT 0
#define WAIT_MS 20000u

static int Fail(const char* what, long status) {
  fprintf(stderr, "%s failed: %ld (0x%08lX)\n", what, status, (unsigned long)status);
  return 1;
}

static hNUVGRB OpenFirstExpressCard(void) {
  hDevEnum list = NUVGRB_EnumInit();
  if (list == NULL) return NULL;
  hNUVGRB h = NULL;
  NUVGRB_EnumData entry;
  memset(&entry, 0, sizeof entry);
  entry.cbSize = sizeof entry;
  while (h == NULL && NUVGRB_EnumNext(list, &entry) == NUVGRB_OK)
    if (NUVGRB_GetDeviceTypeEx(entry.DeviceInterfaceDetail) == NUVGRB_DEVICE_TVEX)
      h = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
  NUVGRB_EnumClose(list);
  return h;
}

/* Grabs FRAMES frames from the queue into the writer, each unpacked into the
 * writer's rows: 8-bit grey, padded to 4 bytes. */
static int Record(hNUVGRB h, const NUVGRB_CameraDataEx* camera, const char16_t* file) {
  const uint32_t width = camera->Width, height = camera->Height;
  NUVGRB_RawPixelInfo info;
  memset(&info, 0, sizeof info);
  info.cameraData = *camera;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(&info, NULL, NULL, &stride, 0, NULL);
  if (stride != (width + 3u) / 4u * 4u) return Fail("a grey camera", 0);
  MovieFrameFormat format = MOVIE_FRAME_GRAY8;
  uint32_t id = 0;
  int32_t hr = ZntMovieMakerInitEx((int)width, (int)height, 30.0, &format, &id);
  if (hr != 0) return Fail("ZntMovieMakerInitEx", hr);
  int result = 1;
  hr = ZntMovieMakerStartMovieRecord(id, file);
  NUVGRB_GrabQueueParams params = {16, NUVGRB_QUEUE_DROP_OLDEST};
  uint32_t size = 0, left = 0;
  uint8_t* raw = NULL;
  uint32_t pictureSize = (uint32_t)(stride * height);
  uint8_t* picture = (uint8_t*)malloc(pictureSize);
  if (hr != 0) {
    Fail("ZntMovieMakerStartMovieRecord", hr);
  } else if (picture == NULL) {
    Fail("picture buffer", 0);
  } else if (NUVGRB_StartGrabEx(h, PORT, 1, NULL, &params) != NUVGRB_OK) {
    Fail("NUVGRB_StartGrabEx", 0);
  } else if (NUVGRB_GetFromGrabQueue(h, PORT, WAIT_MS, NULL, &size, &left) !=
                 NUVGRB_ERR_INVALID_PARAMETER ||
             (raw = (uint8_t*)malloc(size)) == NULL) {
    /* Without a buffer the call waits for the first frame and tells its size. */
    NUVGRB_StopGrabEx(h, PORT);
    Fail("the first frame", 0);
  } else {
    unsigned frames = 0;
    for (; frames < FRAMES; ++frames) {
      uint32_t capacity = size;
      /* 14 comes only once the whole time-out has passed without a frame. */
      NUVGRB_STATUS s = NUVGRB_GetFromGrabQueue(h, PORT, WAIT_MS, raw, &capacity, &left);
      if (s != NUVGRB_OK) break;
      uint64_t rowBytes = stride;
      s = NUVGRB_UnpackRawPixelsEx(&info, raw, picture, &rowBytes, 0, NULL);
      if (s != NUVGRB_OK) break;
      /* The test camera stamps its frame number into the first two pixels. */
      int64_t number = (int64_t)picture[0] | (int64_t)picture[1] << 8;
      hr = ZntMovieMakerAddMovieFrame2(id, picture, pictureSize, 0, number);
      if (hr != 0) break;
    }
    NUVGRB_StopGrabEx(h, PORT);
    int32_t stop = ZntMovieMakerStopMovieRecord(id);
    printf("movie: %u frames of %u x %u handed over\n", frames, (unsigned)width, (unsigned)height);
    if (hr != 0)
      Fail("ZntMovieMakerAddMovieFrame2", hr);
    else if (stop != 0)
      Fail("ZntMovieMakerStopMovieRecord", stop);
    else
      result = frames == FRAMES ? 0 : 1;
  }
  free(raw);
  free(picture);
  ZntMovieMakerRelease(id);
  return result;
}

int main(int argc, char** argv) {
  NUVGRB_CameraDataEx camera;
  int next = 0;
  if (!CameraOf(argc, argv, &camera, &next) || next + 1 < argc) {
    fprintf(stderr, "usage: %s [--camera FILE] [--tap-config 1-14] [CLIP]\n", argv[0]);
    return 2;
  }
  const char* name = next < argc ? argv[next] : "clip.avi";
  char16_t file[260];
  size_t n = 0;
  for (; name[n] != 0 && n < 259; ++n) file[n] = (char16_t)(unsigned char)name[n];
  file[n] = 0;
  hNUVGRB h = OpenFirstExpressCard();
  if (h == NULL) return Fail("opening the first PCI Express card", NUVGRB_CardLastError());
  int result = 1;
  if (NUVGRB_GetDMAAccessEx(h, PORT) != NUVGRB_OK) {
    Fail("NUVGRB_GetDMAAccessEx", 0);
  } else {
    if (!LearnFrameSize(h, PORT, &camera) || NUVGRB_PrepareEx(h, PORT, &camera) != NUVGRB_OK ||
        NUVGRB_SetBufferCountEx(h, PORT, 8) != NUVGRB_OK)
      Fail("preparing port 0", 0);
    else
      result = Record(h, &camera, file);
    NUVGRB_ReleaseDMAAccessEx(h, PORT);
  }
  NUVGRB_Done(h);
  printf("%s\n", result == 0 ? "ok" : "FAILED");
  return result;
}
