/*
 * Holds the inner loops that draw, rearrange and pack one row of samples for the pixel code. The
 * exported functions at the end pick a route: for some jobs hand-written SSSE3 or AVX2 steps where
 * the processor has them, then a plain loop that finishes the rest. Each vector routine returns
 * how much it has done and the plain loop resumes there, so both must give the same bytes. Inputs
 * and outputs must not overlap, because the plain loops are declared with __restrict.
 */
#include "row_kernels.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "win32/target_clones.h"

namespace tv::cardsim::kernels {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the groups are stored as little-endian words");

#define TV_ROW_CLONES TV_TARGET_CLONES_TEMPLATE("avx2", "default")

// One group is built in 64-bit words whose shifts are all constants: no carried
// accumulator, no branch per sample.
template <uint32_t Bits, uint32_t Count, uint32_t Len>
TV_ROW_CLONES void PackT(const uint16_t* __restrict in, uint64_t groups, uint8_t* __restrict out) {
  // Guarantees that the last sample ends inside w, so the carry into word bit / 64 + 1 below stays
  // in bounds.
  static_assert(Bits * Count <= Len * 8 && Len <= 24);
  constexpr uint32_t kWords = (Len + 7) / 8;
  constexpr uint64_t kMask = (uint64_t{1} << Bits) - 1;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint16_t* s = in + g * Count;
    uint64_t w[kWords] = {};
#pragma GCC unroll 16
    for (uint32_t j = 0; j < Count; ++j) {
      const uint64_t v = s[j] & kMask;
      const uint32_t bit = j * Bits;
      w[bit / 64] |= v << (bit % 64);
      // A sample across a word boundary is split: sample 5 of 12 bits starts at bit 60, leaves 4
      // bits in word 0 and puts the other 8 in word 1. The test also keeps the shift from becoming
      // 64, which C++ leaves undefined.
      if (bit % 64 + Bits > 64) w[bit / 64 + 1] |= v >> (64 - bit % 64);
    }
    std::memcpy(out + g * Len, w, Len);
  }
}

// Groups of Count samples of Bits bits in one 64-bit word (10 x 6, 12 x 5), four
// groups a step. Each 128-bit half loads one group at its start (16 bytes, reading
// past it), a multiply-add makes the pairs (s0 | s1 << Bits, s2 | s3 << Bits, s4 |
// s5 << Bits; words past the group count zero) and two shifts place the pairs in
// the word. Answers the groups done; the loads read at most 16 bytes from the start
// of the step's last group, so the last groups are left to the plain loop.
template <uint32_t Bits, uint32_t Count>
[[gnu::target("avx2")]] inline __m256i WordOfGroup(__m256i v) {
  static_assert(Count <= 6 && Count * Bits <= 64);
  // Multiplying by 1 << Bits is the shift for the odd sample of a pair; at 12 bits the factor is
  // 4096, which fits a signed 16-bit word.
  constexpr int16_t kOdd = int16_t{1} << Bits;
  const __m256i mul =
      _mm256_setr_epi16(1, Count > 1 ? kOdd : 0, Count > 2 ? 1 : 0, Count > 3 ? kOdd : 0,
                        Count > 4 ? 1 : 0, Count > 5 ? kOdd : 0, 0, 0,  //
                        1, Count > 1 ? kOdd : 0, Count > 2 ? 1 : 0, Count > 3 ? kOdd : 0,
                        Count > 4 ? 1 : 0, Count > 5 ? kOdd : 0, 0, 0);
  // The mask comes first because the multiply-add treats its inputs as signed; masked samples
  // cannot be negative.
  const __m256i pairs =
      _mm256_madd_epi16(_mm256_and_si256(v, _mm256_set1_epi16((1 << Bits) - 1)), mul);
  // For 10 bits the pairs stand at bits 0, 32 and 64 of the half. The second moves down 12 to bit
  // 20, and low keeps the first pair's leftovers from mixing in; the third then goes to bit 40.
  const __m256i low = _mm256_set1_epi64x((int64_t{1} << 2 * Bits) - 1);
  const __m256i first =
      _mm256_or_si256(_mm256_and_si256(pairs, low),
                      _mm256_andnot_si256(low, _mm256_srli_epi64(pairs, 32 - 2 * Bits)));
  return _mm256_or_si256(first, _mm256_slli_epi64(_mm256_bsrli_epi128(pairs, 8), 4 * Bits));
}

