/* Saving a RAW frame as images: a plain C program of an SDK user.
 *
 *   save_raw WIDTH HEIGHT BITS RAW-FILE IMAGE-FILE...
 *
 * Loads RAW-FILE, one unpacked frame of a one-tap monochrome camera (BITS 8 to 16;
 * one byte per pixel up to 8 bits, two above), as the console's Snap saves it (the
 * frame alone, or the card's whole frame buffer: the frame padded to whole 4 KiB
 * pages), and writes it to each IMAGE-FILE
 * with the SDK's save call its extension names: .bmp, .jpg or .tif. No card is
 * needed. Exit status 0 when every file was written. */
#include <nuvgrb/NUVGRB.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define JPEG_QUALITY 90

static int HasExtension(const char* name, const char* extension) {
  size_t n = strlen(name), e = strlen(extension);
  return n > e && strcasecmp(name + n - e, extension) == 0;
}

/* The card's frame buffers are whole pages: a frame saved as the card delivered it
 * (the console's N.raw holds the port's frame size) may be followed by the padding
 * up to the next 4 KiB. */
#define PAGE_BYTES 4096u

/* Reads the file when it holds a frame of `size` bytes, with or without that
 * padding; NULL otherwise. */
static void* LoadFrame(const char* name, size_t size) {
  FILE* f = fopen(name, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open\n", name);
    return NULL;
  }
  size_t padded = (size + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
  void* frame = malloc(padded + 1);
  size_t got = frame ? fread(frame, 1, padded + 1, f) : 0;
  fclose(f);
  if (frame == NULL || got < size || got > padded) {
    fprintf(stderr, "%s: not a frame of %zu bytes (%zu with the padding to whole pages)\n", name,
            size, padded);
    free(frame);
    return NULL;
  }
  return frame;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s WIDTH HEIGHT BITS RAW-FILE IMAGE-FILE...\n", argv[0]);
    return 2;
  }
  unsigned long width = strtoul(argv[1], NULL, 10), height = strtoul(argv[2], NULL, 10);
  unsigned long bits = strtoul(argv[3], NULL, 10);
  if (width == 0 || height == 0 || width > 65536 || height > 65536 || bits < 8 || bits > 16) {
    fprintf(stderr, "%s: width and height 1 to 65536, bits 8 to 16\n", argv[0]);
    return 2;
  }
  size_t size = (size_t)width * height * (bits > 8 ? 2u : 1u);
  void* frame = LoadFrame(argv[4], size);
  if (frame == NULL) return 1;

  NUVGRB_RawPixelInfo info;
  memset(&info, 0, sizeof info);
  info.cameraData.Width = (uint32_t)width;
  info.cameraData.Height = (uint32_t)height;
  info.cameraData.BitDepth = (uint32_t)bits;
  NUVGRB_GetPredefinedTapConfig(1, &info.cameraData.TapConfig);
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;

  int result = 0;
  for (int i = 5; i < argc; ++i) {
    const char* name = argv[i];
    NUVGRB_STATUS s;
    if (HasExtension(name, ".bmp")) {
      s = NUVGRB_SaveRawToBMPFileA(&info, frame, name);
    } else if (HasExtension(name, ".jpg") || HasExtension(name, ".jpeg")) {
      s = NUVGRB_SaveRawToJPGFileA(&info, frame, name, JPEG_QUALITY);
    } else if (HasExtension(name, ".tif") || HasExtension(name, ".tiff")) {
      s = NUVGRB_SaveRawToTIFFFileA(&info, frame, name, 0);
    } else {
      fprintf(stderr, "%s: name a .bmp, .jpg or .tif file\n", name);
      result = 1;
      continue;
    }
    if (s == NUVGRB_OK) {
      printf("%s OK\n", name);
    } else {
      fprintf(stderr, "%s: failed, status %u\n", name, (unsigned)s);
      result = 1;
    }
  }
  free(frame);
  return result;
}
