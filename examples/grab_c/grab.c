/* Grabbing from the first Tessaview Express card: a plain C program of an SDK user.
 *
 * Build it against the installed SDK:
 *   cc grab.c -o grab $(pkg-config --cflags --libs nuvgrb)
 *
 * It lists the cards, opens the first PCI Express card, claims the DMA of port 0,
 * prepares the port for the camera, grabs 100 frames through a callback and then
 * 100 frames through the SDK's grab queue, and checks that every frame comes after
 * the one before it. A busy machine may lose frames (the card drops them, or the
 * driver's drop policy does); they are counted, not failed. Exit status 0 when all
 * went well. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <nuvgrb/NUVGRB.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FRAMES 100u
#define PORT 0
#define WAIT_MS 20000u /* for 100 frames at the slowest camera we expect */

static int Fail(const char* what, NUVGRB_STATUS status) {
  fprintf(stderr, "%s failed: status %u, system error %u, driver result %u\n", what,
          (unsigned)status, (unsigned)NUVGRB_SystemLastError(), (unsigned)NUVGRB_DriverLastError());
  return 1;
}

static void SleepMs(unsigned ms) {
  struct timespec t = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
  nanosleep(&t, NULL);
}

/* ---- grabbing through a callback ---- */

/* Shared with the SDK's grab thread. */
struct CallbackGrab {
  atomic_uint frames;   /* frames seen */
  atomic_uint gaps;     /* frames after lost ones */
  atomic_uint disorder; /* frames not after the one before (repeated or older) */
  uint32_t lastNumber;  /* written by the grab thread only */
};

/* Frame numbers are 16 bits wide: `number` comes after `last` when it is less
 * than half the range ahead. 0 in order, 1 a gap, -1 out of order. */
static int Follows(uint32_t last, uint32_t number) {
  uint32_t step = (number - last) & 0xFFFFu;
  if (step == 1u) return 0;
  return step != 0u && step < 0x8000u ? 1 : -1;
}

static void OnFrame(void* userData, NUVGRB_FrameInfo* frame) {
  struct CallbackGrab* grab = (struct CallbackGrab*)userData;
  unsigned seen = atomic_load(&grab->frames);
  if (seen >= FRAMES) return;
  if (seen > 0) {
    int order = Follows(grab->lastNumber, frame->FrameNumber);
    if (order > 0) atomic_fetch_add(&grab->gaps, 1u);
    if (order < 0) atomic_fetch_add(&grab->disorder, 1u);
  }
  grab->lastNumber = frame->FrameNumber;
  atomic_fetch_add(&grab->frames, 1u);
}

static int GrabWithCallback(hNUVGRB h) {
  struct CallbackGrab grab;
  atomic_init(&grab.frames, 0u);
  atomic_init(&grab.gaps, 0u);
  atomic_init(&grab.disorder, 0u);
  grab.lastNumber = 0;
  NUVGRB_STATUS s = NUVGRB_StartGrabEx(h, PORT, 1, OnFrame, &grab);
  if (s != NUVGRB_OK) return Fail("NUVGRB_StartGrabEx (callback)", s);
  for (unsigned waited = 0; atomic_load(&grab.frames) < FRAMES && waited < WAIT_MS; waited += 10)
    SleepMs(10);
  s = NUVGRB_StopGrabEx(h, PORT);
  if (s != NUVGRB_OK) return Fail("NUVGRB_StopGrabEx", s);
  unsigned frames = atomic_load(&grab.frames), gaps = atomic_load(&grab.gaps);
  unsigned disorder = atomic_load(&grab.disorder);
  printf("callback: %u frames, %u gaps in the frame numbers, %u out of order\n", frames, gaps,
         disorder);
  return frames == FRAMES && disorder == 0 ? 0 : 1;
}

/* ---- grabbing through the grab queue ---- */

/* The test camera writes its 16-bit frame number into the first two pixels of
 * every line; the queue hands out the frame's bytes only. */
static uint32_t StampedNumber(const uint8_t* frame) {
  return (uint32_t)frame[0] | (uint32_t)frame[1] << 8;
}