[[gnu::target("avx2")]] inline __m256i LoadTwo(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

template <uint32_t Bits, uint32_t Count>
[[gnu::target("avx2")]] uint64_t PackWordsAvx2(const uint16_t* in, uint64_t groups, uint8_t* out) {
  constexpr uint64_t kGroupBytes = 2 * Count;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in);
  const uint64_t total = kGroupBytes * groups;
  uint64_t g = 0;
  // The step's last group starts at g + 3 and 16 bytes are read from there. With 12-byte groups,
  // four groups give 48 bytes but need 52, so at least five must be left for a step to run.
  for (; (g + 3) * kGroupBytes + 16 <= total; g += 4) {
    const uint8_t* p = bytes + g * kGroupBytes;
    const __m256i even = WordOfGroup<Bits, Count>(LoadTwo(p, p + 2 * kGroupBytes));
    const __m256i odd = WordOfGroup<Bits, Count>(LoadTwo(p + kGroupBytes, p + 3 * kGroupBytes));
    // even holds groups 0 and 2, odd 1 and 3, one per 128-bit half; taking the low words of each
    // half in turn restores the order 0, 1, 2, 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_unpacklo_epi64(even, odd));
  }
  return g;
}

// Read once at start-up; while it is false PackWords leaves all groups to PackT, with the same
// bytes.
const bool g_hasAvx2 = __builtin_cpu_supports("avx2");

template <uint32_t Bits, uint32_t Count>
void PackWords(const uint16_t* in, uint64_t groups, uint8_t* out) {
  const uint64_t done = g_hasAvx2 ? PackWordsAvx2<Bits, Count>(in, groups, out) : 0;
  PackT<Bits, Count, 8>(in + done * Count, groups - done, out + done * 8);
}

TV_ROW_CLONES void Store16T(const uint16_t* __restrict in, uint64_t n, uint16_t mask,
                            uint8_t* __restrict out) {
  for (uint64_t k = 0; k < n; ++k) {
    const uint16_t v = static_cast<uint16_t>(in[k] & mask);
    std::memcpy(out + 2 * k, &v, 2);
  }
}

const bool g_hasSsse3 = __builtin_cpu_supports("ssse3");

// Byte shuffles that interleave three 16-byte vectors (blue, green, red of 16
// pixels) into the three 16-byte blocks of their 48 bytes: mask [block][channel].
struct InterleaveMasks {
  alignas(16) uint8_t m[3][3][16];
  constexpr InterleaveMasks() : m{} {
    for (int block = 0; block < 3; ++block)
      for (int k = 0; k < 16; ++k)
        for (int c = 0; c < 3; ++c) {
          // Output byte 16 is the first of block 1: 16 % 3 is 1 and 16 / 3 is 5, so it takes green
          // of pixel 5. The value 0x80 makes the shuffle write zero, which lets the three results
          // be joined with OR.
          const int at = 16 * block + k;
          m[block][c][k] = static_cast<uint8_t>(at % 3 == c ? at / 3 : 0x80);
        }
  }
};
constexpr InterleaveMasks kInterleave;

// Sixteen colour pixels a step (8-bit samples, no shift): blue and red are ramps
// of bytes (their & 0xFF is the byte's wrap), green one value. Answers the pixels
// done.
[[gnu::target("ssse3")]] uint32_t ColourLineSsse3(uint32_t w, uint32_t y, uint32_t f,
                                                  uint8_t* out) {
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i green = _mm_set1_epi8(static_cast<char>(y + f));
  __m128i mask[3][3], greenPart[3];
  for (int b = 0; b < 3; ++b) {
    for (int c = 0; c < 3; ++c)
      mask[b][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[b][c]));
    // Green is the same for the whole line, so its shuffles are done once, ahead of the loop.
    greenPart[b] = _mm_shuffle_epi8(green, mask[b][1]);
  }
  uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    // The byte additions wrap at 256 exactly as & 0xFF does in ColourLineT.
    const __m128i blue = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(x + f)), iota);
    const __m128i red = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(x + y)), iota);
    for (int b = 0; b < 3; ++b) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(blue, mask[b][0]), greenPart[b]),
                                     _mm_shuffle_epi8(red, mask[b][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * uint64_t{x} + 16 * b), v);
    }
  }
  return x;
}

