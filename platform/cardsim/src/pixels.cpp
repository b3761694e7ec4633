/*
 * Produces the rows a simulated camera delivers and lays them out as bytes in memory. RawLayout
 * works out once, from the camera settings, where each image column and line lands in the raw
 * rows; FillRow then draws a test pattern line and scatters it to those positions. RowFormat turns
 * the samples into bytes: swapped taps, packed bit groups or padding. RowMaker::Make joins the
 * two, choosing 8-bit or 16-bit samples. The const fill methods can write into line buffers owned
 * by the layout, so one layout must not serve two rows at the same time.
 */
#include "cardsim/pixels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "row_kernels.h"

namespace tv::cardsim {

namespace {

// Calls f(k) for k in [0, n) in blocks of a fixed count and a tail: at -O2 GCC
// vectorises only loops whose trip count it knows to be whole vectors.
template <uint64_t Block, typename F>
inline void InBlocks(uint64_t n, F f) {
  uint64_t k = 0;
  for (; k + Block <= n; k += Block)
    for (uint64_t j = 0; j < Block; ++j) f(k + j);
  for (; k < n; ++k) f(k);
}

}  // namespace

RawLayout::RawLayout(const CameraSettings& camera) : camera_(camera) {
  colour_ = camera.bitDepth >= 24;
  depth_ = colour_ ? camera.bitDepth / 3 : camera.bitDepth;
  width_ = camera.preWidth + camera.width + camera.postWidth;
  height_ = camera.preHeight + camera.height + camera.postHeight;
  channels_ = std::max<uint32_t>(1, camera.channels);
  taps_ = std::max<uint32_t>(1, camera.taps);
  rows_ = height_ / channels_;
  // Rounded up, so a row can hold more positions than columns: 641 columns on two taps need 321
  // clocks, which is 642 positions.
  clocks_ = (width_ + taps_ - 1) / taps_;
  positions_ = channels_ * taps_ * clocks_;
  line_.resize(static_cast<size_t>(width_) * 3 + 8);
  line8_.resize(line_.size());

  // Column order within a channel's share of a raw row.
  const uint32_t t = taps_;
  // d taps deliver neighbouring columns together, and o such groups each cover their own stretch
  // of the width. With 640 columns, two taps and tapOutput 0, d is 1 and o is 2, so tap 1 starts
  // at column 320.
  const uint32_t d = camera.tapOutput == 0   ? 1
                     : camera.tapOutput == 1 ? std::min<uint32_t>(t, 2)
                                             : t;
  const uint32_t o = std::max<uint32_t>(1, t / d);
  const uint32_t segW = std::max<uint32_t>(1, width_ / o);
  const uint32_t posPerSeg = std::max<uint32_t>(1, width_ / (d * o));
  identity_ = channels_ == 1;
  for (uint32_t x = 0; x < width_; ++x) {
    // e is the clock within the stretch and tap the one carrying the column. In that set-up column
    // 321 has e 1 and tap 1, so pos is 1 + 1 * 2 = 3.
    uint32_t e = (x % segW) / d;
    uint32_t tap = (x / segW) * d + x % d;
    // A reversed tap sends its stretch from the far end, and its group is mirrored too: with d 2,
    // taps 0 and 1 trade places. Column 320 of the same set-up, reversed, moves from position 1 to
    // 1 + 319 * 2 = 639.
    if (tap < 4 && camera.tapDir[tap] == 1) {
      tap = d * (tap / d + 1) - tap % d - 1;
      e = posPerSeg - e - 1;
    }
    const uint32_t pos = tap + e * channels_ * t;
    if (pos != x) identity_ = false;
    Run* last = runs_.empty() ? nullptr : &runs_.back();
    // Distance from the end of the current run to pos. A run of one takes any non-zero distance as
    // its step; a longer run grows only while the distance stays the same, so positions 0, 2, 4
    // make one run and a following 1 opens another.
    const int64_t step =
        last ? int64_t{pos} - last->pos - int64_t{last->step} * (last->count - 1) : 0;
    if (last && last->count == 1 && step != 0) {
      last->step = static_cast<int32_t>(step);
      ++last->count;
    } else if (last && last->count > 1 && step == last->step) {
      ++last->count;
    } else {
      runs_.push_back({x, 1, pos, 1, pos});
      continue;
    }
    last->maxPos = std::max(last->maxPos, pos);
  }
  FindSegments();
  const uint32_t shift = depth_ > 8 ? depth_ - 8 : 0;
  // The 256 spare entries let ImageLine copy width_ samples from a start offset of up to 255.
  ramp_.resize(static_cast<size_t>(width_) + 256);
  for (size_t i = 0; i < ramp_.size(); ++i) ramp_[i] = static_cast<uint16_t>((i & 0xFF) << shift);
  ramp8_.assign(ramp_.begin(), ramp_.end());  // narrowing each entry

  // Line order over the channels.
  const uint32_t c = camera.channelOutput == 0 ? 1 : channels_;
  // Lines are shared among channels the way columns are among taps. For 480 lines on two channels,
  // channelOutput 0 gives channel 1 the lines from 240 on; any other value gives it the odd lines.
  const uint32_t chSegs = std::max<uint32_t>(1, channels_ / c);
  const uint32_t segH = std::max<uint32_t>(1, height_ / chSegs);
  const uint32_t rowsPerSeg = std::max<uint32_t>(1, height_ / (c * chSegs));
  rowMap_.assign(static_cast<size_t>(rows_) * channels_, -1);
  for (uint32_t y = 0; y < height_; ++y) {
    uint32_t i = (y % segH) / c;
    uint32_t chan = (y / segH) * c + y % c;
    if (chan < 2 && camera.channelDir[chan] == 1) {
      i = rowsPerSeg - i - 1;
      chan = c * (chan / c + 1) - chan % c - 1;
    }
    // With an uneven height, mirroring a line past the end of its stretch wraps the unsigned i to
    // a huge value, which this test drops.
    if (i < rows_ && chan < channels_)
      rowMap_[static_cast<size_t>(i) * channels_ + chan] = static_cast<int32_t>(y);
    if (static_cast<int32_t>(i) != static_cast<int32_t>(y) && channels_ == 1) identity_ = false;
  }
}

// Recognises the layout where each tap carries one evenly spaced run, so that FillRowAs can
// interleave whole runs instead of scattering them column by column. A layout that fails a test
// stays with the general path.
void RawLayout::FindSegments() {
  const uint32_t s = taps_;
  if (channels_ != 1 || colour_ || s < 2 || s > 4 || runs_.size() != s) return;
  Segments g;
  g.count = runs_[0].count;
  g.stride = s;
  if (g.count < 2) return;
  int64_t lowest[4];
  for (uint32_t k = 0; k < s; ++k) {
    const Run& r = runs_[k];
    if (r.count != g.count || (r.step != int32_t(s) && r.step != -int32_t(s))) return;
    // A descending run begins at its highest position, so its lowest is its last one: starting at
    // 639 with step -2 and count 320, it ends at 1.
    lowest[k] = r.step > 0 ? r.pos : int64_t{r.pos} + int64_t{r.step} * (r.count - 1);
  }
  const int64_t first = *std::min_element(lowest, lowest + s);
  uint32_t seen = 0;
  for (uint32_t k = 0; k < s; ++k) {
    const int64_t j = lowest[k] - first;
    // Each run must own a different slot among the s neighbouring ones; seen has a bit per slot
    // taken.
    if (j >= s || (seen >> j & 1)) return;
    seen |= 1u << j;
    g.x[j] = runs_[k].x;
    g.reversed[j] = runs_[k].step < 0;
  }
  if (first < 0 || uint64_t(first) + uint64_t{s} * g.count > positions_) return;
  g.first = static_cast<uint32_t>(first);
  segments_ = g;
  segmented_ = true;
  reversed_.resize(width_);
  reversed8_.resize(width_);
}

// T is uint16_t for the samples or uint8_t for their low bytes: every value is made
// as a sample and cast to T.
template <typename T>
void RawLayout::ImageLine(uint32_t y, uint16_t frame, T* out) const {
  const uint32_t w = width_;
  const uint32_t shift = depth_ > 8 ? depth_ - 8 : 0;
  const uint32_t f = frame;
  if (!colour_ && camera_.bayer == Bayer::kNone) {
    const T* ramp;
    if constexpr (std::is_same_v<T, uint8_t>)
      ramp = ramp8_.data();
    else
      ramp = ramp_.data();
    // Copying from offset y + f makes column x the value (x + y + f) & 0xFF, shifted to the depth.
    std::memcpy(out, ramp + ((y + f) & 0xFF), static_cast<size_t>(w) * sizeof *out);
  } else if (!colour_) {
    // Filter colours of the first valid pixel's row pair: 0 red, 1 green, 2 blue.
    static constexpr uint8_t kCfa[5][4] = {
        {1, 1, 1, 1}, {0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    const uint8_t* cfa = kCfa[static_cast<int>(camera_.bayer)];
    const uint32_t vy = (y - camera_.preHeight) & 1;  // parity relative to the valid area
    // Each column parity of the row has one colour, whose value is a * x + b: red
    // x + y, green y + f, blue x + f.
    uint32_t a[2], b[2];
    for (uint32_t px = 0; px < 2; ++px) {
      // The subtraction may wrap for columns ahead of the valid area, but its lowest bit is still
      // the right parity. a and b stay indexed by the absolute column, since BayerLine starts at
      // column 0.
      const uint32_t colour = cfa[vy * 2 + ((px - camera_.preWidth) & 1)];
      a[px] = colour == 1 ? 0 : 1;
      b[px] = colour == 0 ? y : colour == 1 ? y + f : f;
    }
    kernels::BayerLine(w, a, b, shift, out);
  } else {
    kernels::ColourLine(w, y, f, shift, out);
  }
  const T stamp[4] = {static_cast<T>(frame & 0xFF), static_cast<T>(frame >> 8),
                      static_cast<T>(y & 0xFF), static_cast<T>((y >> 8) & 0xFF)};
  const uint32_t spp = colour_ ? 3 : 1;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t x = camera_.preWidth + k;
    if (x >= w) break;
    for (uint32_t s = 0; s < spp; ++s) out[x * spp + s] = stamp[k];
  }
}

void RawLayout::FillRow(uint32_t row, uint16_t frame, uint16_t* samples) const {
  FillRowAs(row, frame, samples);
}

void RawLayout::FillRow(uint32_t row, uint16_t frame, uint8_t* samples) const {
  FillRowAs(row, frame, samples);
}

// Tries three routes: a direct draw when every column already sits in its place, an interleave
// when FindSegments found equal runs, and otherwise run by run. Only the last two check row
// against rows_.
template <typename T>
void RawLayout::FillRowAs(uint32_t row, uint16_t frame, T* samples) const {
  const uint32_t spp = colour_ ? 3 : 1;
  if (identity_) {
    ImageLine(row, frame, samples);
    std::fill(samples + static_cast<size_t>(width_) * spp,
              samples + static_cast<size_t>(positions_) * spp, 0);
    return;
  }
  T* line;
  T* reversed;
  if constexpr (std::is_same_v<T, uint8_t>) {
    line = line8_.data();
    reversed = reversed8_.data();
  } else {
    line = line_.data();
    reversed = reversed_.data();
  }
  if (segmented_) {
    const Segments& g = segments_;
    const uint64_t end = g.first + uint64_t{g.stride} * g.count;
    std::fill(samples, samples + g.first, 0);
    std::fill(samples + end, samples + positions_, 0);
    const int32_t y = row < rows_ ? rowMap_[row] : -1;
    if (y < 0) {
      std::fill(samples + g.first, samples + end, 0);
      return;
    }
    ImageLine(static_cast<uint32_t>(y), frame, line);
    const T* from[4];
    for (uint32_t j = 0; j < g.stride; ++j) {
      from[j] = line + g.x[j];
      if (g.reversed[j]) {
        kernels::Reverse(from[j], g.count, reversed + uint64_t{j} * g.count);
        from[j] = reversed + uint64_t{j} * g.count;
      }
    }
    kernels::Interleave(from, g.stride, g.count, samples + g.first);
    return;
  }
  std::fill(samples, samples + static_cast<size_t>(positions_) * spp, 0);
  for (uint32_t chan = 0; chan < channels_; ++chan) {
    const int32_t y = row < rows_ ? rowMap_[static_cast<size_t>(row) * channels_ + chan] : -1;
    if (y < 0) continue;
    ImageLine(static_cast<uint32_t>(y), frame, line);
    const uint32_t chanOffset = chan * taps_;
    for (const Run& r : runs_) {
      const int64_t first = int64_t{r.pos} + chanOffset;
      // Positions are unsigned, so a run cannot reach below zero and its highest one decides
      // alone. chanOffset shifts the run to the channel's block of taps.
      if (uint64_t{r.maxPos} + chanOffset < positions_) {
        // Every position of the run lies in the row: no check per column.
        if (spp == 1) {
          T* out = samples + first;
          const T* in = line + r.x;
          for (uint32_t i = 0; i < r.count; ++i) out[int64_t{r.step} * i] = in[i];
        } else {
          for (uint32_t i = 0; i < r.count; ++i) {
            const size_t pos = static_cast<size_t>(first + int64_t{r.step} * i);
            for (uint32_t s = 0; s < spp; ++s)
              samples[pos * spp + s] = line[(size_t{r.x} + i) * spp + s];
          }
        }
        continue;
      }
      for (uint32_t i = 0; i < r.count; ++i) {
        const int64_t pos = first + int64_t{r.step} * i;
        // Uneven widths can place part of a run outside the row; those samples are dropped one by
        // one.
        if (pos < 0 || pos >= positions_) continue;
        for (uint32_t s = 0; s < spp; ++s)
          samples[static_cast<size_t>(pos) * spp + s] = line[(size_t{r.x} + i) * spp + s];
      }
    }
  }
}

RowFormat::RowFormat(uint32_t camMode, bool packed, bool swapTaps, uint32_t samplesPerClock,
                     uint32_t samplesPerPosition) {
  swap_ = swapTaps && samplesPerClock >= 2;
  swapStride_ = samplesPerClock;
  swapUnit_ = samplesPerPosition;
  // Modes without a case here are treated as plain 8-bit samples. A group of groupCount_ samples
  // fills groupLen_ bytes, sometimes with bits to spare: 6 of 10 bits use 60 of 64, while 16 of 12
  // bits fill 24 bytes exactly.
  switch (camMode) {
    case 1:
    case 2:
    case 17:
      bits_ = 8;
      bytesPerSample_ = 1;
      break;
    case 3:
      bits_ = 8;
      bytesPerSample_ = 1;
      pad4_ = !packed;
      break;
    case 4:
    case 5:
      bits_ = 10;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 6;
        groupLen_ = 8;
      }
      break;
    case 18:
      bits_ = 10;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 6;
        groupLen_ = 8;
      } else {
        pad4_ = true;
      }
      break;
    case 19:
      bits_ = 10;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 12;
        groupLen_ = 16;
      }
      break;
    case 6:
      bits_ = 12;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 5;
        groupLen_ = 8;
      }
      break;
    case 7:
    case 21:
      bits_ = 12;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 16;
        groupLen_ = 24;
      }
      break;
    case 8:
      bits_ = 14;
      bytesPerSample_ = 2;
      break;
    case 9:
      bits_ = 16;
      bytesPerSample_ = 2;
      break;
    case 10:
      bits_ = 8;
      bytesPerSample_ = 1;
      if (packed)
        pad8_ = true;
      else
        pad4_ = true;
      break;
    case 22:
      bits_ = 10;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 3;
        groupLen_ = 4;
      } else {
        pad4_ = true;
      }
      break;
    case 20:
    case 23:
      bits_ = 12;
      bytesPerSample_ = 2;
      if (packed) {
        groupCount_ = 15;
        groupLen_ = 24;
      } else {
        pad4_ = true;
      }
      break;
    default:
      bits_ = 8;
      bytesPerSample_ = 1;
      break;
  }
}

