/*
 * Loads BMP and JPEG files into a device-independent bitmap: an info block (header and, for 8-bit
 * images, a colour table) plus pixel rows padded to four bytes. Each loader reads the whole file
 * into memory, checks the claimed dimensions and only then builds the output. BMP layouts that are
 * not kept as they are, and all JPEGs, end up as 24-bit blue, green, red rows. The sign of the
 * header's height carries the row order, while the separate height field is always positive.
 */
#include "PlayerImage.h"

#include <cstring>
#include <new>
#include <string>

#include "jpeg/jpeg_codec.h"

namespace viewer {
namespace {

// Read whole by the platform's bounded reader: a FIFO or a device is refused at
// once, never waited on.
ImageLoad ReadWholeFile(const std::u16string& path, std::string* data) {
  // Failures to find or get access to the file are told apart from the rest; a file over the size
  // limit therefore counts as a read failure, not an open failure.
  switch (tv::win32::ReadFileBounded(path, kMaxImageFile, data)) {
    case ERROR_SUCCESS:
      return ImageLoad::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return ImageLoad::kOpenFailed;
    default:
      return ImageLoad::kReadFailed;
  }
}

// The pointer is valid only while the string lives unchanged.
const uint8_t* Bytes(const std::string& data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

// Assembled byte by byte, so the address needs no alignment.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which take 4 words or
// 16 bytes.
size_t RowBytes(uint64_t width, uint64_t bitCount) {
  return size_t((width * bitCount + 31) / 32 * 4);
}

}  // namespace

// Every refusal comes before the first write to the output, so an invalid file leaves it as it
// was.
ImageLoad ParseBmp(const uint8_t* data, size_t size, DibImage* out) {
  constexpr size_t kFileHeader = sizeof(BITMAPFILEHEADER);
  // The size test must stay first: it covers the signature bytes and the fixed header copied
  // below.
  if (size < kFileHeader + sizeof(BITMAPINFOHEADER) || data[0] != 'B' || data[1] != 'M')
    return ImageLoad::kInvalid;
  const uint64_t headerSize = Le32(data + kFileHeader);
  if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > size - kFileHeader)
    return ImageLoad::kInvalid;
  BITMAPINFOHEADER h;
  std::memcpy(&h, data + kFileHeader, sizeof h);
  // Both signs of the height are bounded here; a negative one means the top row is stored first.
  if (h.biWidth <= 0 || h.biWidth > kMaxImageSide || h.biHeight == 0 ||
      h.biHeight < -kMaxImageSide || h.biHeight > kMaxImageSide || h.biPlanes != 1)
    return ImageLoad::kInvalid;
  const bool bitfields = h.biCompression == BI_BITFIELDS;
  if (h.biCompression != BI_RGB && !bitfields) return ImageLoad::kInvalid;
  const uint16_t bits = h.biBitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return ImageLoad::kInvalid;
  if (bitfields && bits != 16 && bits != 32) return ImageLoad::kInvalid;
  const bool indexed = bits <= 8;
  uint64_t colours = h.biClrUsed;
  // A count of zero stands for the full table, such as 16 colours at 4 bits.
  if (indexed && colours == 0) colours = uint64_t(1) << bits;
  if (colours > 256) return ImageLoad::kInvalid;
  // The three masks follow a 40-byte header, or are its next fields in a longer one.
  const uint64_t masksAt = kFileHeader + sizeof(BITMAPINFOHEADER);
  // The extra 12 bytes are the masks behind a short header; with a 40-byte header the table then
  // starts at 14 + 40 + 12 = 66. From 52 bytes on, the header already includes them.
  const uint64_t tableAt = kFileHeader + headerSize + (bitfields && headerSize < 52 ? 12 : 0);
  const uint64_t pixelsAt = tableAt + 4 * colours;
  const uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight);
  const uint64_t stride = RowBytes(uint64_t(h.biWidth), bits);
  // The first test guards the subtraction in the second, which would wrap if the pixels began
  // beyond the end of the data. Once both hold, the masks, the table and all rows lie within the
  // buffer.
  if (pixelsAt > size || stride * rows > size - pixelsAt) return ImageLoad::kInvalid;

