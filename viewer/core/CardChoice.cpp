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

}  // namespace viewer
