/* Grabbing from the first Tessaview Express card: a plain C program of an SDK user.
 *
 * Build it against the installed SDK:
 *   cc grab.c -o grab $(pkg-config --cflags --libs nuvgrb)
 *
 *   grab [--camera FILE] [--tap-config N]
 *
 * It lists the cards, opens the first PCI Express card, claims the DMA of port 0,
 * prepares the port for the camera, grabs 100 frames through a callback and then
 * 100 frames through the SDK's grab queue, and checks that every frame comes after
 * the one before it and has the camera's lines where they belong. A busy machine
 * may lose frames (the card drops them, or the driver's drop policy does); they are
 * counted, not failed. Exit status 0 when all went well.
 *
 * The camera: 8 bits, one tap, unless a camera file (.cxf or .cam, as the viewer
 * saves one) or a predefined tap configuration (1 to 14, as the viewer's Learn
 * dialog lists them: 5 is two segmented taps) says otherwise. Its frame size is
 * measured on the port as the viewer's Learn dialog does: the card counts clocks
 * per line and lines per channel, so the frame is taps x clocks wide and channels x
 * lines high, less the margins the camera file gives. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <nuvgrb/NUVGRB.h>
#include <nuvgrb/NUVGRB_pixelbytes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../common/camera.h"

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

/* ---- reading the test camera's stamps ---- */

/* The test camera writes its 16-bit frame number into the first two pixels of
 * every line and the line's number (margins counted) into the next two, as sample
 * values. The queue hands out the frame's bytes as the taps sent them: the stamps
 * are read from the picture the SDK unpacks, at the camera's depth. */
struct Picture {
  NUVGRB_RawPixelInfo info;
  uint8_t* image;
  uint64_t stride;
  uint32_t pixelBytes, sampleBytes;
};

static int MakePicture(struct Picture* p, const NUVGRB_CameraDataEx* camera) {
  memset(p, 0, sizeof *p);
  p->info.cameraData = *camera;
  /* A Bayer camera's mosaic read as grey keeps the stamps as they were sent. */
  p->info.RedGain = p->info.GreenGain = p->info.BlueGain = 1.0;
  int32_t bits = 0;
  NUVGRB_UnpackRawPixelsEx(&p->info, NULL, NULL, &p->stride, NUVGRB_UNPACK_FULL_DEPTH, &bits);
  p->pixelBytes = NUVGRB_UnpackedPixelBytes(bits, NUVGRB_UNPACK_FULL_DEPTH);
  p->sampleBytes = p->pixelBytes / (camera->BitDepth >= 24 ? 3u : 1u);
  if (p->stride == 0 || p->sampleBytes == 0 || camera->Width < 4) return 0;
  p->image = (uint8_t*)malloc((size_t)(p->stride * camera->Height));
  return p->image != NULL;
}

static uint32_t Sample(const struct Picture* p, uint32_t x, uint32_t y) {
  const uint8_t* s = p->image + y * p->stride + x * p->pixelBytes;
  return p->sampleBytes == 2 ? (uint32_t)s[0] | (uint32_t)s[1] << 8 : s[0];
}

/* The frame number of a raw frame, or -1 when its first and last lines are not the
 * camera's (a frame of another size or tap layout than the camera sends). */
static long StampedNumber(struct Picture* p, const void* raw) {
  uint64_t stride = p->stride;
  if (NUVGRB_UnpackRawPixelsEx(&p->info, raw, p->image, &stride, NUVGRB_UNPACK_FULL_DEPTH, NULL) !=
      NUVGRB_OK)
    return -1;
  const uint32_t last = p->info.cameraData.Height - 1;
  const uint32_t rows[2] = {0, last};
  for (int i = 0; i < 2; ++i) {
    uint32_t line = Sample(p, 2, rows[i]) | Sample(p, 3, rows[i]) << 8;
    if (line != ((rows[i] + p->info.cameraData.HeightPreValid) & 0xFFFFu)) return -1;
  }
  return (long)(Sample(p, 0, 0) | Sample(p, 1, 0) << 8);
}

/* ---- grabbing through the grab queue ---- */

