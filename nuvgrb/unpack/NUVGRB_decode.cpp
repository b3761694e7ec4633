// Geometry steps of unpacking: expanding bit-packed samples and moving samples
// from their tap and channel positions to image order.
#include <immintrin.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "imaging/ippi.h"
#include "imaging/parallel.h"
#include "win32/target_clones.h"

NUVGRB_LOG_SOURCE("UnpackPixelsFunctions", "NUVGRB3")

namespace {

// Frames wider or taller than this (margins included) are refused; it keeps every
// row, step and plane size well inside the int steps of the image primitives.
constexpr uint64_t kMaxSide = uint64_t{1} << 20;

uint64_t RoundUp(uint64_t v, uint64_t m) {
  return (v + m - 1) / m * m;
}

struct PackedGroup {
  uint32_t count;  // samples per group
  uint32_t len;    // bytes per group
  uint32_t bits;   // sample width
};

bool PackedGroupOf(uint32_t bitDepth, uint32_t chTaps, PackedGroup* g) {
  switch (bitDepth) {
    case 10:
      *g = chTaps <= 3 ? PackedGroup{6, 8, 10} : PackedGroup{12, 16, 10};
      return true;
    case 12:
      if (chTaps == 1)
        *g = PackedGroup{5, 8, 12};
      else if (chTaps == 2 || chTaps == 4)
        *g = PackedGroup{16, 24, 12};
      else if (chTaps == 3)
        *g = PackedGroup{15, 24, 12};
      else
        return false;
      return true;
    case 30:
      *g = PackedGroup{3, 4, 10};
      return true;
    case 36:
      *g = PackedGroup{15, 24, 12};
      return true;
    default:
      return false;
  }
}

// The decoded frame's shape: lines, samples per line, bytes per input and output line.
struct DecodeShape {
  PackedGroup group{};
  uint64_t lines = 0;
  uint64_t samples = 0;
  uint64_t inLine = 0;
  uint64_t outLine = 0;
};

bool DecodeShapeOf(const NUVGRB_RawPixelInfo& info, DecodeShape* s) {
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  const uint32_t ch = cd.TapConfig.Channels.Count;
  const uint32_t taps = cd.TapConfig.Taps.Count;
  uint64_t w = uint64_t{cd.WidthPreValid} + cd.Width + cd.WidthPostValid;
  uint64_t h = uint64_t{cd.HeightPreValid} + cd.Height + cd.HeightPostValid;
  if (taps == 2) w = RoundUp(w, 2);
  if (ch == 2) {
    w *= 2;
    h /= 2;
  }
  if (!PackedGroupOf(cd.BitDepth, ch * taps, &s->group)) return false;
  const bool colour = cd.BitDepth >= 24;
  if (colour) w *= 3;
  const PackedGroup& g = s->group;
  s->lines = h;
  s->samples = w;
  s->inLine =
      uint64_t{g.len} * (w / g.count) + RoundUp((uint64_t{g.bits} * (w % g.count) + 7) / 8, 8);
  // Colour rows are padded to 8 bytes, the row length the reordering expects of
  // three-sample colour rows.
  s->outLine = colour ? RoundUp(w * 2, 8) : w * 2;
  return true;
}

// One group of packed samples into out; n samples (at most g.count).
inline void DecodeGroup(const uint8_t* in, uint16_t* out, uint32_t n, const PackedGroup& g) {
  const uint32_t mask = (1u << g.bits) - 1u;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t bit = k * g.bits;
    const uint32_t word = uint32_t{in[bit >> 3]} | uint32_t{in[(bit >> 3) + 1]} << 8;
    out[k] = static_cast<uint16_t>((word >> (bit & 7)) & mask);
  }
}

// 12-bit samples stand in pairs of three bytes; the common case of cameras at
// full rate, so it gets a loop the compiler can vectorise.
inline void Decode12Pairs(const uint8_t* __restrict in, uint16_t* __restrict out, uint64_t pairs) {
  for (uint64_t j = 0; j < pairs; ++j) {
    const uint32_t b0 = in[3 * j], b1 = in[3 * j + 1], b2 = in[3 * j + 2];
    out[2 * j] = static_cast<uint16_t>(b0 | (b1 & 0x0Fu) << 8);
    out[2 * j + 1] = static_cast<uint16_t>(b1 >> 4 | b2 << 4);
  }
}

// A run of destination pixels whose samples lie a fixed distance apart in the
// raw row (one tap's segment): dst[k] = sample src + k * step.
struct ColumnRun {
  uint64_t dst;
  uint64_t src;
  int64_t step;
  uint64_t count;
};