// Four triples a 16-byte store; the load reads 4 bytes past its 12, so the loop
// stops short of the end. Answers the triples done.
[[gnu::target("ssse3")]] uint64_t Pad4BytesSsse3(const uint8_t* in, uint64_t triples,
                                                 uint8_t* out) {
  const __m128i spread =
      _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  uint64_t t = 0;
  // Five triples are 15 bytes, too few for a 16-byte load; with six the step runs once and leaves
  // two triples to the plain loop.
  for (; 3 * t + 16 <= 3 * triples; t += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * t), _mm_shuffle_epi8(v, spread));
  }
  return t;
}

// from lets the loop take over where ColourLineSsse3 stopped. Samples go out as blue, green, red.
template <typename T>
TV_ROW_CLONES void ColourLineT(uint32_t from, uint32_t w, uint32_t y, uint32_t f, uint32_t shift,
                               T* __restrict out) {
  const T green = static_cast<T>(((y + f) & 0xFF) << shift);
  for (uint32_t x = from; x < w; ++x) {
    out[3 * x] = static_cast<T>(((x + f) & 0xFF) << shift);
    out[3 * x + 1] = green;
    out[3 * x + 2] = static_cast<T>(((x + y) & 0xFF) << shift);
  }
}

// Writes an even and an odd column per step, each parity with its own factor and offset, so the
// loop has no test for parity. An odd width leaves one even column for the line after it.
template <typename T>
TV_ROW_CLONES void BayerLineT(uint32_t w, uint32_t a0, uint32_t b0, uint32_t a1, uint32_t b1,
                              uint32_t shift, T* __restrict out) {
  for (uint32_t i = 0; i < w / 2; ++i) {
    const uint32_t x = 2 * i;
    out[x] = static_cast<T>(((a0 * x + b0) & 0xFF) << shift);
    out[x + 1] = static_cast<T>(((a1 * (x + 1) + b1) & 0xFF) << shift);
  }
  if (w & 1) out[w - 1] = static_cast<T>(((a0 * (w - 1) + b0) & 0xFF) << shift);
}

template <typename T>
TV_ROW_CLONES void Pad4BytesT(const T* __restrict in, uint64_t triples, uint8_t* __restrict out) {
  for (uint64_t t = 0; t < triples; ++t) {
    out[4 * t] = static_cast<uint8_t>(in[3 * t]);
    out[4 * t + 1] = static_cast<uint8_t>(in[3 * t + 1]);
    out[4 * t + 2] = static_cast<uint8_t>(in[3 * t + 2]);
    out[4 * t + 3] = 0;
  }
}

TV_ROW_CLONES void Pad4WordsT(const uint16_t* __restrict in, uint64_t triples, uint16_t mask,
                              uint8_t* __restrict out) {
  for (uint64_t t = 0; t < triples; ++t) {
    const uint16_t v[4] = {static_cast<uint16_t>(in[3 * t] & mask),
                           static_cast<uint16_t>(in[3 * t + 1] & mask),
                           static_cast<uint16_t>(in[3 * t + 2] & mask), 0};
    std::memcpy(out + 8 * t, v, 8);
  }
}

