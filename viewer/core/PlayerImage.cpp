#include "PlayerImage.h"

#include <cstring>

#include "jpeg/jpeg_codec.h"

namespace viewer {
namespace {

ImageLoad ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* data) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ImageLoad::kOpenFailed;
  LARGE_INTEGER size{};
  ImageLoad result = ImageLoad::kReadFailed;
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
      uint64_t(size.QuadPart) <= kMaxImageFile) {
    data->resize(size_t(size.QuadPart));
    DWORD got = 0;
    if (data->empty() ||
        (ReadFile(file, data->data(), DWORD(data->size()), &got, nullptr) && got == data->size()))
      result = ImageLoad::kOk;
  }
  CloseHandle(file);
  return result;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

size_t RowBytes(uint64_t width, uint64_t bitCount) {
  return size_t((width * bitCount + 31) / 32 * 4);
}

}  // namespace

ImageLoad ParseBmp(const uint8_t* data, size_t size, DibImage* out) {
  constexpr size_t kFileHeader = sizeof(BITMAPFILEHEADER);
  if (size < kFileHeader + sizeof(BITMAPINFOHEADER) || data[0] != 'B' || data[1] != 'M')
    return ImageLoad::kInvalid;
  const uint64_t headerSize = Le32(data + kFileHeader);
  if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > size - kFileHeader)
    return ImageLoad::kInvalid;
  BITMAPINFOHEADER h;
  std::memcpy(&h, data + kFileHeader, sizeof h);
  if (h.biWidth <= 0 || h.biWidth > kMaxImageSide || h.biHeight == 0 ||
      h.biHeight < -kMaxImageSide || h.biHeight > kMaxImageSide || h.biPlanes != 1 ||
      h.biCompression != BI_RGB)
    return ImageLoad::kInvalid;
  if (h.biBitCount != 8 && h.biBitCount != 24 && h.biBitCount != 32) return ImageLoad::kInvalid;
  uint64_t colours = h.biClrUsed;
  if (h.biBitCount == 8 && colours == 0) colours = 256;
  if (colours > 256) return ImageLoad::kInvalid;
  const uint64_t tableAt = kFileHeader + headerSize;
  const uint64_t pixelsAt = tableAt + 4 * colours;
  const uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight);
  const uint64_t stride = RowBytes(uint64_t(h.biWidth), h.biBitCount);
  if (pixelsAt > size || stride * rows > size - pixelsAt) return ImageLoad::kInvalid;

  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biClrUsed = h.biBitCount == 8 ? uint32_t(colours) : 0;
  out->info.resize(sizeof h + size_t(4 * (h.biBitCount == 8 ? colours : 0)));
  std::memcpy(out->info.data(), &h, sizeof h);
  if (h.biBitCount == 8)
    std::memcpy(out->info.data() + sizeof h, data + tableAt, size_t(4 * colours));
  out->bits.assign(data + pixelsAt, data + pixelsAt + stride * rows);
  out->width = h.biWidth;
  out->height = int32_t(rows);
  return ImageLoad::kOk;
}

ImageLoad LoadBmpFile(const std::u16string& path, DibImage* out) {
  std::vector<uint8_t> data;
  if (ImageLoad r = ReadWholeFile(path, &data); r != ImageLoad::kOk) return r;
  return ParseBmp(data.data(), data.size(), out);
}

ImageLoad LoadJpegFile(const std::u16string& path, DibImage* out) {
  std::vector<uint8_t> data;
  if (ImageLoad r = ReadWholeFile(path, &data); r != ImageLoad::kOk) return r;
  tv::jpeg::HeaderInfo header;
  if (tv::jpeg::ReadHeader(data.data(), data.size(), &header) != tv::jpeg::kOk ||
      header.width == 0 || header.height == 0 || header.width > uint32_t(kMaxImageSide) ||
      header.height > uint32_t(kMaxImageSide))
    return ImageLoad::kReadFailed;
  const size_t stride = RowBytes(header.width, 24);
  std::vector<uint8_t> bits(stride * header.height);
  if (tv::jpeg::Decode(data.data(), data.size(), tv::jpeg::PixelFormat::kBGR, bits.data(), stride,
                       bits.size()) != tv::jpeg::kOk)
    return ImageLoad::kReadFailed;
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
}

}  // namespace viewer