// Must agree with what Format writes. 640 samples of 10 bits in groups of 6 make 106 groups of 8
// bytes and 4 samples left over; those 40 bits take 5 bytes, rounded up to 8, so the row has 856
// bytes.
uint64_t RowFormat::RowBytes(uint64_t samples) const {
  if (groupCount_ != 0) {
    const uint64_t full = samples / groupCount_;
    const uint64_t rest = samples % groupCount_;
    uint64_t tail = (bits_ * rest + 7) / 8;
    tail = (tail + 7) / 8 * 8;
    return full * groupLen_ + tail;
  }
  uint64_t n = pad4_ ? (samples + 2) / 3 * 4 : samples;
  uint64_t bytes = n * bytesPerSample_;
  if (pad8_) bytes = (bytes + 7) / 8 * 8;
  return bytes;
}

// Exchanges the first two positions of each clock inside the caller's buffer; further taps stay
// where they are, and an incomplete last clock is left alone. With 2 positions of 3 samples,
// samples 0-2 trade with 3-5.
template <typename T>
void RowFormat::Swap(T* in, uint64_t samples) const {
  if (!swap_) return;
  const uint64_t group = static_cast<uint64_t>(swapStride_) * swapUnit_;
  for (uint64_t g = 0; g + group <= samples; g += group)
    for (uint32_t s = 0; s < swapUnit_; ++s) std::swap(in[g + s], in[g + swapUnit_ + s]);
}

