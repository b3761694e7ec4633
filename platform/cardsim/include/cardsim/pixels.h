// The camera's side of the pixel path (test pattern, tap and channel order) and the
// card's side (formatting the samples of a raw row into the bytes of the frame
// buffer for a camera mode). Plain loops over whole rows: the DMA path calls them
// once per raw row, never per pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "cardsim/camera.h"

namespace tv::cardsim {

// How a camera's frame maps onto raw rows (the inverse of the SDK's reordering).
// Reentrant: built once per camera set-up, read by one frame at a time.
class RawLayout {
 public:
  explicit RawLayout(const CameraSettings& camera);

  uint32_t Width() const { return width_; }    // pixels per line as sent
  uint32_t Height() const { return height_; }  // lines per frame as sent
  uint32_t Rows() const { return rows_; }      // raw rows per frame
  uint32_t Clocks() const { return clocks_; }  // pixel clocks per line and channel
  // Sample positions per raw row (a position is one grey sample or one colour pixel).
  uint32_t Positions() const { return positions_; }
  uint32_t SamplesPerPosition() const { return colour_ ? 3u : 1u; }
  uint32_t SamplesPerClock() const { return taps_; }

  // Fills samples[0 .. Positions() x SamplesPerPosition()) with raw row `row` of
  // frame `frame` (the test pattern).
  void FillRow(uint32_t row, uint16_t frame, uint16_t* samples) const;
  // The same row as the samples' low 8 bits, which is all an 8-bit mode keeps: made
  // at that width, it is never widened and narrowed again.
  void FillRow(uint32_t row, uint16_t frame, uint8_t* samples) const;

 private:
  template <typename T>
  void FillRowAs(uint32_t row, uint16_t frame, T* samples) const;
  template <typename T>
  void ImageLine(uint32_t y, uint16_t frame, T* out) const;
  void FindSegments();

  CameraSettings camera_;
  bool colour_ = false;
  uint32_t depth_ = 8;  // bits per sample
  uint32_t width_ = 0, height_ = 0, rows_ = 0, clocks_ = 0, positions_ = 0;
  uint32_t channels_ = 1, taps_ = 1;
  bool identity_ = true;  // raw row == image line
  // Image columns -> positions (channel 0) as runs of a constant step, so a row is
  // scattered run by run instead of through a per-column table.
  struct Run {
    uint32_t x, count;
    uint32_t pos;
    int32_t step;
    uint32_t maxPos;
  };
  std::vector<Run> runs_;
  // Segmented taps of one channel whose segments tile positions [first, first +
  // stride x count): the row is the segments interleaved, position first + stride x i
  // + j holding sample i of segment j (read from its end when reversed). Made so
  // instead of one strided store per sample.
  struct Segments {
    uint32_t first = 0, count = 0, stride = 0;
    uint32_t x[4] = {};  // each segment's first image column
    bool reversed[4] = {};
  };
  bool segmented_ = false;
  Segments segments_;
  std::vector<uint16_t> ramp_;   // ramp_[i] = (i & 0xFF) << shift: grey rows are slices of it
  std::vector<uint8_t> ramp8_;   // its low bytes
  std::vector<int32_t> rowMap_;  // raw row x channels -> image line, -1 none
  mutable std::vector<uint16_t> line_;
  mutable std::vector<uint8_t> line8_;
  mutable std::vector<uint16_t> reversed_;  // reversed segments
  mutable std::vector<uint8_t> reversed8_;
};

// The card's formatting of one raw row for `camMode` (REG_CAMERA_PARAMS bits 1-5).
// Reentrant.
class RowFormat {
 public:
  RowFormat(uint32_t camMode, bool packed, bool swapTaps, uint32_t samplesPerClock,
            uint32_t samplesPerPosition);
  // Bytes of one formatted row of `samples` samples.
  uint64_t RowBytes(uint64_t samples) const;
  // Writes RowBytes(samples) bytes; `in` may be modified (tap swap).
  void Format(uint16_t* in, uint64_t samples, uint8_t* out) const;
  // True when the mode keeps one byte per sample: Format of the samples' low bytes
  // (RawLayout's 8-bit FillRow) gives the same row.
  bool Narrow() const { return groupCount_ == 0 && bytesPerSample_ == 1; }
  // Format for a narrow mode; `in` may be `out` when the mode adds no fourth sample.
  void Format(uint8_t* in, uint64_t samples, uint8_t* out) const;
  bool InPlace() const { return Narrow() && !pad4_; }

 private:
  uint32_t bits_ = 8;
  uint32_t bytesPerSample_ = 1;             // unpacked forms
  bool pad4_ = false;                       // a zero sample after every three
  uint32_t groupCount_ = 0, groupLen_ = 0;  // packed bit stream
  bool pad8_ = false;                       // packed 24-bit rows padded to 8 bytes
  bool swap_ = false;
  uint32_t swapStride_ = 1;  // samples per clock
  uint32_t swapUnit_ = 1;    // samples per tap position
  template <typename T>
  void Swap(T* in, uint64_t samples) const;
};

// One raw row of a frame in the card's bytes: the test pattern made at the width the
// mode keeps, formatted straight into `out` where the mode allows. Gives the same
// bytes as RawLayout::FillRow and RowFormat::Format over 16-bit samples. Thread-bound
// (its buffers belong to one transfer at a time).
class RowMaker {
 public:
  RowMaker() = default;
  // Writes format.RowBytes(samples) bytes of raw row `row` into out, samples being
  // layout.Positions() x layout.SamplesPerPosition().
  void Make(const RawLayout& layout, const RowFormat& format, uint32_t row, uint16_t frame,
            uint8_t* out);

 private:
  std::vector<uint16_t> wide_;
  std::vector<uint8_t> narrow_;
};

}  // namespace tv::cardsim