static int GrabWithQueue(hNUVGRB h, struct Picture* picture) {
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
  unsigned frames = 0, gaps = 0, disorder = 0, misshapen = 0;
  uint32_t last = 0;
  int haveLast = 0;
  for (; frames < FRAMES; ++frames) {
    /* 14 comes only once the whole time-out has passed without a frame. */
    uint32_t capacity = size;
    s = NUVGRB_GetFromGrabQueue(h, PORT, WAIT_MS, buffer, &capacity, &left);
    if (s != NUVGRB_OK) break;
    long stamped = StampedNumber(picture, buffer);
    if (stamped < 0) {
      ++misshapen;
      continue;
    }
    uint32_t number = (uint32_t)stamped;
    if (haveLast) {
      int order = Follows(last, number);
      if (order > 0) ++gaps;
      if (order < 0) ++disorder;
    }
    last = number;
    haveLast = 1;
  }
  free(buffer);
  NUVGRB_STATUS stop = NUVGRB_StopGrabEx(h, PORT);
  printf(
      "queue: %u frames of %u bytes, %u gaps in the frame numbers, %u out of order, %u not "
      "the camera's picture, %u left queued\n",
      frames, (unsigned)size, gaps, disorder, misshapen, (unsigned)left);
  if (s != NUVGRB_OK) return Fail("NUVGRB_GetFromGrabQueue", s);
  if (stop != NUVGRB_OK) return Fail("NUVGRB_StopGrabEx", stop);
  return disorder == 0 && misshapen == 0 ? 0 : 1;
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

/* The frames a grab lost on the way are shown after it. */
static int ShowDrops(hNUVGRB h, int result) {
  long dropped = Drops(h);
  if (dropped < 0) return 1;
  printf("grab: %ld frames dropped\n", dropped);
  return result;
}

int main(int argc, char** argv) {
  NUVGRB_CameraDataEx camera;
  int next = 0;
  if (!CameraOf(argc, argv, &camera, &next) || next != argc) {
    fprintf(stderr, "usage: %s [--camera FILE] [--tap-config 1-14]\n", argv[0]);
    return 2;
  }
  hNUVGRB h = OpenFirstExpressCard();
  if (h == NULL) return 1;
  NUVGRB_STATUS s = NUVGRB_GetDMAAccessEx(h, PORT);
  if (s != NUVGRB_OK) {
    Fail("NUVGRB_GetDMAAccessEx", s);
    NUVGRB_Done(h);
    return 1;
  }

  int result = 1;
  struct Picture picture;
  memset(&picture, 0, sizeof picture);
  if (LearnFrameSize(h, PORT, &camera)) {
    printf("camera: %u x %u, %u bits, %u taps on %u channels\n", (unsigned)camera.Width,
           (unsigned)camera.Height, (unsigned)camera.BitDepth,
           (unsigned)camera.TapConfig.Taps.Count, (unsigned)camera.TapConfig.Channels.Count);
    s = NUVGRB_PrepareEx(h, PORT, &camera);
    if (s != NUVGRB_OK) {
      Fail("NUVGRB_PrepareEx", s);
    } else if ((s = NUVGRB_SetBufferCountEx(h, PORT, 8)) != NUVGRB_OK) {
      /* A few more frame buffers than the three of the default ride out a busy
       * machine that lets the grab thread wait. */
      Fail("NUVGRB_SetBufferCountEx", s);
    } else if (!MakePicture(&picture, &camera)) {
      Fail("the camera's picture", NUVGRB_ERR_INVALID_PARAMETER);
    } else {
      result = ShowDrops(h, GrabWithCallback(h));
      result |= ShowDrops(h, GrabWithQueue(h, &picture));
    }
  }
  free(picture.image);

  s = NUVGRB_ReleaseDMAAccessEx(h, PORT);
  if (s != NUVGRB_OK) result = Fail("NUVGRB_ReleaseDMAAccessEx", s);
  s = NUVGRB_Done(h);
  if (s != NUVGRB_OK) result = Fail("NUVGRB_Done", s);
  printf("%s\n", result == 0 ? "ok" : "FAILED");
  return result;
}
