/* Recording a clip from the first Tessaview Express card: a plain C program of
 * an SDK and movie-writer user.
 *
 * Build it against the installed package:
 *   cc movie.c -o movie $(pkg-config --cflags --libs nuvgrb) -lZntMovieMaker
 *
 * It opens the first PCI Express card, prepares port 0 for the camera, grabs 60
 * frames through the SDK's grab queue and hands each to the movie writer as an
 * 8-bit grey frame with its frame number, then stops the recording. The file is
 * the first argument ("clip.avi" without one). Exit status 0 when all went well. */
#include <moviemaker/ZntMovieMaker.h>
#include <nuvgrb/NUVGRB.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* Grabs FRAMES frames from the queue into the writer. */
static int Record(hNUVGRB h, uint32_t width, uint32_t height, const char16_t* file) {
  MovieFrameFormat format = MOVIE_FRAME_GRAY8;
  uint32_t id = 0;
  int32_t hr = ZntMovieMakerInitEx((int)width, (int)height, 30.0, &format, &id);
  if (hr != 0) return Fail("ZntMovieMakerInitEx", hr);
  int result = 1;
  hr = ZntMovieMakerStartMovieRecord(id, file);
  NUVGRB_GrabQueueParams params = {16, NUVGRB_QUEUE_DROP_OLDEST};
  /* Rows of the writer's frames are padded to 4 bytes: widths of 8-bit cameras
   * here are multiples of 4, so a raw frame is one as it is. */
  uint32_t size = width * height;
  uint8_t* buffer = (uint8_t*)malloc(size);
  if (hr != 0) {
    Fail("ZntMovieMakerStartMovieRecord", hr);
  } else if (buffer == NULL || width % 4 != 0) {
    Fail("frame buffer", 0);
  } else if (NUVGRB_StartGrabEx(h, PORT, 1, NULL, &params) != NUVGRB_OK) {
    Fail("NUVGRB_StartGrabEx", 0);
  } else {
    unsigned frames = 0;
    for (; frames < FRAMES; ++frames) {
      NUVGRB_STATUS s;
      unsigned waited = 0;
      uint32_t capacity, left = 0;
      do {
        capacity = size;
        s = NUVGRB_GetFromGrabQueue(h, PORT, 100, buffer, &capacity, &left);
        waited += 100;
      } while (s == NUVGRB_ERR_QUEUE_EMPTY && waited < WAIT_MS);
      if (s != NUVGRB_OK) break;
      /* The test camera stamps its frame number into the first two pixels. */
      int64_t number = (int64_t)buffer[0] | (int64_t)buffer[1] << 8;
      hr = ZntMovieMakerAddMovieFrame2(id, buffer, size, 0, number);
      if (hr != 0) break;
    }
    NUVGRB_StopGrabEx(h, PORT);
    int32_t stop = ZntMovieMakerStopMovieRecord(id);
    printf("movie: %u frames handed over\n", frames);
    if (hr != 0)
      Fail("ZntMovieMakerAddMovieFrame2", hr);
    else if (stop != 0)
      Fail("ZntMovieMakerStopMovieRecord", stop);
    else
      result = frames == FRAMES ? 0 : 1;
  }
  free(buffer);
  ZntMovieMakerRelease(id);
  return result;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "clip.avi";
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
    NUVGRB_CameraDataEx camera;
    memset(&camera, 0, sizeof camera);
    camera.Width = 1024;
    camera.Height = 768;
    camera.BitDepth = 8;
    NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
    uint32_t pixels = 0, lines = 0;
    if (NUVGRB_LearnFrameSizeEx(h, PORT, &pixels, &lines) == NUVGRB_OK && pixels && lines) {
      camera.Width = pixels;
      camera.Height = lines;
    }
    if (NUVGRB_PrepareEx(h, PORT, &camera) != NUVGRB_OK ||
        NUVGRB_SetBufferCountEx(h, PORT, 8) != NUVGRB_OK)
      Fail("preparing port 0", 0);
    else
      result = Record(h, camera.Width, camera.Height, file);
    NUVGRB_ReleaseDMAAccessEx(h, PORT);
  }
  NUVGRB_Done(h);
  printf("%s\n", result == 0 ? "ok" : "FAILED");
  return result;
}
