// Internal steps of raw-frame unpacking, shared by the unpacker, the DIB
// conversion and the image savers. Everything here is reentrant: it touches only
// its arguments and the process-wide last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_image.h"

// Geometry of a raw frame as the reordering reads it (names as in the frame's
// description of taps and channels). Filled only for a frame that passes
// ComputeRawGeometry, so every count is nonzero.
struct RawGeometry {
  uint64_t W = 0;           // pixels per line as sent, margins included
  uint64_t H = 0;           // lines per frame as sent
  uint32_t Ch = 0;          // Camera Link channels
  uint32_t T = 0;           // taps per channel
  uint32_t P = 0;           // samples per clock and channel (4 for a not-packed 3-tap frame)
  uint32_t d = 0;           // taps interleaved pixel by pixel
  uint32_t o = 0;           // segments per line
  uint64_t segW = 0;        // pixels per segment
  uint64_t posPerSeg = 0;   // clocks per segment
  uint32_t c = 0;           // channels interleaved line by line
  uint32_t chSegs = 0;      // bands of lines
  uint64_t segH = 0;        // lines per band
  uint64_t rowsPerSeg = 0;  // raw rows per channel
  uint64_t lineBytes = 0;   // bytes of one raw row
  uint64_t rows = 0;        // raw rows in the frame
  bool colour = false;      // BitDepth 24 or more: three samples per pixel in the raw frame
};

// Frame kinds.
inline bool IsColourFrame(const NUVGRB_RawPixelInfo& info) {
  return info.cameraData.BitDepth >= 24 || info.BayerPattern != 0;
}
inline bool IsBayerFrame(const NUVGRB_RawPixelInfo& info) {
  return info.cameraData.BitDepth <= 23 && info.BayerPattern != 0;
}

// False when the camera data cannot be unpacked safely: no or too many taps or
// channels, unknown tap or channel outputs, a bit depth outside 1 to 16 and 24 to
// 48, an empty or oversized frame, or a geometry whose segments and bands do not
// cover the valid area (a reordered sample would come from outside its row).
// sampleBytes: 1 for 8-bit raw samples, 2 for 16-bit ones.
bool ComputeRawGeometry(const NUVGRB_RawPixelInfo& info, uint32_t sampleBytes, RawGeometry* g);
bool IsCameraDataValid(const NUVGRB_RawPixelInfo& info);

// True when the frame goes through noexp_NUVGRB_Decode first.
bool IsDecodeNeeded(const NUVGRB_RawPixelInfo& info);
// Bytes the decoded frame occupies (0 for a frame that is not decoded).
uint64_t DecodedFrameBytes(const NUVGRB_RawPixelInfo& info);
// Bytes of the raw frame as the description gives it (packed or not).
uint64_t RawFrameBytes(const NUVGRB_RawPixelInfo& info);

// Expands bit-packed 10- and 12-bit samples (30- and 36-bit colour pixels) into
// 16-bit samples; out must hold DecodedFrameBytes. Reads only the bytes the frame
// description gives the raw frame, also for a partial last group.
void noexp_NUVGRB_Decode(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, void* out);

// Crops the margins and moves every sample from its tap and channel position to
// its image position; rows are spread over the worker threads. No row of dst gets
// more than dstStride bytes.
void noexp_NUVGRB_UnpackRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const uint8_t* src, uint8_t* dst,
                            uint64_t dstStride, NUVGRB_UnpackFlags flags);
void noexp_NUVGRB_UnpackRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const uint16_t* src,
                            uint16_t* dst, uint64_t dstStride, NUVGRB_UnpackFlags flags);
// Only rows [firstRow, firstRow + rowCount) of that image (in the row order the
// flags give), row firstRow at dst: a band of the image for a consumer that takes
// the rows in pieces. The rows must lie inside the image. redFirst: colour pixels
// red, green, blue (as TIFF stores them), swapped as they are moved.
void UnpackRawRows(const NUVGRB_RawPixelInfo* pPixelInfo, const uint8_t* src, uint8_t* dst,
                   uint64_t dstStride, NUVGRB_UnpackFlags flags, uint32_t firstRow,
                   uint32_t rowCount, bool redFirst = false);

