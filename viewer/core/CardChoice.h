// Choosing the card and port the viewer opens at start. ChooseCard is thread-bound;
// PendingCardChoice is thread-bound to its owner, its worker touching only the
// choice it makes.
#pragma once

#include <windows.h>

#include <cstdint>

#include "nuvgrb/NUVGRB.h"
#include "win32/unique_handle.h"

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

// ChooseCard on a thread of its own, begun at construction: the program's start
// asks the device host for its cards while the user interface is built, instead of
// after it. Take waits for the choice and hands it over once; a choice nobody took
// is closed at destruction, so its port is free again.
class PendingCardChoice {
 public:
  PendingCardChoice();
  ~PendingCardChoice();
  PendingCardChoice(const PendingCardChoice&) = delete;
  PendingCardChoice& operator=(const PendingCardChoice&) = delete;

  // The choice; it is chosen here when no thread could be started. A second call
  // finds no card.
  CardChoice Take();

 private:
  static DWORD WINAPI Run(LPVOID self);
  void Wait();

  UniqueHandle thread_;
  CardChoice choice_;  // written by the worker only, read after its end
  bool chosen_ = false;
  bool taken_ = false;
};

}  // namespace viewer
