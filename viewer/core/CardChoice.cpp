#include "CardChoice.h"

namespace viewer {

CardChoice ChooseCard() {
  CardChoice choice;
  hDevEnum devices = NUVGRB_EnumInit();
  if (!devices) return choice;
  bool anyOpened = false;
  NUVGRB_EnumData entry{};
  entry.cbSize = NUVGRB_ENUM_DATA_SIZE;
  while (NUVGRB_EnumNext(devices, &entry) == 0) {
    hNUVGRB card = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
    if (card) {
      anyOpened = true;
      for (uint8_t port = 0; port < 2; ++port) {
        if (NUVGRB_GetDMAAccessEx(card, port) == 0) {
          NUVGRB_EnumClose(devices);
          return {card, port, CardFailure::kNone};
        }
      }
      NUVGRB_Done(card);
    }
    entry.cbSize = NUVGRB_ENUM_DATA_SIZE;
  }
  NUVGRB_EnumClose(devices);
  // Busy whenever a card opened at all, not only when the last one did.
  choice.failure = anyOpened ? CardFailure::kBusy : CardFailure::kNoCard;
  return choice;
}

// Started in the body: the worker writes choice_, which a start in the initialiser
// list would let it do before choice_'s own initialiser runs and wipes the choice
// (a card left open, its port held, and no card for the frame).
PendingCardChoice::PendingCardChoice() {
  thread_.Attach(CreateThread(nullptr, 0, Run, this, 0, nullptr));
}

PendingCardChoice::~PendingCardChoice() {
  Wait();
  if (!taken_ && choice_.card) NUVGRB_Done(choice_.card);
}

DWORD WINAPI PendingCardChoice::Run(LPVOID self) {
  static_cast<PendingCardChoice*>(self)->choice_ = ChooseCard();
  return 0;
}

void PendingCardChoice::Wait() {
  if (chosen_) return;
  if (thread_)
    WaitForSingleObject(thread_.Get(), INFINITE);
  else
    choice_ = ChooseCard();
  thread_.Close();
  chosen_ = true;
}

CardChoice PendingCardChoice::Take() {
  Wait();
  if (taken_) return {};
  taken_ = true;
  return choice_;
}

}  // namespace viewer
