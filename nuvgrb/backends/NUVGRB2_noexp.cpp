// The CardBus back-end's request wrapper and its register access.
#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"

// Reads and writes single 32-bit configuration words of the card through synchronous driver
// requests. Both register calls check the record, count themselves on it, then send a small array
// of words through the wrapper, which hands back the outcome as a BOOL and the thread's last
// error. A register call succeeds only when the request went through and the first word of the
// reply is 0.
NUVGRB_LOG_SOURCE("noexp", "NUVGRB2")

BOOL noexp_NUVGRB2_lib_DeviceIOControl(HANDLE hDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn,
                                       LPVOID pOut, DWORD cbOut) {
  BOOL ok = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    LOG_FUNCTION();
    DWORD returned = 0;
    // Without an OVERLAPPED structure the API requires a place for the byte count, although no
    // caller gets it.
    ok = DeviceIoControl(hDevice, dwCode, pIn, cbIn, pOut, cbOut, &returned, nullptr);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  // The callers judge the request by the system error: the tracer's own writes
  // must not change it.
  SetLastError(error);
  return ok;
}

namespace {

// The checks both register calls share; 0 when the request may go out.
NUVGRB_STATUS CheckRecord(const NUVGRB2_GIS* pGIS) {
  NUVGRB_CHECK_HANDLE(pGIS);
  if (pGIS->hDevice == INVALID_HANDLE_VALUE || pGIS->hDevice == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_ACCESS, u"Device not initialized");
    return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  }
  return NUVGRB_OK;
}

}  // namespace

NUVGRB_STATUS noexp_NUVGRB2_lib_WriteConf(NUVGRB2_GIS* pGIS, DWORD dwOffset, DWORD dwValue) {
  NUVGRB_ENTER();
  if (NUVGRB_STATUS status = CheckRecord(pGIS)) return status;
  // Stands after the record check because the macro dereferences pGIS; the count then lasts to the
  // end of the function and so covers the request.
  NUVGRB2_COUNT_CALL(pGIS);
  // A zero word leads the request: offset 0x10 with value 5 goes out as {0, 0x10, 5}.
  DWORD request[3] = {0, dwOffset, dwValue};
  DWORD reply[1] = {0};
  if (!noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVGRB_WriteConf, request, sizeof(request),
                                         reply, sizeof(reply))) {
    // Saved before anything else runs, since the calls below could change the thread's last error.
    const DWORD error = GetLastError();
    NUVGRB_SetDriverLastError(reply[0]);
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"NUVGRB_WriteConf error. DeviceIoControl failed, GetLastError=%d(0x%X)", error,
                error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  if (reply[0] != 0) return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  return NUVGRB_OK;
}

NUVGRB_STATUS noexp_NUVGRB2_lib_ReadConf(NUVGRB2_GIS* pGIS, DWORD dwOffset, DWORD* pdwValue) {
  NUVGRB_ENTER();
  if (NUVGRB_STATUS status = CheckRecord(pGIS)) return status;
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER(pdwValue);
  DWORD request[2] = {0, dwOffset};
  DWORD reply[2] = {0, 0};
  if (!noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVGRB_ReadConf, request, sizeof(request),
                                         reply, sizeof(reply))) {
    const DWORD error = GetLastError();
    NUVGRB_SetDriverLastError(reply[0]);
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"NUVGRB_ReadConf error. GetLastError=%d(0x%X)", error, error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  // *pdwValue is written only past this check, so on every failure the caller's variable keeps its
  // old value.
  if (reply[0] != 0) return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  *pdwValue = reply[1];
  return NUVGRB_OK;
}
