// The I/O-control transport: every request of the back-end goes through here.
#include <cstring>

#include "NUVGRB_common.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("IO Control wrapper", "Tessaview_Ex")

BOOL TVEX_GIS::IOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize,
                     LPOVERLAPPED overlapped, bool async) {
  LOG_FUNCTION_NAMED("TVEX_GIS::IOCtl");
  const _TVExIoctlHeader header{port, dwHandle};
  memcpy(in, &header, sizeof header);
  if (IOCtl(code, in, inSize, out, outSize, overlapped, async)) return TRUE;

  NUVGRB_SetCardLastError(NUVGRB_GetSystemLastError() == ERROR_ACCESS_DENIED
                              ? NUVGRB_ERR_ACCESS_DENIED
                              : NUVGRB_ERR_FAILED);
  uint32_t result = 0;
  if (out != nullptr && outSize >= sizeof result) memcpy(&result, out, sizeof result);
  NUVGRB_SetDriverLastError(result);
  LOG_MESSAGE(LOG_SEVERITY_DEBUG, NUVGRB_ERR_FAILED,
              u"DeviceIoControl(0x%X) failed. ReturnCode = %d. Result Code = %d", code,
              NUVGRB_GetSystemLastError(), NUVGRB_GetDriverLastError());
  return FALSE;
}

BOOL TVEX_GIS::IOCtl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     LPOVERLAPPED overlapped, bool async) {
  LOG_FUNCTION_NAMED("TVEX_GIS::IOCtl");
  IoEnter();

  BOOL result = FALSE;
  // While the card is closed or away nothing reaches the driver.
  if (WaitForSingleObject(hCardStopped, 0) != WAIT_OBJECT_0) {
    OVERLAPPED own{};
    if (overlapped == nullptr) {
      own.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      overlapped = &own;
    }
    // The system last error always tells the outcome of the request that reached
    // the driver, whether the driver answered at once or after a wait: a stale
    // error would turn a refusal into 255, or a success into a failure's error.
    DWORD bytes = 0;
    if (overlapped == &own && own.hEvent == nullptr) {
      NUVGRB_SetSystemLastError(GetLastError());
    } else if (DeviceIoControl(hDevice, code, in, inSize, out, outSize, &bytes, overlapped)) {
      result = TRUE;
      NUVGRB_SetSystemLastError(ERROR_SUCCESS);
    } else if (GetLastError() == ERROR_IO_PENDING) {
      if (async) {
        result = TRUE;
      } else {
        result = GetOverlappedResult(hDevice, overlapped, &bytes, TRUE);
        NUVGRB_SetSystemLastError(result ? ERROR_SUCCESS : GetLastError());
      }
    } else {
      NUVGRB_SetSystemLastError(GetLastError());
    }
    if (own.hEvent != nullptr) CloseHandle(own.hEvent);
  } else if (const DWORD why = dwStoppedError) {
    NUVGRB_SetSystemLastError(why);
  }

  IoLeave();
  return result;
}

void TVEX_GIS::IoEnter() {
  // Reset before the count shows the request: whoever sees it counted sees the
  // event reset. Under the lock, so that a leaving request's SetEvent cannot come
  // after this reset and mark a transport idle that holds this request.
  MutexHold hold(hIoMutex);
  ResetEvent(hIoIdle);
  InterlockedIncrement(&lPendingIo);
}

void TVEX_GIS::IoLeave() {
  MutexHold hold(hIoMutex);
  if (InterlockedDecrement(&lPendingIo) == 0) SetEvent(hIoIdle);
}
