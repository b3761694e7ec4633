// The pictures of the player: BMP and JPEG files read into a device-independent
// bitmap (a 40-byte BITMAPINFOHEADER with its colour table, and the rows), checked
// against the file before any pixel is touched. Reentrant.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace viewer {

struct DibImage {
  std::vector<uint8_t> info;  // BITMAPINFOHEADER (biSize 40) and the colour table
  std::vector<uint8_t> bits;  // the rows, each padded to 4 bytes
  int32_t width = 0;
  int32_t height = 0;  // rows, always positive
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
};

enum class ImageLoad {
  kOk,
  kOpenFailed,  // the file cannot be opened
  kReadFailed,  // it cannot be read whole, is larger than kMaxImageFile, or is no JPEG
  kInvalid,     // not a BMP file this viewer shows
};

// Files above this size are not read.
inline constexpr uint64_t kMaxImageFile = 512ull << 20;
// Neither side of a picture may exceed this many pixels.
inline constexpr int32_t kMaxImageSide = 32768;

// A BMP file in memory: "BM", a BITMAPINFOHEADER of at least 40 bytes inside the
// file, a positive width and a non-zero height up to kMaxImageSide, and every row
// inside the file. Uncompressed 8 (with at most 256 colours), 24 or 32 bits per
// pixel are kept as they are; 1 and 4 bits with their colour table, 16 bits (5-5-5,
// or BI_BITFIELDS masks such as 5-6-5) and 32 bits with masks are turned into 24-bit
// rows. The pixels start after the header, its masks and its colour table (a colour
// count of 0 means the full table of the depth).
ImageLoad ParseBmp(const uint8_t* data, size_t size, DibImage* out);
// kReadFailed also when memory for the picture runs out.
ImageLoad LoadBmpFile(const std::u16string& path, DibImage* out);
// A baseline JPEG file as a 24-bit picture of its size; a header claiming more than
// the JPEG layer decodes (or memory that runs out) is kReadFailed before any row is
// allocated.
ImageLoad LoadJpegFile(const std::u16string& path, DibImage* out);

}  // namespace viewer
