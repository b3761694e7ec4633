// The card model's inner row loops over whole rows: the test-pattern lines, packing
// samples into bit-stream groups, the 16-bit little-endian store, the zero fourth
// sample, and interleaving the segments of taps into clock order. Built at -O3 with
// an AVX2 copy beside the baseline one (chosen at load time), and SSSE3 byte
// shuffles where three-byte groups keep the compiler from vectorising, so that they
// run as vector code. Reentrant.
#pragma once

#include <cstdint>

namespace tv::cardsim::kernels {

// Packs `groups` whole groups of `count` samples (each masked to `bits` bits) into
// `len` bytes each: a little-endian bit stream, the bits after the last sample zero.
// False, writing nothing, for a group shape without a kernel.
bool PackGroups(const uint16_t* in, uint64_t groups, uint32_t bits, uint32_t count, uint32_t len,
                uint8_t* out);

// out[2k], out[2k + 1] = the low and high byte of in[k] & mask, for k < n.
void Store16(const uint16_t* in, uint64_t n, uint16_t mask, uint8_t* out);

// Test-pattern lines (see cardsim/camera.h), each sample cast to T after the shift:
// colour pixels x < w of line y, frame f: blue, green, red = (x + f), (y + f),
// (x + y), each & 0xFF, << shift; a Bayer line: out[x] = ((a[x & 1] * x + b[x & 1])
// & 0xFF) << shift.
void ColourLine(uint32_t w, uint32_t y, uint32_t f, uint32_t shift, uint8_t* out);
void ColourLine(uint32_t w, uint32_t y, uint32_t f, uint32_t shift, uint16_t* out);
void BayerLine(uint32_t w, const uint32_t a[2], const uint32_t b[2], uint32_t shift, uint8_t* out);
void BayerLine(uint32_t w, const uint32_t a[2], const uint32_t b[2], uint32_t shift, uint16_t* out);

// Whole triples of samples with a zero fourth: out[4t + j] = in[3t + j] (j < 3) and
// out[4t + 3] = 0 for t < triples, in bytes (the samples' low bytes) or in 16-bit
// little-endian words of in & mask. `out` overlaps no input.
void Pad4(const uint8_t* in, uint64_t triples, uint8_t* out);
void Pad4(const uint16_t* in, uint64_t triples, uint8_t* out);
void Pad4(const uint16_t* in, uint64_t triples, uint16_t mask, uint8_t* out);

// out[s * i + j] = src[j][i] for j < s, i < n; s is 2, 3 or 4. `out` overlaps no
// source.
void Interleave(const uint8_t* const* src, uint32_t s, uint64_t n, uint8_t* out);
void Interleave(const uint16_t* const* src, uint32_t s, uint64_t n, uint16_t* out);

// out[i] = in[n - 1 - i] for i < n; the two do not overlap.
void Reverse(const uint8_t* in, uint64_t n, uint8_t* out);
void Reverse(const uint16_t* in, uint64_t n, uint16_t* out);

}  // namespace tv::cardsim::kernels
