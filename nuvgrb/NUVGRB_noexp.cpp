// The hidden exports: tester access, register access, physical memory and the
// driver's log. Checks and dispatch; the work is the back-ends'.
#include "nuvgrb/NUVGRB_noexp.h"

#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("\"Hidden Functions\"", "NUVGRB3")

namespace {

// The driver's log requests carry no buffers; a refusal answers 13 or 255 as any
// failed request does, with the system error beside it.
NUVGRB_STATUS SendLogRequest(TVEX_GIS* card, DWORD code) {
  TVEX_CHECK_CARD(card);
  NUVGRB_SetSystemLastError(ERROR_SUCCESS);
  if (card->IOCtl(code, nullptr, 0, nullptr, 0)) return NUVGRB_OK;
  const DWORD error = NUVGRB_GetSystemLastError();
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
              u"DeviceIoControl(0x%X) failed. ReturnCode = %d", code, error);
  return NUVGRB_Fail(error == ERROR_ACCESS_DENIED ? NUVGRB_ERR_ACCESS_DENIED : NUVGRB_ERR_FAILED);
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_GetTesterAccess(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  noexp_TessaviewEx_GetTesterAccess(PciExpress(hNUVGRB));
  return NUVGRB_GetCardLastError();
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_ReleaseTesterAccess(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  noexp_TessaviewEx_ReleaseTesterAccess(PciExpress(hNUVGRB));
  return NUVGRB_GetCardLastError();
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_WriteConf(hNUVGRB hNUVGRB, uint8_t port, uint64_t offset,
                                                uint64_t value) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        noexp_TessaviewEx_WriteConf(card, port, offset, value);
        return NUVGRB_GetCardLastError();
      },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        // 32-bit registers without ports: the low halves.
        noexp_NUVGRB2_lib_WriteConf(card, DWORD(offset), DWORD(value));
        return NUVGRB_GetCardLastError();
      });
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_ReadConf(hNUVGRB hNUVGRB, uint8_t port, uint64_t offset,
                                               uint64_t* value) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(value);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        noexp_TessaviewEx_ReadConf(card, port, offset, value);
        return NUVGRB_GetCardLastError();
      },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        DWORD result = 0;
        if (noexp_NUVGRB2_lib_ReadConf(card, DWORD(offset), &result) == NUVGRB_OK) *value = result;
        return NUVGRB_GetCardLastError();
      });
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_AllocPhysMemory(hNUVGRB hNUVGRB, uint32_t first,
                                                      uint32_t second,
                                                      NUVGRB_PhysMemory* descriptor) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(descriptor);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  noexp_TessaviewEx_AllocPhysMemory(PciExpress(hNUVGRB), first, second, descriptor);
  return NUVGRB_GetCardLastError();
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_FreePhysMemory(hNUVGRB hNUVGRB,
                                                     const NUVGRB_PhysMemory* descriptor) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(descriptor);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  noexp_TessaviewEx_FreePhysMemory(PciExpress(hNUVGRB), descriptor);
  return NUVGRB_GetCardLastError();
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_LoadLogOptions(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  // The settings manager tells the user whether the driver took the new options,
  // so the driver's answer is reported, not assumed: the request goes out here,
  // where its outcome is seen.
  return SendLogRequest(PciExpress(hNUVGRB), TVEXCTL_LOAD_LOG_OPTIONS);
}

NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_FlushLog(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  if (hNUVGRB->dwDeviceType != NUVGRB_DEVICE_TVEX) return NUVGRB_NotSupported();
  noexp_TessaviewEx_FlushLog(PciExpress(hNUVGRB));
  return NUVGRB_GetCardLastError();
}

}  // extern "C"