  const uint8_t* pixels = data + pixelsAt;
  if (bits == 8 || (bits >= 24 && !bitfields)) {
    // Shown as they are.
    h.biSize = sizeof(BITMAPINFOHEADER);
    // A longer header is cut to 40 bytes, and the colour count is written out so that it matches
    // the table copied behind it, even where the file said zero.
    h.biClrUsed = bits == 8 ? uint32_t(colours) : 0;
    out->info.resize(sizeof h + size_t(4 * (bits == 8 ? colours : 0)));
    std::memcpy(out->info.data(), &h, sizeof h);
    if (bits == 8) std::memcpy(out->info.data() + sizeof h, data + tableAt, size_t(4 * colours));
    out->bits.assign(pixels, pixels + stride * rows);
  } else {
    // Other programs' formats (1 or 4 bits with a table, 16 bits as 5-5-5 or with
    // masks, 32 bits with masks) become 24-bit rows in the same order.
    uint32_t masks[3] = {0x7C00u, 0x03E0u, 0x001Fu};
    if (bits == 32) masks[0] = 0xFF0000u, masks[1] = 0xFF00u, masks[2] = 0xFFu;
    if (bitfields)
      for (int i = 0; i < 3; ++i) masks[i] = Le32(data + masksAt + 4 * uint64_t(i));
    // A zero mask has no lowest set bit to count to and would make the divisor in the scaling
    // zero.
    for (uint32_t m : masks)
      if (m == 0) return ImageLoad::kInvalid;
    const size_t width = size_t(h.biWidth), outStride = RowBytes(width, 24);
    std::vector<uint8_t> converted(outStride * size_t(rows));
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* in = pixels + y * stride;
      uint8_t* o = converted.data() + y * outStride;
      for (size_t x = 0; x < width; ++x, o += 3) {
        if (indexed) {
          const size_t bit = x * bits;
          // The leftmost pixel sits in the highest bits of a byte. At 4 bits, pixel 2 starts at
          // bit 8 and is the upper half of byte 1 (shift 4); pixel 3 starts at bit 12 and is the
          // lower half (shift 0).
          const unsigned index = (in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          if (index >= colours) continue;  // no colour: black
          // Table entries are four bytes, blue, green, red and a reserved one that is dropped.
          std::memcpy(o, data + tableAt + 4 * index, 3);
          continue;
        }
        const uint32_t v =
            bits == 16 ? uint32_t(in[2 * x]) | uint32_t(in[2 * x + 1]) << 8 : Le32(in + 4 * x);
        for (int c = 0; c < 3; ++c) {
          const uint32_t m = masks[2 - c];  // blue, green, red
          const uint32_t shift = uint32_t(__builtin_ctz(m));
          const uint64_t top = m >> shift;
          // Scales the field so that its largest value becomes 255: with a 5-bit mask, 16 gives 16
          // * 255 / 31 = 131.
          o[c] = uint8_t(((v & m) >> shift) * 255 / top);
        }
      }
    }
    // The height keeps its sign because the converted rows stay in the file's order.
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biClrUsed = 0;
    h.biSizeImage = 0;
    out->info.assign(reinterpret_cast<const uint8_t*>(&h),
                     reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out->bits = std::move(converted);
  }
  out->width = h.biWidth;
  out->height = int32_t(rows);
  return ImageLoad::kOk;
}

// The handler covers the whole function, so running out of memory while reading or converting is
// reported as a read failure.
ImageLoad LoadBmpFile(const std::u16string& path, DibImage* out) try {
  std::string data;
  if (ImageLoad r = ReadWholeFile(path, &data); r != ImageLoad::kOk) return r;
  return ParseBmp(Bytes(data), data.size(), out);
} catch (const std::bad_alloc&) {
  return ImageLoad::kReadFailed;
}

// Unlike the BMP path, content that is not a usable JPEG is also reported as a read failure.
ImageLoad LoadJpegFile(const std::u16string& path, DibImage* out) try {
  std::string data;
  if (ImageLoad r = ReadWholeFile(path, &data); r != ImageLoad::kOk) return r;
  tv::jpeg::HeaderInfo header;
  if (tv::jpeg::ReadHeader(Bytes(data), data.size(), &header) != tv::jpeg::kOk ||
      header.width == 0 || header.height == 0 || header.width > uint32_t(kMaxImageSide) ||
      header.height > uint32_t(kMaxImageSide))
    return ImageLoad::kReadFailed;
  // The JPEG layer checks the size the header claims against its own bound before
  // it allocates the rows: a few bytes cannot ask for gigabytes.
  std::vector<uint8_t> bits;
  if (tv::jpeg::DecodeToVector(Bytes(data), data.size(), tv::jpeg::PixelFormat::kBGR, &bits,
                               &header) != tv::jpeg::kOk)
    return ImageLoad::kReadFailed;
  // The rows pad to four bytes in place, the last row first.
  const size_t row = size_t(header.width) * 3, stride = RowBytes(header.width, 24);
  bits.resize(stride * header.height);
  // At width 5, rows of 15 bytes move to multiples of 16. Going from the last row up, each move
  // overwrites only rows already moved; row 0 is in place. Source and destination can overlap,
  // hence memmove.
  for (size_t y = header.height; y-- > 1;) std::memmove(&bits[y * stride], &bits[y * row], row);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = int32_t(header.width);
  h.biHeight = -int32_t(header.height);  // the decoder writes the top row first
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = BI_RGB;
  out->info.assign(reinterpret_cast<const uint8_t*>(&h),
                   reinterpret_cast<const uint8_t*>(&h) + sizeof h);
  out->bits = std::move(bits);
  out->width = int32_t(header.width);
  out->height = int32_t(header.height);
  return ImageLoad::kOk;
} catch (const std::bad_alloc&) {
  return ImageLoad::kReadFailed;
}

}  // namespace viewer
