// Choosing the card and port the viewer opens at start. Thread-bound.
#pragma once

#include <cstdint>

#include "nuvgrb/NUVGRB.h"

namespace viewer {

enum class CardFailure {
  kNone,
  kNoCard,  // no enumerator, or no device opened
  kBusy,    // some device opened, but none granted a port
};

struct CardChoice {
  hNUVGRB card = nullptr;
  uint8_t port = 0;
  CardFailure failure = CardFailure::kNoCard;
};

// Opens the present cards in turn and keeps the first device and port (port 0
// before port 1) whose DMA it may claim; every other device opened is closed.
CardChoice ChooseCard();

}  // namespace viewer
