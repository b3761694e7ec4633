// Frame descriptions and raw frames for the unpacking tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nuvgrb/NUVGRB.h"

namespace unpacktest {

// The frame saved as a DIB file by name: the DIB made, saved and released (1000 when
// it cannot be made).
inline NUVGRB_STATUS SaveDibFile(const NUVGRB_RawPixelInfo& info, const void* raw,
                                 const char* path) {
  NUVGRB_HDIB dib = nullptr;
  if (NUVGRB_ConvertPixels2DIBEx(&info, raw, &dib) != NUVGRB_OK) return 1000;
  const NUVGRB_STATUS st = NUVGRB_SaveDIBToFile(dib, path);
  NUVGRB_ReleaseDIB(nullptr, &dib);
  return st;
}

// A frame without margins, one tap, one channel.
inline NUVGRB_RawPixelInfo Frame(uint32_t width, uint32_t height, uint32_t bitDepth,
                                 uint8_t bayer = 0, uint8_t bayerStart = 0) {
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = width;
  info.cameraData.Height = height;
  info.cameraData.BitDepth = bitDepth;
  NUVGRB_GetPredefinedTapConfig(1, &info.cameraData.TapConfig);
  info.BayerPattern = bayer;
  info.BayerStart = bayerStart;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  return info;
}

inline uint64_t QueryStride(const NUVGRB_RawPixelInfo& info, uint8_t flags,
                            int32_t* bpp = nullptr) {
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, &stride, flags, bpp);
  return stride;
}

// Unpacks into a vector of Height x stride bytes; status in *status.
inline std::vector<uint8_t> Unpack(const NUVGRB_RawPixelInfo& info, const void* raw, uint8_t flags,
                                   uint64_t* strideOut = nullptr, NUVGRB_STATUS* status = nullptr) {
  uint64_t stride = QueryStride(info, flags);
  std::vector<uint8_t> out(stride * info.cameraData.Height, 0xCD);
  NUVGRB_STATUS st = NUVGRB_UnpackRawPixelsEx(&info, raw, out.data(), &stride, flags, nullptr);
  if (status) *status = st;
  if (strideOut) *strideOut = stride;
  return out;
}

template <typename T>
T At(const std::vector<uint8_t>& image, uint64_t stride, uint64_t row, uint64_t index) {
  T v;
  std::memcpy(&v, image.data() + row * stride + index * sizeof(T), sizeof(T));
  return v;
}

// The bytes of a DIB block, and of a file.
inline std::vector<uint8_t> DibBytes(NUVGRB_HDIB dib) {
  const auto* p = static_cast<const uint8_t*>(GlobalLock(dib));
  std::vector<uint8_t> bytes(p, p + GlobalSize(dib));
  GlobalUnlock(dib);
  return bytes;
}
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace unpacktest