// Splits the column map of a row into runs of equal step.
std::vector<ColumnRun> RunsOf(const std::vector<uint64_t>& column) {
  std::vector<ColumnRun> runs;
  for (uint64_t k = 0; k < column.size();) {
    ColumnRun r{k, column[k], 0, 1};
    if (k + 1 < column.size()) {
      r.step = static_cast<int64_t>(column[k + 1] - column[k]);
      while (k + r.count < column.size() &&
             static_cast<int64_t>(column[k + r.count] - column[k + r.count - 1]) == r.step)
        ++r.count;
    }
    runs.push_back(r);
    k += r.count;
  }
  return runs;
}

// An AVX2 copy beside the baseline one, chosen at load time (the baseline only in
// clang builds, such as the fuzzing build).
#define TV_DECODE_CLONES TV_TARGET_CLONES_TEMPLATE("avx2", "default")

// Samples of one parity from 12-bit pairs (three bytes per pair), every Step-th
// pair: the first sample of a pair is its first byte and the low half of the
// second, the other the high half of the second and the third byte. Branch-free
// shift and mask over whole runs, so the compiler vectorises it.
template <int Step>
TV_DECODE_CLONES void Decode12Even(const uint8_t* __restrict in, uint16_t* __restrict out,
                                   uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) {
    const int64_t j = 3 * Step * static_cast<int64_t>(k);
    out[k] = static_cast<uint16_t>(in[j] | (in[j + 1] & 0x0Fu) << 8);
  }
}
template <int Step>
TV_DECODE_CLONES void Decode12Odd(const uint8_t* __restrict in, uint16_t* __restrict out,
                                  uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) {
    const int64_t j = 3 * Step * static_cast<int64_t>(k);
    out[k] = static_cast<uint16_t>(in[j + 1] >> 4 | in[j + 2] << 4);
  }
}

// A 16-bit sample as an 8-bit image takes it: shifted up to 16 bits (bits pushed
// out are lost) and rounded to 8, as the image library's shift and reduction do.
// scale: 1 << shift. Written as a product by a number the compiler does not see
// as a power of two, and (s >> 8) + bit 7 (which is (s + 128) >> 8 without the
// carry out of 16 bits), so that loops of it vectorise in 16-bit lanes; a shift
// by a variable count widened them to 32 bits.
inline uint8_t To8Scaled(uint16_t v, uint16_t scale) {
  const auto s = static_cast<uint16_t>(v * scale);
  const auto r = static_cast<uint16_t>((s >> 8) + ((s >> 7) & 1u));
  return static_cast<uint8_t>(r > 255u ? 255u : r);
}
inline uint8_t To8(uint16_t v, unsigned shift) {
  return To8Scaled(v, static_cast<uint16_t>(1u << shift));
}

// A row of 16-bit samples to 8 bits.
TV_DECODE_CLONES void ReduceTo8(const uint16_t* __restrict in, uint8_t* __restrict out, uint64_t n,
                                uint16_t scale) {
  for (uint64_t k = 0; k < n; ++k) out[k] = To8Scaled(in[k], scale);
}

// Three of four 16-bit samples a pixel to 8 bits: the copy of three of four samples
// and ReduceTo8 in one pass. order: the input sample of each output sample.
void ReduceFourToThree(const uint16_t* __restrict in, uint8_t* __restrict out, uint64_t pixels,
                       unsigned shift, const uint32_t* order, uint64_t from) {
  for (uint64_t k = from; k < pixels; ++k)
    for (uint32_t c = 0; c < 3; ++c) out[3 * k + c] = To8(in[4 * k + order[c]], shift);
}

// Sixteen 16-bit samples shifted up by count (the bits pushed out are lost, as To8
// loses them) and rounded to 8 bits as (v >> 8) + bit 7, which is (v + 128) >> 8
// without the carry out of 16 bits; 256 is left to the saturating pack.
[[gnu::target("avx2")]] inline __m256i To8Words(const uint16_t* p, __m128i count) {
  const __m256i v =
      _mm256_sll_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), count);
  return _mm256_add_epi16(_mm256_srli_epi16(v, 8),
                          _mm256_and_si256(_mm256_srli_epi16(v, 7), _mm256_set1_epi16(1)));
}