template <typename T>
TV_ROW_CLONES void Interleave2(const T* __restrict a, const T* __restrict b, uint64_t n,
                               T* __restrict out) {
  for (uint64_t i = 0; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

template <typename T>
TV_ROW_CLONES void Interleave3(const T* __restrict a, const T* __restrict b, const T* __restrict c,
                               uint64_t n, T* __restrict out) {
  for (uint64_t i = 0; i < n; ++i) {
    out[3 * i] = a[i];
    out[3 * i + 1] = b[i];
    out[3 * i + 2] = c[i];
  }
}

template <typename T>
TV_ROW_CLONES void Interleave4(const T* __restrict a, const T* __restrict b, const T* __restrict c,
                               const T* __restrict d, uint64_t n, T* __restrict out) {
  for (uint64_t i = 0; i < n; ++i) {
    out[4 * i] = a[i];
    out[4 * i + 1] = b[i];
    out[4 * i + 2] = c[i];
    out[4 * i + 3] = d[i];
  }
}

// Takes 2 to 4 sources; anything else would be read as 4, so callers must keep s in range, as
// RawLayout::FindSegments does.
template <typename T>
void InterleaveAs(const T* const* src, uint32_t s, uint64_t n, T* out) {
  switch (s) {
    case 2:
      Interleave2(src[0], src[1], n, out);
      break;
    case 3:
      Interleave3(src[0], src[1], src[2], n, out);
      break;
    default:
      Interleave4(src[0], src[1], src[2], src[3], n, out);
      break;
  }
}

// Reads from the far end while writing from the near one, so it cannot work in place.
template <typename T>
TV_ROW_CLONES void ReverseT(const T* __restrict in, uint64_t n, T* __restrict out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

}  // namespace

// Packs whole groups only and returns false, leaving out untouched, for a shape with no kernel;
// Format then packs sample by sample. The shape is one number for the switch, so 10 bits, 6
// samples and 8 bytes become 0xA0608.
bool PackGroups(const uint16_t* in, uint64_t groups, uint32_t bits, uint32_t count, uint32_t len,
                uint8_t* out) {
  const uint32_t shape = bits << 16 | count << 8 | len;
  switch (shape) {
    case 10u << 16 | 3u << 8 | 4u:
      PackT<10, 3, 4>(in, groups, out);
      return true;
    case 10u << 16 | 6u << 8 | 8u:
      PackWords<10, 6>(in, groups, out);
      return true;
    case 10u << 16 | 12u << 8 | 16u:
      PackT<10, 12, 16>(in, groups, out);
      return true;
    case 12u << 16 | 5u << 8 | 8u:
      PackWords<12, 5>(in, groups, out);
      return true;
    case 12u << 16 | 15u << 8 | 24u:
      PackT<12, 15, 24>(in, groups, out);
      return true;
    case 12u << 16 | 16u << 8 | 24u:
      PackT<12, 16, 24>(in, groups, out);
      return true;
    default:
      return false;
  }
}

void Store16(const uint16_t* in, uint64_t n, uint16_t mask, uint8_t* out) {
  Store16T(in, n, mask, out);
}

void ColourLine(uint32_t w, uint32_t y, uint32_t f, uint32_t shift, uint8_t* out) {
  // The vector step has neither shift nor 16-bit output, so other lines start at 0 in the plain
  // loop.
  const uint32_t done = g_hasSsse3 && shift == 0 ? ColourLineSsse3(w, y, f, out) : 0;
  ColourLineT(done, w, y, f, shift, out);
}

void ColourLine(uint32_t w, uint32_t y, uint32_t f, uint32_t shift, uint16_t* out) {
  ColourLineT(0, w, y, f, shift, out);
}

void BayerLine(uint32_t w, const uint32_t a[2], const uint32_t b[2], uint32_t shift, uint8_t* out) {
  BayerLineT(w, a[0], b[0], a[1], b[1], shift, out);
}

void BayerLine(uint32_t w, const uint32_t a[2], const uint32_t b[2], uint32_t shift,
               uint16_t* out) {
  BayerLineT(w, a[0], b[0], a[1], b[1], shift, out);
}

void Pad4(const uint8_t* in, uint64_t triples, uint8_t* out) {
  // Each finished triple has used 3 input bytes and made 4 output bytes, hence the two offsets
  // below.
  const uint64_t done = g_hasSsse3 ? Pad4BytesSsse3(in, triples, out) : 0;
  Pad4BytesT(in + 3 * done, triples - done, out + 4 * done);
}

void Pad4(const uint16_t* in, uint64_t triples, uint8_t* out) {
  Pad4BytesT(in, triples, out);
}

// Differs from the overload without a mask in what it stores: 16-bit words here, low bytes there.
void Pad4(const uint16_t* in, uint64_t triples, uint16_t mask, uint8_t* out) {
  Pad4WordsT(in, triples, mask, out);
}

void Interleave(const uint8_t* const* src, uint32_t s, uint64_t n, uint8_t* out) {
  InterleaveAs(src, s, n, out);
}

void Interleave(const uint16_t* const* src, uint32_t s, uint64_t n, uint16_t* out) {
  InterleaveAs(src, s, n, out);
}

void Reverse(const uint8_t* in, uint64_t n, uint8_t* out) {
  ReverseT(in, n, out);
}

void Reverse(const uint16_t* in, uint64_t n, uint16_t* out) {
  ReverseT(in, n, out);
}

}  // namespace tv::cardsim::kernels
