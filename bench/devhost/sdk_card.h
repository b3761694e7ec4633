// The first PCI Express card the SDK lists, opened as a client program opens it.
#pragma once

#include <nuvgrb/NUVGRB.h>

#include <cstring>

namespace tv::bench {

// Null when there is none (no device host serving).
inline hNUVGRB OpenFirstCard() {
  hNUVGRB card = nullptr;
  hDevEnum list = NUVGRB_EnumInit();
  NUVGRB_EnumData entry;
  std::memset(&entry, 0, sizeof entry);
  entry.cbSize = sizeof entry;
  while (list && card == nullptr && NUVGRB_EnumNext(list, &entry) == NUVGRB_OK)
    if (NUVGRB_GetDeviceTypeEx(entry.DeviceInterfaceDetail) == NUVGRB_DEVICE_TVEX)
      card = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
  if (list) NUVGRB_EnumClose(list);
  return card;
}

}  // namespace tv::bench