// Eight pixels a step: their samples to 8 bits, the saturating pack clipping 256
// to 255, then the pixels put in order and three of each four bytes kept.
[[gnu::target("avx2")]] void ReduceFourToThreeAvx2(const uint16_t* __restrict in,
                                                   uint8_t* __restrict out, uint64_t pixels,
                                                   unsigned shift, const uint32_t* order) {
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  alignas(16) int8_t pick[16];
  for (int i = 0; i < 16; ++i)
    pick[i] = i < 12 ? static_cast<int8_t>(4 * (i / 3) + order[i % 3]) : -1;
  const __m256i keep =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pick)));

  uint64_t k = 0;
  for (; k + 8 <= pixels; k += 8) {
    // Pixels 0-1 and 4-5 in the low lane of the pack, 2-3 and 6-7 in the high one.
    const __m256i packed =
        _mm256_packus_epi16(To8Words(in + 4 * k, count), To8Words(in + 4 * k + 16, count));
    const __m256i bytes =
        _mm256_shuffle_epi8(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)), keep);
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * k),
                     _mm_or_si128(lo, _mm_slli_si128(hi, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * k + 16), _mm_srli_si128(hi, 4));
  }
  ReduceFourToThree(in, out, pixels, shift, order, k);
}

// A 12-bit sample as output sample D: as it is, or to 8 bits.
inline uint16_t Out12(uint32_t v, uint16_t*) {
  return static_cast<uint16_t>(v);
}
inline uint8_t Out12(uint32_t v, uint8_t*) {
  return To8(static_cast<uint16_t>(v), 4);
}

// Both samples of each pair at once, the first to `first` and the second to
// `second`: two taps side by side in one packed row (two segments), read once.
template <typename D>
void Decode12Split(const uint8_t* __restrict in, D* __restrict first, D* __restrict second,
                   uint64_t pairs, uint64_t from) {
  for (uint64_t j = from; j < pairs; ++j) {
    const uint32_t b0 = in[3 * j], b1 = in[3 * j + 1], b2 = in[3 * j + 2];
    first[j] = Out12(b0 | (b1 & 0x0Fu) << 8, first);
    second[j] = Out12(b1 >> 4 | b2 << 4, second);
  }
}

// Eight pairs: each 128-bit half loads four pairs (12 of its 16 bytes, so 4 bytes
// past the eight pairs are read), a byte shuffle makes 16-bit words of bytes 0-1
// and 1-2 of each pair, a mask keeps the first sample and a shift the second. Per
// half: four first samples, then four second ones.
[[gnu::target("avx2")]] inline __m256i Decode12EightPairs(const uint8_t* p) {
  const __m256i words = _mm256_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 1, 2, 4, 5, 7, 8, 10, 11,  //
                                         0, 1, 3, 4, 6, 7, 9, 10, 1, 2, 4, 5, 7, 8, 10, 11);
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const __m256i w = _mm256_shuffle_epi8(v, words);
  return _mm256_blend_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(w, 4),
                            0xF0);
}

// Sixteen pairs a step, each tap's sixteen samples stored at once: the loop is
// bound by its stores. The loads read 4 bytes past the pairs of a step, so the
// last two pairs are left to the plain loop.
[[gnu::target("avx2")]] void Decode12SplitAvx2(const uint8_t* __restrict in,
                                               uint16_t* __restrict first,
                                               uint16_t* __restrict second, uint64_t pairs) {
  uint64_t j = 0;
  for (; j + 18 <= pairs; j += 16) {
    const __m256i a = Decode12EightPairs(in + 3 * j);
    const __m256i b = Decode12EightPairs(in + 3 * j + 24);
    // The quarters of a and b hold first samples 0-3, 8-11, 4-7, 12-15 (low
    // halves) and the same second samples (high halves): put in order.
    const __m256i f =
        _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i s =
        _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + j), f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + j), s);
  }
  Decode12Split(in, first, second, pairs, j);
}

// The same to 8 bits: (v + 8) >> 4 is the 12-bit sample shifted to 16 bits and
// rounded to 8 (To8), and the saturating pack clips 256 to 255 as it does.
[[gnu::target("avx2")]] void Decode12SplitAvx2(const uint8_t* __restrict in,
                                               uint8_t* __restrict first,
                                               uint8_t* __restrict second, uint64_t pairs) {
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  uint64_t j = 0;
  for (; j + 18 <= pairs; j += 16) {
    const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(Decode12EightPairs(in + 3 * j), eight), 4);
    const __m256i b =
        _mm256_srli_epi16(_mm256_add_epi16(Decode12EightPairs(in + 3 * j + 24), eight), 4);
    // Bytes by fours: first 0-3, second 0-3, first 8-11, second 8-11, then the
    // same for 4-7 and 12-15; first samples to the low half, second to the high.
    const __m256i r = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first + j), _mm256_castsi256_si128(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + j), _mm256_extracti128_si256(r, 1));
  }
  Decode12Split(in, first, second, pairs, j);
}

const bool g_hasAvx2 = __builtin_cpu_supports("avx2");

void ReduceFourToThree(const uint16_t* in, uint8_t* out, uint64_t pixels, unsigned shift,
                       const uint32_t* order) {
  if (g_hasAvx2)
    ReduceFourToThreeAvx2(in, out, pixels, shift, order);
  else
    ReduceFourToThree(in, out, pixels, shift, order, 0);
}

