// Entry and exit of the PCI Express back-end and its slot procedure.
#include <windows.h>

#include <climits>
#include <new>

#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("Initializing functions", "Tessaview_Ex")

TVEX_GIS* TessaviewEx_InitByHandle(HANDLE probeHandle,
                                   const SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail) {
  NUVGRB_ENTER();
  if (probeHandle != nullptr && probeHandle != INVALID_HANDLE_VALUE) CloseHandle(probeHandle);

  TVEX_GIS* card = new (std::nothrow) TVEX_GIS(detail != nullptr ? detail->DevicePath : nullptr);
  if (card == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate GIS structure");
    NUVGRB_SetCardLastError(NUVGRB_ERR_NO_MEMORY);
    return nullptr;
  }
  if (card->hDevice == INVALID_HANDLE_VALUE) {
    // The destruction must not hide why the opening failed.
    const uint32_t status = NUVGRB_GetCardLastError();
    delete card;
    NUVGRB_SetCardLastError(status);
    return nullptr;
  }
  return card;
}

NUVGRB_STATUS TessaviewEx_Done(TVEX_GIS* card) {
  TVEX_ENTER_CARD(card);
  delete card;
  NUVGRB_SetCardLastError(NUVGRB_OK);
  return NUVGRB_OK;
}

NUVGRB_STATUS TessaviewEx_GetSlotInfoA(HANDLE device, uint32_t* slot, char* location,
                                       uint64_t* size) {
  NUVGRB_ENTER();

  _TVExIoctlHeader request{0, 0};
  _TVExSlotInfo_Out reply{};
  DWORD bytes = 0;
  if (!DeviceIoControl(device, TVEXCTL_GET_SLOT_INFO, &request, sizeof request, &reply,
                       sizeof reply, &bytes, nullptr)) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    NUVGRB_SetDriverLastError(reply.Result);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0x494F4354,
                u"First chanceDeviceIOCtl(TVEXCTL_GET_SLOT_INFO) failed. ErrorCode=%d(0x%08X). "
                u"Result=%d(0x%08X)",
                error, error, reply.Result, reply.Result);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }

  if (size != nullptr) {
    // The driver terminates the text, but the reply comes from another process:
    // it is bounded and terminated here whatever it holds.
    constexpr size_t kChars = sizeof reply.SlotDescription / sizeof reply.SlotDescription[0];
    WCHAR text[kChars + 1];
    size_t length = 0;
    while (length < kChars && reply.SlotDescription[length] != 0) {
      text[length] = reply.SlotDescription[length];
      ++length;
    }
    text[length] = 0;
    // The caller's buffer is in bytes of narrow text, which may need more than
    // one byte per wide character.
    int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) needed = int(length) + 1;
    if (location != nullptr && *size >= uint64_t(needed)) {
      const int capacity = int(*size > uint64_t(INT_MAX) ? INT_MAX : *size);
      if (WideCharToMultiByte(CP_ACP, 0, text, -1, location, capacity, nullptr, nullptr) <= 0)
        location[0] = 0;
    } else {
      *size = uint64_t(needed);
      NUVGRB_SetCardLastError(NUVGRB_ERR_INVALID_PARAMETER);
    }
  }
  if (slot != nullptr) *slot = reply.SlotNumber;
  return NUVGRB_GetCardLastError();
}
