// The I/O-control transport: every request of the back-end goes through here.
#include <algorithm>
#include <cstring>

#include "NUVGRB_common.h"
#include "TessaviewEx.h"

// Sends requests to the driver as overlapped I/O, then either waits for the outcome or, if asked
// to be asynchronous, returns while the request is pending. Requests with a header also turn a
// failure into the card and driver last errors; those without one set the system error alone. UART
// requests are listed per port while they are pending, under hUartIoMutex, so that a release can
// cancel them. Between BeginUartRelease and EndUartRelease, new UART requests for that port are
// refused.
NUVGRB_LOG_SOURCE("IO Control wrapper", "Tessaview_Ex")

namespace {
// Negative, so it never equals a BYTE port widened to int.
constexpr int kNotUart = -1;
}  // namespace

BOOL TVEX_GIS::IOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize,
                     LPOVERLAPPED overlapped, bool async) {
  return HeaderIOCtl(code, port, in, inSize, out, outSize, overlapped, async, kNotUart);
}

BOOL TVEX_GIS::UartIOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize) {
  // Never asynchronous: the list holds the address of an OVERLAPPED on RawIOCtl's stack, which
  // must be unlisted before that call returns.
  return HeaderIOCtl(code, port, in, inSize, out, outSize, nullptr, false, port);
}

BOOL TVEX_GIS::HeaderIOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize,
                           LPOVERLAPPED overlapped, bool async, int uartPort) {
  LOG_FUNCTION_NAMED("TVEX_GIS::IOCtl");
  const _TVExIoctlHeader header{port, dwHandle};
  // Overwrites the start of the caller's buffer, so `in` must be non-null and have room for the
  // header; inSize is not checked here.
  memcpy(in, &header, sizeof header);
  if (RawIOCtl(code, in, inSize, out, outSize, overlapped, async, uartPort)) return TRUE;

  NUVGRB_SetCardLastError(NUVGRB_GetSystemLastError() == ERROR_ACCESS_DENIED
                              ? NUVGRB_ERR_ACCESS_DENIED
                              : NUVGRB_ERR_FAILED);
  uint32_t result = 0;
  // With no output buffer, or one under four bytes, the driver error becomes 0.
  if (out != nullptr && outSize >= sizeof result) memcpy(&result, out, sizeof result);
  NUVGRB_SetDriverLastError(result);
  LOG_MESSAGE(LOG_SEVERITY_DEBUG, NUVGRB_ERR_FAILED,
              u"DeviceIoControl(0x%X) failed. ReturnCode = %d. Result Code = %d", code,
              NUVGRB_GetSystemLastError(), NUVGRB_GetDriverLastError());
  return FALSE;
}

BOOL TVEX_GIS::IOCtl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     LPOVERLAPPED overlapped, bool async) {
  return RawIOCtl(code, in, inSize, out, outSize, overlapped, async, kNotUart);
}

BOOL TVEX_GIS::RawIOCtl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                        LPOVERLAPPED overlapped, bool async, int uartPort) {
  LOG_FUNCTION_NAMED("TVEX_GIS::IOCtl");
  CallCount::Scope inside(pendingIo);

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
    } else if (Send(code, in, inSize, out, outSize, &bytes, overlapped, uartPort)) {
      result = TRUE;
      NUVGRB_SetSystemLastError(ERROR_SUCCESS);
    } else if (GetLastError() == ERROR_IO_PENDING) {
      if (async) {
        // TRUE here means only that the request is under way; the system last error keeps its
        // earlier value.
        result = TRUE;
      } else {
        // A UART request cancelled by BeginUartRelease wakes up here and fails.
        result = GetOverlappedResult(hDevice, overlapped, &bytes, TRUE);
        NUVGRB_SetSystemLastError(result ? ERROR_SUCCESS : GetLastError());
        Unlist(uartPort, overlapped);
      }
    } else {
      NUVGRB_SetSystemLastError(GetLastError());
    }
    if (own.hEvent != nullptr) CloseHandle(own.hEvent);
  } else if (const DWORD why = dwStoppedError) {
    NUVGRB_SetSystemLastError(why);
  }

  return result;
}

BOOL TVEX_GIS::Send(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes,
                    LPOVERLAPPED overlapped, int uartPort) {
  if (uartPort == kNotUart)
    return DeviceIoControl(hDevice, code, in, inSize, out, outSize, bytes, overlapped);
  // Stands when the port is being released, so a refused request reports the same error as a
  // cancelled one.
  DWORD error = ERROR_OPERATION_ABORTED;
  BOOL sent = FALSE;
  {
    // One hold covers the test, the send and the listing; otherwise a release could start in
    // between and miss a request already sent.
    MutexHold hold(hUartIoMutex);
    if (!uartReleasing[uartPort]) {
      sent = DeviceIoControl(hDevice, code, in, inSize, out, outSize, bytes, overlapped);
      error = GetLastError();
      if (!sent && error == ERROR_IO_PENDING) uartInFlight[uartPort].push_back(overlapped);
    }
  }
  // Set again because the listing and the unlocking may have changed the thread's last error,
  // which RawIOCtl reads next.
  if (!sent) SetLastError(error);
  return sent;
}

void TVEX_GIS::Unlist(int uartPort, LPOVERLAPPED overlapped) {
  if (uartPort == kNotUart) return;
  MutexHold hold(hUartIoMutex);
  std::vector<LPOVERLAPPED>& list = uartInFlight[uartPort];
  list.erase(std::remove(list.begin(), list.end(), overlapped), list.end());
}

void TVEX_GIS::BeginUartRelease(BYTE port) {
  MutexHold hold(hUartIoMutex);
  // Set before the cancelling, under the same hold, so no request can follow the ones cancelled.
  // Does not wait for them: each is unlisted by its own thread.
  uartReleasing[port] = true;
  for (LPOVERLAPPED overlapped : uartInFlight[port]) CancelIoEx(hDevice, overlapped);
}

void TVEX_GIS::EndUartRelease(BYTE port) {
  MutexHold hold(hUartIoMutex);
  uartReleasing[port] = false;
}