inline uint16_t Sample12(const uint8_t* row, uint64_t i) {
  const uint8_t* p = row + 3 * (i >> 1);
  return static_cast<uint16_t>((i & 1) ? (p[1] >> 4 | p[2] << 4) : (p[0] | (p[1] & 0x0Fu) << 8));
}

template <int Step>
void Decode12Run(const uint8_t* row, uint64_t first, uint16_t* out, uint64_t n) {
  const uint8_t* in = row + 3 * (first >> 1);
  if (first & 1)
    Decode12Odd<Step>(in, out, n);
  else
    Decode12Even<Step>(in, out, n);
}

// Two ascending taps of the same pairs (two segments of one row) in one pass;
// false when the runs are laid out otherwise.
template <typename D>
bool Decode12SplitRuns(const uint8_t* row, uint64_t base, const std::vector<ColumnRun>& runs,
                       D* out) {
  if (runs.size() != 2 || runs[0].step != 2 || runs[1].step != 2 || runs[0].count != runs[1].count)
    return false;
  const bool evenFirst = ((base + runs[0].src) & 1) == 0;
  const ColumnRun& even = evenFirst ? runs[0] : runs[1];
  const ColumnRun& odd = evenFirst ? runs[1] : runs[0];
  if (((base + even.src) & 1) != 0 || odd.src != even.src + 1) return false;
  const uint8_t* in = row + 3 * ((base + even.src) >> 1);
  if (g_hasAvx2)
    Decode12SplitAvx2(in, out + even.dst, out + odd.dst, even.count);
  else
    Decode12Split(in, out + even.dst, out + odd.dst, even.count, 0);
  return true;
}

// One destination row of grey 12-bit samples straight from the packed raw row,
// without decoding the row first. base: the sample index of the row's first
// column (its channel's offset).
void Decode12Runs(const uint8_t* row, uint64_t base, const std::vector<ColumnRun>& runs,
                  uint16_t* out) {
  if (Decode12SplitRuns(row, base, runs, out)) return;
  for (const ColumnRun& r : runs) {
    const uint64_t first = base + r.src;
    uint16_t* o = out + r.dst;
    switch (r.step) {
      case 2:
        Decode12Run<1>(row, first, o, r.count);
        break;
      case -2:
        Decode12Run<-1>(row, first, o, r.count);
        break;
      case 4:
        Decode12Run<2>(row, first, o, r.count);
        break;
      case -4:
        Decode12Run<-2>(row, first, o, r.count);
        break;
      default:
        for (uint64_t k = 0; k < r.count; ++k)
          o[k] = Sample12(row, first + static_cast<uint64_t>(static_cast<int64_t>(k) * r.step));
    }
  }
}

// One packed line into s.outLine bytes of 16-bit samples.
void DecodeLine(const DecodeShape& s, const uint8_t* lin, uint16_t* lout) {
  const PackedGroup& g = s.group;
  const uint64_t fullGroups = s.samples / g.count;
  const uint32_t rest = static_cast<uint32_t>(s.samples % g.count);
  if (g.bits == 12 && g.count % 2 == 0) {
    // Whole groups of an even count are whole pairs, back to back.
    Decode12Pairs(lin, lout, fullGroups * g.count / 2);
  } else {
    for (uint64_t gi = 0; gi < fullGroups; ++gi)
      DecodeGroup(lin + gi * g.len, lout + gi * g.count, g.count, g);
  }
  if (rest != 0) {
    // The last group is partial: only its tail bytes belong to the frame.
    uint8_t group[32] = {};
    const uint64_t offset = fullGroups * g.len;
    std::memcpy(group, lin + offset, std::min<uint64_t>(g.len, s.inLine - offset));
    DecodeGroup(group, lout + fullGroups * g.count, rest, g);
  }
  if (s.outLine > s.samples * 2) std::memset(lout + s.samples, 0, s.outLine - s.samples * 2);
}

// Tap and channel geometry of an Output code; 0 for codes that have none.
uint32_t TapsInterleaved(uint32_t output, uint32_t taps) {
  switch (output) {
    case 0:
      return 1;
    case 1:
      return std::min(taps, 2u);
    case 2:
      return taps;
    default:
      return 0;
  }
}

// Raw row I of a frame in memory.
template <typename S>
struct PlainRows {
  using Sample = S;
  const S* src;
  uint64_t lineSamples;
  static constexpr bool kScratch = false;
  const S* operator()(uint64_t I, S*) const { return src + I * lineSamples; }
};

