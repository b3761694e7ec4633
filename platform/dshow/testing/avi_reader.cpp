/*
 * Loads a whole AVI file into memory, walks its RIFF chunks and fills an AviFile with the timing,
 * the format with its palette or codec data, and the idx1 index. The walk also notes where the
 * movi list lies; only then can a second pass tie each index entry to its chunk. Those entries
 * point into out->bytes, so that buffer must stay unchanged while they are used. A failure returns
 * false with the reason in *error and may leave *out partly filled.
 */
#include "avi_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace tv::dshow_test {
namespace {

// The first character goes in the lowest byte, as a little-endian host reads it from the file:
// "RIFF" becomes 0x46464952.
constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct Reader {
  const std::vector<uint8_t>& b;
  bool U32(size_t at, uint32_t* v) const {
    // A failed read leaves *v as it was, which is why locals read without a check start at 0.
    if (at + 4 > b.size()) return false;
    memcpy(v, b.data() + at, 4);
    return true;
  }
};

}  // namespace

bool ReadAviFile(const std::string& path, AviFile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  // The clips run to hundreds of megabytes: read whole, not a character at a time.
  const std::streamoff length = in.tellg();
  if (length < 0 || !in.seekg(0)) {
    *error = "cannot read " + path;
    return false;
  }
  out->bytes.resize(size_t(length));
  if (!in.read(reinterpret_cast<char*>(out->bytes.data()), length)) {
    *error = "cannot read " + path;
    return false;
  }
  const std::vector<uint8_t>& b = out->bytes;
  Reader r{b};
  uint32_t riff, size, form;
  if (!r.U32(0, &riff) || !r.U32(4, &size) || !r.U32(8, &form) || riff != Tag("RIFF") ||
      form != Tag("AVI ")) {
    *error = "not a RIFF AVI file";
    return false;
  }
  // The RIFF size leaves out its own 8-byte header. A size beyond the file is cut to what was
  // read.
  size_t end = std::min<size_t>(b.size(), size_t(size) + 8);
  size_t movi = 0;
  bool sawStrh = false, sawStrf = false, sawIdx = false;
  // Walks chunks, descending into LIST hdrl and strl.
  std::vector<std::pair<size_t, size_t>> spans = {{12, end}};
  while (!spans.empty()) {
    auto [pos, stop] = spans.back();
    spans.pop_back();
    while (pos + 8 <= stop) {
      uint32_t id = 0, len = 0;
      r.U32(pos, &id);
      r.U32(pos + 4, &len);
      size_t data = pos + 8;
      if (data + len > b.size()) {
        *error = "chunk runs past the end of the file";
        return false;
      }
      if (id == Tag("LIST")) {
        uint32_t type = 0;
        r.U32(data, &type);
        if (type == Tag("movi"))
          movi = data;
        else if (type == Tag("hdrl") || type == Tag("strl"))
          spans.push_back({data + 4, data + len});
      } else if (id == Tag("avih") && len >= 56) {
        r.U32(data, &out->microSecPerFrame);
        r.U32(data + 16, &out->totalFrames);
      } else if (id == Tag("strh") && len >= 36 && !sawStrh) {
        sawStrh = true;
        r.U32(data + 4, &out->fccHandler);
        r.U32(data + 20, &out->scale);
        r.U32(data + 24, &out->rate);
        r.U32(data + 32, &out->length);
      } else if (id == Tag("strf") && len >= 40 && !sawStrf) {
        sawStrf = true;
        memcpy(&out->format, b.data() + data, 40);
        size_t rest = len - 40;
        // For 8 bits, biClrUsed 0 and a length of 1064, rest is 1024 and the palette gets min(256,
        // 1024 / 4) = 256 colours.
        if (out->format.biBitCount <= 8 && out->format.biCompression == 0) {
          size_t n =
              std::min<size_t>(out->format.biClrUsed ? out->format.biClrUsed : 256, rest / 4);
          out->palette.resize(n);
          if (n) memcpy(out->palette.data(), b.data() + data + 40, n * 4);
        } else {
          out->codecData.assign(b.begin() + long(data + 40), b.begin() + long(data + len));
        }
      } else if (id == Tag("idx1")) {
        sawIdx = true;
        for (size_t e = data; e + 16 <= data + len; e += 16) {
          AviIndexEntry entry{};
          r.U32(e, &entry.chunkId);
          r.U32(e + 4, &entry.flags);
          r.U32(e + 8, &entry.offset);
          r.U32(e + 12, &entry.size);
          out->index.push_back(entry);
        }
      }
      // Chunks start on even offsets: a length of 5 is followed by one pad byte that the length
      // does not count.
      pos = data + len + (len & 1);
    }
  }
  if (!sawStrh || !sawStrf || !sawIdx || movi == 0) {
    *error = "missing strh, strf, idx1 or movi";
    return false;
  }
  for (AviIndexEntry& e : out->index) {
    // Offsets count from the "movi" tag; some writers store file offsets.
    size_t at = movi + e.offset;
    uint32_t id = 0, len = 0;
    // With movi at 220, an offset of 4 is tried at 224 first; if the tag there differs, 4 is taken
    // as a file offset.
    if (!r.U32(at, &id) || id != e.chunkId) at = e.offset;
    if (!r.U32(at, &id) || id != e.chunkId || !r.U32(at + 4, &len) || len != e.size ||
        at + 8 + len > b.size()) {
      *error = "index entry does not point at its chunk";
      return false;
    }
    e.data = e.size != 0 ? b.data() + at + 8 : nullptr;
  }
  return true;
}

}  // namespace tv::dshow_test
