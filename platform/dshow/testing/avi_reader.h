// A small reader of RIFF AVI files for tests: the main and stream headers, the
// stream format (header, colours, codec data) and the idx1 index with each
// entry's chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dshow/strmif.h"

namespace tv::dshow_test {

struct AviIndexEntry {
  uint32_t chunkId;  // e.g. "00dc"
  uint32_t flags;    // 0x10: key frame
  uint32_t offset;   // as stored
  uint32_t size;
  const uint8_t* data;  // the chunk's bytes in AviFile::bytes, null for size 0
};

struct AviFile {
  uint32_t microSecPerFrame = 0, totalFrames = 0;            // avih
  uint32_t fccHandler = 0, scale = 0, rate = 0, length = 0;  // strh of the first stream
  BITMAPINFOHEADER format{};                                 // strf
  std::vector<RGBQUAD> palette;      // colours after the header (biClrUsed of them)
  std::vector<uint8_t> codecData;    // bytes after the header otherwise
  std::vector<AviIndexEntry> index;  // idx1
  std::vector<uint8_t> bytes;        // the whole file
};

// False, with the reason in *error, when the file is not a readable AVI.
bool ReadAviFile(const std::string& path, AviFile* out, std::string* error);

}  // namespace tv::dshow_test