// Raw row I of a bit-packed frame, decoded into the thread's scratch line when a
// destination row needs it: one pass over the frame, and no frame-sized buffer.
struct PackedRows {
  using Sample = uint16_t;
  const uint8_t* src;
  DecodeShape shape;
  static constexpr bool kScratch = true;
  const uint16_t* operator()(uint64_t I, uint16_t* scratch) const {
    DecodeLine(shape, src + I * shape.inLine, scratch);
    return scratch;
  }
};

// D: the output sample, S or (for frames of 16-bit samples, three samples a colour
// pixel) 8 bits, each row made at 16 bits in a line of the thread and reduced from
// there, or reduced straight from the raw row where that is the image's row.
template <typename Rows, typename D>
void UnpackRawT(const NUVGRB_RawPixelInfo* pPixelInfo, const Rows& rows, D* dst, uint64_t dstStride,
                NUVGRB_UnpackFlags flags, int64_t firstRow = 0, int64_t rowCount = -1,
                bool redFirst = false) {
  using S = typename Rows::Sample;
  constexpr bool kTo8 = !std::is_same_v<S, D>;
  static_assert(!kTo8 || (sizeof(S) == 2 && sizeof(D) == 1));
  LOG_FUNCTION_NAMED("noexp_NUVGRB_UnpackRaw");
  const NUVGRB_RawPixelInfo& info = *pPixelInfo;
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  const NUVGRB_TapConfig& tc = cd.TapConfig;
  RawGeometry g;
  if (!ComputeRawGeometry(info, sizeof(S), &g)) return;
  if (g.T == 3 && cd.Packed == 0)
    flags &= static_cast<NUVGRB_UnpackFlags>(~NUVGRB_UNPACK_FOUR_CHANNELS);
  // Four samples concern colour pixels only: a grey pixel is one sample whatever
  // the flags.
  const bool four = g.colour && (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  const bool bottomUp = (flags & NUVGRB_UNPACK_BOTTOM_UP) != 0;
  const uint32_t sppIn = g.colour ? (cd.Packed ? 3 : 4) : 1;
  const uint32_t sppOut = g.colour ? (four ? 4 : 3) : 1;
  // Output sample c of a colour pixel is input sample order[c]: the swap to red
  // first is made while the samples are moved, not in a pass of its own.
  redFirst = redFirst && g.colour;
  const uint32_t order[4] = {redFirst ? 2u : 0u, 1u, redFirst ? 0u : 2u, 3u};
  const uint64_t width = cd.Width;
  const int64_t height = cd.Height;
  const uint64_t lineSamples = g.lineBytes / sizeof(S);
  const uint32_t channelBits = g.colour ? cd.BitDepth / 3 : cd.BitDepth;
  if (kTo8 && (channelBits > 16 || four)) return;
  const unsigned shift = kTo8 ? 16 - channelBits : 0;
  const auto scale = static_cast<uint16_t>(1u << shift);
  const uint64_t dstSamples = dstStride / sizeof(D);
  const uint64_t pixels = std::min<uint64_t>(width, dstStride / (sppOut * sizeof(D)));
  bool reversed = false;
  for (uint32_t t = 0; t < g.T; ++t) reversed |= tc.Taps.Direction[t] != 0;
  // A 3-tap frame always takes the per-pixel path: its clocks carry a spare
  // sample when not packed, and a grey row has no room for four samples.
  const bool simple = g.o == 1 && g.Ch == 1 && !reversed && g.T != 3;

  // Column part of every source position, the same for all rows.
  std::vector<uint64_t> column;
  if (!simple) {
    column.resize(pixels);
    for (uint64_t k = 0; k < pixels; ++k) {
      const uint64_t x = k + cd.WidthPreValid;
      uint64_t E = (x % g.segW) / g.d;
      uint64_t tap = (x / g.segW) * g.d + x % g.d;
      if (tc.Taps.Direction[tap] == 1) {
        tap = g.d * (tap / g.d + 1) - tap % g.d - 1;
        E = g.posPerSeg - E - 1;
      }
      column[k] = (tap + E * g.Ch * g.P) * sppIn;
    }
  }

  // Grey frames of 12-bit pairs are taken from the packed rows run by run (one
  // tap's segment each), without decoding whole rows first.
  std::vector<ColumnRun> runs;
  bool pairs12 = false;
  if constexpr (Rows::kScratch) {
    const PackedGroup& pg = rows.shape.group;
    pairs12 = !simple && sppIn == 1 && sppOut == 1 && pg.bits == 12 && pg.count % 2 == 0;
    if (pairs12) runs = RunsOf(column);
  }

  // Small frames stay on the calling thread (the row loop's threshold); each thread
  // keeps its decoded line from call to call.
  const auto rowBytes = static_cast<int64_t>(pixels * sppOut * sizeof(S));
  if (rowCount < 0) rowCount = height - firstRow;
  tv::imaging::ForEachRowBlock(rowCount, rowBytes, [&](int64_t begin, int64_t end, int) {
    thread_local std::vector<S> line;
    if (Rows::kScratch && !pairs12 && line.size() < lineSamples + 4) line.resize(lineSamples + 4);
    S* scratch = line.data();
    thread_local std::vector<S> wideLine;
    if (kTo8 && wideLine.size() < pixels * sppOut) wideLine.resize(pixels * sppOut);
    // Output row k into out; for an 8-bit output, true when the row went
    // straight into d instead.
    const auto makeRow = [&](int64_t k, S* out, D* d) -> bool {
      // Output row firstRow + k is image row i (counted from the top).
      const int64_t i = bottomUp ? height - 1 - (firstRow + k) : firstRow + k;
      const uint64_t y = static_cast<uint64_t>(i) + cd.HeightPreValid;
      if (simple) {
        const S* in = rows(y, scratch) + uint64_t{cd.WidthPreValid} * sppIn;
        if constexpr (kTo8) {
          if (sppIn == sppOut && !redFirst) {
            ReduceTo8(in, d, pixels * sppOut, scale);
            return true;
          }
          if (sppIn == 4 && sppOut == 3) {
            ReduceFourToThree(in, d, pixels, shift, order);
            return true;
          }
        }
        if (sppIn == sppOut && !redFirst) {
          std::memcpy(out, in, pixels * sppOut * sizeof(S));
        } else if (sppIn == 4 && sppOut == 3 && (sizeof(S) == 1 || !redFirst)) {
          // The image library's copy of three of four samples is vectorised.
          const IppiSize one{static_cast<int>(pixels), 1};
          const int inStep = static_cast<int>(pixels * 4 * sizeof(S));
          const int outStep = static_cast<int>(pixels * 3 * sizeof(S));
          if constexpr (sizeof(S) == 1) {
            const int swapped[3] = {int(order[0]), int(order[1]), int(order[2])};
            ippiSwapChannels_8u_C4C3R(in, inStep, out, outStep, one, swapped);
          } else {
            ippiCopy_16u_AC4C3R(in, inStep, out, outStep, one);
          }
        } else if (redFirst) {
          const uint32_t n = std::min(sppIn, sppOut);
          for (uint64_t k = 0; k < pixels; ++k)
            for (uint32_t c = 0; c < n; ++c) out[sppOut * k + c] = in[sppIn * k + order[c]];
        } else {
          for (uint64_t k = 0; k < pixels; ++k)
            for (uint32_t c = 0; c < 3; ++c) out[4 * k + c] = in[3 * k + c];
        }
        return false;
      }
      uint64_t I = (y % g.segH) / g.c;
      uint64_t chan = (y / g.segH) * g.c + y % g.c;
      if (tc.Channels.Direction[chan] == 1) {
        I = g.rowsPerSeg - I - 1;
        chan = g.c * (chan / g.c + 1) - chan % g.c - 1;
      }
      if constexpr (Rows::kScratch) {
        if (pairs12) {
          const uint8_t* row = rows.src + I * rows.shape.inLine;
          if constexpr (kTo8)
            if (Decode12SplitRuns(row, chan * g.P, runs, d)) return true;
          Decode12Runs(row, chan * g.P, runs, out);
          return false;
        }
      }
      const S* in = rows(I, scratch) + chan * g.P * sppIn;
      const uint64_t* col = column.data();
      if (sppOut == 1) {
        for (uint64_t k = 0; k < pixels; ++k) out[k] = in[col[k]];
      } else if (sppIn == 3 && sppOut == 4) {
        for (uint64_t k = 0; k < pixels; ++k) {
          for (uint32_t c = 0; c < 3; ++c) out[4 * k + c] = in[col[k] + order[c]];
          out[4 * k + 3] = 0;
        }
      } else {
        const uint32_t n = std::min(sppIn, sppOut);
        for (uint64_t k = 0; k < pixels; ++k)
          for (uint32_t c = 0; c < n; ++c) out[sppOut * k + c] = in[col[k] + order[c]];
      }
      return false;
    };
    // Bottom-up rows are made last row first, so the frame is read forwards (the
    // prefetcher follows ascending rows only; descending ones took twice as long).
    for (int64_t n = begin; n < end; ++n) {
      const int64_t k = bottomUp ? begin + end - 1 - n : n;
      D* d = dst + static_cast<uint64_t>(k) * dstSamples;
      if constexpr (kTo8) {
        if (!makeRow(k, wideLine.data(), d)) ReduceTo8(wideLine.data(), d, pixels * sppOut, scale);
      } else {
        makeRow(k, d, d);
      }
    }
  });
}

}  // namespace

