// When a camera line counts as quiet, its last exchange over: the one rule for the
// driver, which hands a line to the next port in line only then, and for the
// device host's terminal bridge, which holds a port until then. Reentrant.
#pragma once

#include <cstdint>

// Nothing for this long plus twenty characters' time at the line's rate: the
// camera answers within a character's time of a command, and the rest is room for
// a host and card kept from running on a busy machine.
constexpr uint32_t kTVExLineQuietMs = 100;

constexpr uint32_t TVEx_LineQuietMs(uint32_t baud) {
  return kTVExLineQuietMs + 20 * 10 * 1000 / (baud ? baud : 1);
}