static int GrabWithQueue(hNUVGRB h) {
  NUVGRB_GrabQueueParams params = {16, NUVGRB_QUEUE_DROP_OLDEST};
  NUVGRB_STATUS s = NUVGRB_StartGrabEx(h, PORT, 1, NULL, &params);
  if (s != NUVGRB_OK) return Fail("NUVGRB_StartGrabEx (queue)", s);

  /* Without a buffer the call waits for the first frame and tells its size. */
  uint32_t size = 0, left = 0;
  s = NUVGRB_GetFromGrabQueue(h, PORT, 5000, NULL, &size, &left);
  if (s != NUVGRB_ERR_INVALID_PARAMETER || size == 0) {
    NUVGRB_StopGrabEx(h, PORT);
    return Fail("NUVGRB_GetFromGrabQueue (size)", s);
  }
  uint8_t* buffer = (uint8_t*)malloc(size);
  if (buffer == NULL) {
    NUVGRB_StopGrabEx(h, PORT);
    return Fail("malloc", NUVGRB_ERR_NO_MEMORY);
  }
  unsigned frames = 0, gaps = 0, disorder = 0;
  uint32_t last = 0;
  for (; frames < FRAMES; ++frames) {
    /* A wait ends at once when the event of frames already taken is still set:
     * 14 then only means "not yet", so the reader asks again until its own
     * deadline. */
    unsigned waited = 0;
    do {
      uint32_t capacity = size;
      s = NUVGRB_GetFromGrabQueue(h, PORT, 100, buffer, &capacity, &left);
      waited += 100;
    } while (s == NUVGRB_ERR_QUEUE_EMPTY && waited < WAIT_MS);
    if (s != NUVGRB_OK) break;
    uint32_t number = StampedNumber(buffer);
    if (frames > 0) {
      int order = Follows(last, number);
      if (order > 0) ++gaps;
      if (order < 0) ++disorder;
    }
    last = number;
  }
  free(buffer);
  NUVGRB_STATUS stop = NUVGRB_StopGrabEx(h, PORT);
  printf(
      "queue: %u frames of %u bytes, %u gaps in the frame numbers, %u out of order, %u left "
      "queued\n",
      frames, (unsigned)size, gaps, disorder, (unsigned)left);
  if (s != NUVGRB_OK) return Fail("NUVGRB_GetFromGrabQueue", s);
  if (stop != NUVGRB_OK) return Fail("NUVGRB_StopGrabEx", stop);
  return disorder == 0 ? 0 : 1;
}

/* ---- opening ---- */

/* Opens the first PCI Express card of the list. */
static hNUVGRB OpenFirstExpressCard(void) {
  hDevEnum list = NUVGRB_EnumInit();
  if (list == NULL) {
    Fail("NUVGRB_EnumInit", NUVGRB_CardLastError());
    return NULL;
  }
  hNUVGRB h = NULL;
  NUVGRB_EnumData entry;
  memset(&entry, 0, sizeof entry);
  entry.cbSize = sizeof entry;
  while (h == NULL && NUVGRB_EnumNext(list, &entry) == NUVGRB_OK) {
    uint32_t type = NUVGRB_GetDeviceTypeEx(entry.DeviceInterfaceDetail);
    printf("card in slot %u (%s): %s\n", (unsigned)entry.Slot,
           entry.Location ? entry.Location : "no location",
           type == NUVGRB_DEVICE_TVEX ? "PCI Express" : "CardBus");
    if (type == NUVGRB_DEVICE_TVEX) h = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
  }
  NUVGRB_EnumClose(list);
  if (h == NULL)
    fprintf(stderr, "no PCI Express card opened (last error %u)\n",
            (unsigned)NUVGRB_CardLastError());
  return h;
}

/* The frames of the port's last grab that never reached the application, or -1
 * when they cannot be read. */
static long Drops(hNUVGRB h) {
  NUVGRB_GrabStat stat;
  NUVGRB_STATUS s = NUVGRB_GetGrabStatEx(h, PORT, &stat);
  if (s != NUVGRB_OK) {
    Fail("NUVGRB_GetGrabStatEx", s);
    return -1;
  }
  return (long)stat.DropCount;
}

/* One grab and its own checks; the frames it lost on the way are shown. */
static int Grab(hNUVGRB h, int (*grab)(hNUVGRB)) {
  int result = grab(h);
  long dropped = Drops(h);
  if (dropped < 0) return 1;
  printf("grab: %ld frames dropped\n", dropped);
  return result;
}

int main(void) {
  hNUVGRB h = OpenFirstExpressCard();
  if (h == NULL) return 1;
  NUVGRB_STATUS s = NUVGRB_GetDMAAccessEx(h, PORT);
  if (s != NUVGRB_OK) {
    Fail("NUVGRB_GetDMAAccessEx", s);
    NUVGRB_Done(h);
    return 1;
  }

  /* The default camera: 8-bit monochrome, one tap read left to right; its size is
   * measured on the port. */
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
  printf("camera: %u x %u, %u bits\n", (unsigned)camera.Width, (unsigned)camera.Height,
         (unsigned)camera.BitDepth);

  int result = 1;
  s = NUVGRB_PrepareEx(h, PORT, &camera);
  if (s != NUVGRB_OK) {
    Fail("NUVGRB_PrepareEx", s);
  } else if ((s = NUVGRB_SetBufferCountEx(h, PORT, 8)) != NUVGRB_OK) {
    /* A few more frame buffers than the three of the default ride out a busy
     * machine that lets the grab thread wait. */
    Fail("NUVGRB_SetBufferCountEx", s);
  } else {
    result = Grab(h, GrabWithCallback) | Grab(h, GrabWithQueue);
  }

  s = NUVGRB_ReleaseDMAAccessEx(h, PORT);
  if (s != NUVGRB_OK) result = Fail("NUVGRB_ReleaseDMAAccessEx", s);
  s = NUVGRB_Done(h);
  if (s != NUVGRB_OK) result = Fail("NUVGRB_Done", s);
  printf("%s\n", result == 0 ? "ok" : "FAILED");
  return result;
}