bool ComputeRawGeometry(const NUVGRB_RawPixelInfo& info, uint32_t sampleBytes, RawGeometry* g) {
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  const NUVGRB_TapConfig& tc = cd.TapConfig;
  // Counts and codes first: everything below divides by them.
  if (tc.Taps.Count < 1 || tc.Taps.Count > 4 || tc.Channels.Count < 1 || tc.Channels.Count > 2)
    return false;
  if (tc.Taps.Output > 2 || tc.Channels.Output > 1) return false;
  if (cd.BitDepth < 1 || (cd.BitDepth > 16 && cd.BitDepth < 24) || cd.BitDepth > 48) return false;
  if (cd.Width == 0 || cd.Height == 0) return false;
  RawGeometry r;
  r.W = uint64_t{cd.WidthPreValid} + cd.Width + cd.WidthPostValid;
  r.H = uint64_t{cd.HeightPreValid} + cd.Height + cd.HeightPostValid;
  if (r.W > kMaxSide || r.H > kMaxSide) return false;
  r.Ch = tc.Channels.Count;
  r.T = tc.Taps.Count;
  r.colour = cd.BitDepth >= 24;
  // Two taps carry an even number of pixels per line; the row is padded so.
  const uint64_t w = r.T == 2 ? RoundUp(r.W, 2) : r.W;
  r.P = (r.T == 3 && cd.Packed == 0) ? 4 : r.T;
  r.d = TapsInterleaved(tc.Taps.Output, r.T);
  r.o = r.T / r.d;
  r.segW = w / r.o;
  r.posPerSeg = w / (uint64_t{r.d} * r.o);
  r.c = tc.Channels.Output == 0 ? 1 : r.Ch;
  r.chSegs = r.Ch / r.c;
  r.segH = r.H / r.chSegs;
  r.rowsPerSeg = r.H / (uint64_t{r.c} * r.chSegs);
  r.rows = r.H / r.Ch;
  uint64_t line = uint64_t{r.Ch} * w * sampleBytes;
  if (r.T == 3 && cd.Packed == 0) line = line / 3 * 4;
  if (r.colour) line = cd.Packed ? RoundUp(line * 3, 8) : line * 4;
  r.lineBytes = line;
  if (r.o == 0 || r.segW == 0 || r.posPerSeg == 0 || r.segH == 0 || r.rowsPerSeg == 0) return false;
  // Every valid pixel must fall in a segment and every valid line in a band, and
  // the farthest sample read must lie inside its raw row.
  if (uint64_t{cd.WidthPreValid} + cd.Width > r.o * r.segW) return false;
  if (uint64_t{cd.HeightPreValid} + cd.Height > r.chSegs * r.segH) return false;
  if ((r.segW - 1) / r.d >= r.posPerSeg || (r.segH - 1) / r.c >= r.rowsPerSeg) return false;
  const uint64_t sppIn = r.colour ? (cd.Packed ? 3 : 4) : 1;
  const uint64_t farthest = (r.T - 1) + ((r.Ch - 1) + (r.posPerSeg - 1) * r.Ch) * r.P;
  if ((farthest + 1) * sppIn * sampleBytes > r.lineBytes) return false;
  if ((uint64_t{cd.WidthPreValid} + cd.Width) * sppIn * sampleBytes > r.lineBytes) return false;
  *g = r;
  return true;
}

