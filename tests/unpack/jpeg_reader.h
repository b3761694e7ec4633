// Reads a JPEG back with libjpeg itself (kept apart from <windows.h>, whose
// integer types libjpeg's header also defines).
#pragma once

#include <cstdint>
#include <vector>

struct JpegInfo {
  int components = 0;
  int hSamp = 0, vSamp = 0;              // of the first component
  int chromaHSamp = 0, chromaVSamp = 0;  // of the second and third (equal)
  std::vector<uint8_t> pixels;           // decoded, top row first
  int width = 0, height = 0;
};

JpegInfo ReadJpegBytes(const std::vector<uint8_t>& bytes);
