// Baseline JFIF encoding and decoding of 8-bit grey and colour images.
//
// Every failure comes back as a negative status (with libjpeg's own message in
// *detail when one is given); nothing here exits the process or throws. The
// compressed bytes of an encode go to a caller's sink, so callers write through
// whatever file layer they use.
// Thread-safety: reentrant. Each call has its own codec state; calls on separate
// images may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv::jpeg {

enum Status : int {
  kOk = 0,
  kBadArgument = -1,   // null pointer, size 0 or above 65500, stride or buffer too short
  kWriteFailed = -2,   // the sink refused the bytes
  kLibraryError = -3,  // the codec library reported an error
  kCorruptData = -4,   // decoding: not a complete, valid JPEG stream
  kUnsupported = -5,   // decoding: a colour space or precision not converted here
  kOutOfMemory = -6,
  kSourceFailed = -7,  // encoding from rows: the row source gave no rows
};

// Short English text of a status (for logs); never NULL.
const char* StatusText(int status);

// Pixel layouts, 8 bits per sample, top row first. kBGR is blue, green, red per
// pixel, the order of the SDK's unpacked images.
enum class PixelFormat { kGrey, kBGR, kRGB };

// Chroma sampling of colour output (luminance factors horizontal x vertical; both
// chroma components 1 x 1). Grey input always gives one component, unsampled.
enum class Subsampling { k444, k422, k420 };

struct ImageView {
  const void* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next, at least width x samples
  PixelFormat format = PixelFormat::kGrey;
};

struct EncodeSettings {
  int quality = 75;  // 1 (smallest) to 100 (best); values outside are clamped
  Subsampling subsampling = Subsampling::k422;
};

// Receives the compressed stream in order, in pieces; answers false to stop the
// encode (kWriteFailed). Must not throw; an exception counts as a refusal.
using Sink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// Baseline sequential JPEG with a JFIF header, standard Huffman and quantisation
// tables scaled by the quality: one component for grey input, three (YCbCr) for
// colour input.
int Encode(const ImageView& image, const EncodeSettings& settings, const Sink& sink,
           std::string* detail = nullptr);
int EncodeToMemory(const ImageView& image, const EncodeSettings& settings,
                   std::vector<std::uint8_t>* out, std::string* detail = nullptr);

// Hands the encoder rows [first, first + count) of the image, top row first, as it
// needs them: the first byte of row `first`, the rows `*stride` bytes apart, valid
// until the next call. Null stops the encode (kSourceFailed). Must not throw.
using RowSource = std::function<const std::uint8_t*(std::uint32_t first, std::uint32_t count,
                                                    std::size_t* stride)>;

// The same stream as Encode from an image whose rows are made band by band (at most
// bandRows at a time, fewer for the last band), so no whole image need exist.
// image.pixels and image.stride are not used.
int EncodeRows(const ImageView& image, std::uint32_t bandRows, const RowSource& rows,
               const EncodeSettings& settings, const Sink& sink, std::string* detail = nullptr);

struct HeaderInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK/YCCK (not decoded here)
};

int ReadHeader(const std::uint8_t* data, std::size_t size, HeaderInfo* info,
               std::string* detail = nullptr);

// Decodes into dst, top row first, as grey (colour files give their luminance) or as
// three-sample colour (grey files give equal samples). dstSize bounds every write. A
// stream with any defect libjpeg would otherwise paper over (truncation, bad
// Huffman data) answers kCorruptData; the rows already written stay in dst.
int Decode(const std::uint8_t* data, std::size_t size, PixelFormat format, void* dst,
           std::size_t stride, std::size_t dstSize, std::string* detail = nullptr);

// The same into a vector of height x width x samples bytes (rows without padding).
// Images above 2^28 pixels answer kUnsupported before anything is allocated.
int DecodeToVector(const std::uint8_t* data, std::size_t size, PixelFormat format,
                   std::vector<std::uint8_t>* out, HeaderInfo* info, std::string* detail = nullptr);

}  // namespace tv::jpeg