bool IsDecodeNeeded(const NUVGRB_RawPixelInfo& info) {
  const uint32_t bd = info.cameraData.BitDepth;
  return info.cameraData.Packed != 0 && (bd == 10 || bd == 12 || bd == 30 || bd == 36);
}

uint64_t DecodedFrameBytes(const NUVGRB_RawPixelInfo& info) {
  DecodeShape s;
  if (!IsDecodeNeeded(info) || !DecodeShapeOf(info, &s)) return 0;
  return s.lines * s.outLine;
}

uint64_t RawFrameBytes(const NUVGRB_RawPixelInfo& info) {
  if (IsDecodeNeeded(info)) {
    DecodeShape s;
    return DecodeShapeOf(info, &s) ? s.lines * s.inLine : 0;
  }
  const uint32_t bd = info.cameraData.BitDepth;
  const uint32_t sampleBytes = (bd <= 8 || bd == 24) ? 1 : 2;
  RawGeometry g;
  return ComputeRawGeometry(info, sampleBytes, &g) ? g.rows * g.lineBytes : 0;
}

bool IsCameraDataValid(const NUVGRB_RawPixelInfo& info) {
  RawGeometry g;
  const uint32_t bd = info.cameraData.BitDepth;
  if (!ComputeRawGeometry(info, (bd <= 8 || bd == 24) ? 1 : 2, &g)) return false;
  // A packed frame whose group the decoder does not know would leave the decoded
  // frame unwritten.
  DecodeShape s;
  return !IsDecodeNeeded(info) || DecodeShapeOf(info, &s);
}