// The same for frames of 16-bit samples, bit-packed ones decoded on the way.
void UnpackWideRows(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, uint16_t* dst,
                    uint64_t dstStride, uint32_t firstRow, uint32_t rowCount, bool redFirst);

// noexp_NUVGRB_Decode and the 16-bit noexp_NUVGRB_UnpackRaw in one pass: each
// packed raw row is decoded when a destination row needs it.
void UnpackPackedRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const void* packed, uint16_t* dst,
                     uint64_t dstStride, NUVGRB_UnpackFlags flags);

// A grey frame of 9 to 16-bit samples or a colour frame of 30 to 48-bit pixels
// (bit-packed ones decoded on the way) to the 8-bit image the 16-bit unpack, its
// shift to 16 bits and the reduction to 8 give when no lookup table, gain or
// offset applies, row by row in one pass: no 16-bit image in between. Rows
// [firstRow, firstRow + rowCount) of it, as UnpackRawRows takes them; three
// samples a colour pixel (flags without NUVGRB_UNPACK_FOUR_CHANNELS).
void UnpackWideRowsTo8(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, uint8_t* dst,
                       uint64_t dstStride, NUVGRB_UnpackFlags flags, uint32_t firstRow,
                       uint32_t rowCount, bool redFirst = false);

// Whether the raw frame differs from the image that unpacking with flags gives.
bool IsUnpackNeeded(const NUVGRB_RawPixelInfo* pPixelInfo, NUVGRB_UnpackFlags flags);

// The output's row stride (64-bit) and bits per pixel for the flags.
uint64_t UnpackedStride(const NUVGRB_RawPixelInfo& info, NUVGRB_UnpackFlags flags);
int32_t UnpackedBitsPerPixel(const NUVGRB_RawPixelInfo& info, NUVGRB_UnpackFlags flags);

// The image NUVGRB_UnpackRawPixelsEx gives with no flags (8 bits, top row first,
// three samples for colour), made band by band for a consumer that takes the rows
// in order: a grey frame hands out the rows of the raw frame or of its reordered
// plane, a Bayer frame demosaics each band from that plane when asked, a colour
// frame reorders each band from the raw frame; bands of deeper samples are made at
// 16 bits and reduced through a table made once a frame (grey rows without a table
// and colour and Bayer rows without gains straight to 8 bits), byte for byte as the
// 16-bit unpack reduced is. Thread-bound:
// the planes and bands are the calling thread's scratch images, valid until its
// next unpack; only BandInto of disjoint rows may also run on other threads at
// the same time (each makes its rows in its own thread's band).
class BandedUnpack {
 public:
  // redFirst: colour pixels red, green, blue (as TIFF stores them) instead.
  NUVGRB_STATUS Start(const NUVGRB_RawPixelInfo& info, const void* raw, bool redFirst = false);
  // Rows [first, first + count), *stride bytes apart; null for rows outside the
  // image or when memory runs out.
  const uint8_t* Band(uint32_t first, uint32_t count, uint64_t* stride);
  // The same rows made straight into dst (rows of the image's width, dstStride bytes
  // apart, the bytes past the row's pixels left as they are); bottomUp: first and
  // the rows at dst count from the bottom row up, as a bottom-up file holds them.
  // False for rows outside the image or when memory runs out.
  bool BandInto(uint32_t first, uint32_t count, uint8_t* dst, uint64_t dstStride, bool bottomUp);

 private:
  bool WideBandInto(uint32_t first, uint32_t count, uint8_t* dst, int dstStep, bool bottomUp,
                    const NUVGRB_RawPixelInfo& gains);

  NUVGRB_RawPixelInfo info_{};
  uint64_t stride_ = 0;
  const uint8_t* plane_ = nullptr;
  uint64_t planeStep_ = 0;
  const uint8_t* raw_ = nullptr;    // an 8-bit colour frame, reordered band by band
  const void* deep_ = nullptr;      // a frame of 16-bit (or bit-packed) samples
  const uint16_t* wide_ = nullptr;  // its mosaic plane, for a Bayer frame
  bool redFirst_ = false;
  // Deep samples whose gains and offsets (or, grey, whose table) the bands apply: every
  // 16-bit value's 8-bit result per channel, made once a frame; empty otherwise.
  std::vector<uint8_t> to8_;
};