// in and out may be the same buffer, as in RowMaker::Make, but only without pad4_: expanding
// triples would overwrite samples not yet read.
void RowFormat::Format(uint8_t* in, uint64_t samples, uint8_t* out) const {
  Swap(in, samples);
  if (!pad4_) {
    if (out != in) std::memcpy(out, in, samples);
  } else {
    // Whole triples through the kernel, a last partial one padded with zeros.
    kernels::Pad4(in, samples / 3, out);
    uint64_t o = samples / 3 * 4;
    for (uint64_t k = samples / 3 * 3; k < samples; k += 3) {
      for (uint64_t j = k; j < k + 3; ++j) out[o++] = j < samples ? in[j] : 0;
      out[o++] = 0;
    }
  }
  if (pad8_) {
    const uint64_t bytes = RowBytes(samples);
    std::memset(out + samples, 0, bytes - samples);
  }
}

void RowFormat::Format(uint16_t* in, uint64_t samples, uint8_t* out) const {
  Swap(in, samples);
  const uint32_t mask = bits_ >= 16 ? 0xFFFFu : (1u << bits_) - 1;
  if (groupCount_ != 0) {
    const uint64_t rowBytes = RowBytes(samples);
    // Whole groups through the kernel of their shape; the last, partial group (or
    // a shape without a kernel) sample by sample.
    const uint64_t whole = samples / groupCount_;
    const bool packed = kernels::PackGroups(in, whole, bits_, groupCount_, groupLen_, out);
    uint64_t i = packed ? whole * groupCount_ : 0;
    uint8_t* group = packed ? out + whole * groupLen_ : out;
    // The tail is cleared first, since RowBytes rounds it up beyond the bytes the loop stores.
    std::memset(group, 0, rowBytes - static_cast<uint64_t>(group - out));
    while (i < samples) {
      // One group: samples follow one another as a little-endian bit stream,
      // stored four bytes at a time.
      uint64_t acc = 0;
      uint32_t accBits = 0;
      uint8_t* p = group;
      const uint64_t end = std::min<uint64_t>(samples, i + groupCount_);
      for (; i < end; ++i) {
        acc |= static_cast<uint64_t>(in[i] & mask) << accBits;
        accBits += bits_;
        if (accBits >= 32) {
          const uint32_t word = static_cast<uint32_t>(acc);
          const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                    static_cast<uint8_t>(word >> 16),
                                    static_cast<uint8_t>(word >> 24)};
          std::memcpy(p, bytes, 4);
          p += 4;
          acc >>= 32;
          accBits -= 32;
        }
      }
      for (; accBits > 0; accBits = accBits > 8 ? accBits - 8 : 0) {
        *p++ = static_cast<uint8_t>(acc);
        acc >>= 8;
      }
      group += groupLen_;
    }
    return;
  }
  if (bytesPerSample_ == 1) {
    if (!pad4_) {
      InBlocks<32>(samples, [=](uint64_t k) { out[k] = static_cast<uint8_t>(in[k]); });
    } else {
      kernels::Pad4(in, samples / 3, out);
      uint64_t o = samples / 3 * 4;
      for (uint64_t k = samples / 3 * 3; k < samples; k += 3) {
        for (uint64_t j = k; j < k + 3; ++j)
          out[o++] = j < samples ? static_cast<uint8_t>(in[j]) : 0;
        out[o++] = 0;
      }
    }
    if (pad8_) {
      const uint64_t bytes = RowBytes(samples);
      std::memset(out + samples, 0, bytes - samples);
    }
    return;
  }
  auto put16 = [&](uint64_t o, uint16_t v) {
    v = static_cast<uint16_t>(v & mask);
    out[2 * o] = static_cast<uint8_t>(v);
    out[2 * o + 1] = static_cast<uint8_t>(v >> 8);
  };
  if (!pad4_) {
    kernels::Store16(in, samples, static_cast<uint16_t>(mask), out);
  } else {
    kernels::Pad4(in, samples / 3, static_cast<uint16_t>(mask), out);
    uint64_t o = samples / 3 * 4;
    for (uint64_t k = samples / 3 * 3; k < samples; k += 3) {
      for (uint64_t j = k; j < k + 3; ++j) put16(o++, j < samples ? in[j] : 0);
      put16(o++, 0);
    }
  }
}

// narrow_ and wide_ keep their storage between rows, so a RowMaker serves one row at a time. out
// must have room for RowBytes(samples).
void RowMaker::Make(const RawLayout& layout, const RowFormat& format, uint32_t row, uint16_t frame,
                    uint8_t* out) {
  const uint64_t samples = uint64_t{layout.Positions()} * layout.SamplesPerPosition();
  if (format.InPlace()) {
    layout.FillRow(row, frame, out);
    format.Format(out, samples, out);
  } else if (format.Narrow()) {
    narrow_.resize(samples + 8);
    layout.FillRow(row, frame, narrow_.data());
    format.Format(narrow_.data(), samples, out);
  } else {
    wide_.resize(samples + 8);
    layout.FillRow(row, frame, wide_.data());
    format.Format(wide_.data(), samples, out);
  }
}

}  // namespace tv::cardsim