void noexp_NUVGRB_Decode(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, void* out) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_Decode");
  DecodeShape s;
  if (!DecodeShapeOf(*pPixelInfo, &s)) return;
  const auto* in = static_cast<const uint8_t*>(raw);
  auto* dst = static_cast<uint8_t*>(out);
  const int64_t lines = static_cast<int64_t>(s.lines);
  // Lines are independent; large frames spread them over threads like the reordering.
  tv::imaging::ForEachRow(lines, static_cast<int64_t>(s.outLine), [&](int64_t line) {
    DecodeLine(s, in + line * s.inLine, reinterpret_cast<uint16_t*>(dst + line * s.outLine));
  });
}

void noexp_NUVGRB_UnpackRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const uint8_t* src, uint8_t* dst,
                            uint64_t dstStride, NUVGRB_UnpackFlags flags) {
  UnpackRawRows(pPixelInfo, src, dst, dstStride, flags, 0, pPixelInfo->cameraData.Height);
}

void UnpackRawRows(const NUVGRB_RawPixelInfo* pPixelInfo, const uint8_t* src, uint8_t* dst,
                   uint64_t dstStride, NUVGRB_UnpackFlags flags, uint32_t firstRow,
                   uint32_t rowCount, bool redFirst) {
  RawGeometry g;
  if (!ComputeRawGeometry(*pPixelInfo, 1, &g)) return;
  UnpackRawT(pPixelInfo, PlainRows<uint8_t>{src, g.lineBytes}, dst, dstStride, flags,
             int64_t{firstRow}, int64_t{rowCount}, redFirst);
}

void UnpackWideRows(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, uint16_t* dst,
                    uint64_t dstStride, uint32_t firstRow, uint32_t rowCount, bool redFirst) {
  if (IsDecodeNeeded(*pPixelInfo)) {
    PackedRows rows{static_cast<const uint8_t*>(raw), {}};
    if (!DecodeShapeOf(*pPixelInfo, &rows.shape)) return;
    UnpackRawT(pPixelInfo, rows, dst, dstStride, 0, int64_t{firstRow}, int64_t{rowCount}, redFirst);
    return;
  }
  RawGeometry g;
  if (!ComputeRawGeometry(*pPixelInfo, 2, &g)) return;
  UnpackRawT(pPixelInfo, PlainRows<uint16_t>{static_cast<const uint16_t*>(raw), g.lineBytes / 2},
             dst, dstStride, 0, int64_t{firstRow}, int64_t{rowCount}, redFirst);
}

void UnpackPackedRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const void* packed, uint16_t* dst,
                     uint64_t dstStride, NUVGRB_UnpackFlags flags) {
  PackedRows rows{static_cast<const uint8_t*>(packed), {}};
  if (!DecodeShapeOf(*pPixelInfo, &rows.shape)) return;
  UnpackRawT(pPixelInfo, rows, dst, dstStride, flags);
}

void UnpackWideRowsTo8(const NUVGRB_RawPixelInfo* pPixelInfo, const void* raw, uint8_t* dst,
                       uint64_t dstStride, NUVGRB_UnpackFlags flags, uint32_t firstRow,
                       uint32_t rowCount, bool redFirst) {
  if (IsDecodeNeeded(*pPixelInfo)) {
    PackedRows rows{static_cast<const uint8_t*>(raw), {}};
    if (!DecodeShapeOf(*pPixelInfo, &rows.shape)) return;
    UnpackRawT(pPixelInfo, rows, dst, dstStride, flags, int64_t{firstRow}, int64_t{rowCount},
               redFirst);
    return;
  }
  RawGeometry g;
  if (!ComputeRawGeometry(*pPixelInfo, 2, &g)) return;
  UnpackRawT(pPixelInfo, PlainRows<uint16_t>{static_cast<const uint16_t*>(raw), g.lineBytes / 2},
             dst, dstStride, flags, int64_t{firstRow}, int64_t{rowCount}, redFirst);
}

void noexp_NUVGRB_UnpackRaw(const NUVGRB_RawPixelInfo* pPixelInfo, const uint16_t* src,
                            uint16_t* dst, uint64_t dstStride, NUVGRB_UnpackFlags flags) {
  RawGeometry g;
  if (!ComputeRawGeometry(*pPixelInfo, 2, &g)) return;
  UnpackRawT(pPixelInfo, PlainRows<uint16_t>{src, g.lineBytes / 2}, dst, dstStride, flags);
}
