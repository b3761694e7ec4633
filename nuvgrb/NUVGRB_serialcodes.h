// The translations of the UART and CC front end: baud codes and rates, CC source
// codes and camera-control bits.
//
// Thread-safety: pure functions, reentrant.
#pragma once

#include <cstdint>

#include "nuvgrb/NUVGRB_pulse.h"

// The one-byte baud codes of the older calls and of the CardBus card's driver,
// beside their rates. No other code is defined.
struct NUVGRB_BaudCode {
  uint8_t code;
  uint32_t rate;
};
inline constexpr NUVGRB_BaudCode kNUVGRB_BaudCodes[] = {{215, 9600}, {143, 14400}, {107, 19200},
                                                        {54, 38400}, {36, 57600},  {18, 115200}};

// The rate of a baud code; false for a value that is no code.
constexpr bool NUVGRB_BaudCodeToRate(uint32_t code, uint32_t* rate) {
  for (const NUVGRB_BaudCode& b : kNUVGRB_BaudCodes)
    if (b.code == code) {
      *rate = b.rate;
      return true;
    }
  return false;
}

// The baud code of a rate; false for a rate no card accepts.
constexpr bool NUVGRB_RateToBaudCode(uint32_t rate, uint8_t* code) {
  for (const NUVGRB_BaudCode& b : kNUVGRB_BaudCodes)
    if (b.rate == rate) {
      *code = b.code;
      return true;
    }
  return false;
}

// CC line i + 1 is bit i (level) and bit 4 + i (pulse) of the camera-control bits.
// Code 1 is the level alone, 2 and 4 the pulse, 3 and 5 the inverted pulse; every
// other code (low, and the other port's generator, which the bits cannot name) is
// neither bit.
constexpr uint8_t NUVGRB_CCCodesToBits(const NUVGRB_CCStrobes& strobes) {
  uint8_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t code = strobes.Strobe[i];
    if (code == 1 || code == 3 || code == 5) bits |= uint8_t(1u << i);
    if (code == 2 || code == 3 || code == 4 || code == 5) bits |= uint8_t(1u << (4 + i));
  }
  return bits;
}

// Each line's two bits give the code 0 (low), 1 (high), 2 (pulse) or 3 (inverted).
constexpr NUVGRB_CCStrobes NUVGRB_CCBitsToCodes(uint8_t bits) {
  NUVGRB_CCStrobes strobes = {};
  for (int i = 0; i < 4; ++i)
    strobes.Strobe[i] = ((bits >> i) & 1u) | (((bits >> (4 + i)) & 1u) << 1);
  return strobes;
}

static_assert(NUVGRB_CCCodesToBits(NUVGRB_CCStrobes{{1, 2, 5, 7}}) == 0x65);
static_assert(NUVGRB_CCBitsToCodes(0x65).Strobe[2] == 3);
