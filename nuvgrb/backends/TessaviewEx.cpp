// The card object: construction, opening and closing of the card, the access word.
#include "TessaviewEx.h"

#include <cstring>

#include "AutoLock.h"
#include "NUVGRB_common.h"

NUVGRB_LOG_SOURCE("\"Common functions\"", "Tessaview_Ex")

namespace {

// Closing the device cancels the pending open-card request, but its completion
// arrives a moment later and writes into openRequest: wait for it before the
// buffers are reused or freed. An OVERLAPPED that was never sent counts as
// completed. (The ports release their own requests' memory the same way.)
void AwaitCompletion(OVERLAPPED& overlapped) {
  while (!HasOverlappedIoCompleted(&overlapped)) {
    if (overlapped.hEvent == nullptr || WaitForSingleObject(overlapped.hEvent, 100) == WAIT_FAILED)
      Sleep(1);
  }
}

}  // namespace

OpenCardRequest::OpenCardRequest() {
  // Nothing is pending until the first opening sends the request.
  overlapped.Internal = 0;
  overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

OpenCardRequest::~OpenCardRequest() {
  if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
}

TVEX_GIS::TVEX_GIS(const WCHAR* devicePath) {
  LOG_FUNCTION_NAMED("TVEX_GIS::TVEX_GIS");
  hMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  hWaitMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  hPlugMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  hUartIoMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  hCardStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (openRequest.overlapped.hEvent == nullptr || !hMutex || !hWaitMutex || !hPlugMutex ||
      !pendingIo.Valid() || !hUartIoMutex || hCardStopped == nullptr) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"session CreateEvent() failed. GetLastError=%d(0x%X)", error, error);
    if (hCardStopped != nullptr) SetEvent(hCardStopped);
    return;
  }

  size_t length = 0;
  if (devicePath != nullptr)
    while (length < TVEX_DEVICE_PATH_CHARS - 1 && devicePath[length] != 0) ++length;
  if (length > 0) memcpy(szDevicePath, devicePath, length * sizeof(WCHAR));
  szDevicePath[length] = 0;

  // Once, before any grab thread can read them: a reopening after a hot plug runs
  // beside the application's grab starts.
  for (BYTE port = 0; port < 2; ++port) {
    channel[port].owner = this;
    channel[port].port = port;
  }
  OpenCard();

  hAddedEvent = OpenEventW(SYNCHRONIZE, FALSE, TVEX_ADDED_EVENT_NAME);
  if (hAddedEvent == nullptr) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, INT(error),
                u"OpenEventW(TVEX_ADDED_EVENT) failed. GetLastError=%d(0x%X)", error, error);
  }
  hRemovedEvent = OpenEventW(SYNCHRONIZE, FALSE, TVEX_REMOVED_EVENT_NAME);
  if (hRemovedEvent == nullptr) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, INT(error),
                u"CreateEvent(CardStop) failed. GetLastError=%d(0x%X)", error, error);
  }

  // A card pulled since it was opened above is found here (the driver's events
  // are gone too while no card is in): a card back already is opened again, else
  // the opening fails.
  CAutoLockMutex plug(hPlugMutex);
  if (WatchRemoval(nullptr)) {
    RunHotPlug(true, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
  }
}

TVEX_GIS::~TVEX_GIS() {
  LOG_FUNCTION_NAMED("TVEX_GIS::~TVEX_GIS");
  // The hot-plug waits go first, waiting for a callback that runs: a callback
  // must never see the card closed under it or the object freed.
  HANDLE waits[2] = {nullptr, nullptr};
  if (hWaitMutex) {
    CAutoLockMutex lock(hWaitMutex);
    closing = true;
    waits[0] = hRemovedWait;
    waits[1] = hAddedWait;
    hRemovedWait = nullptr;
    hAddedWait = nullptr;
  }
  for (HANDLE wait : waits)
    if (wait != nullptr) UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);

  {
    // A callback that gave up its wait may still be working.
    CAutoLockMutex plug(hPlugMutex);
    CloseCard();
  }

  for (HANDLE h : {hRemovedEvent, hAddedEvent, hCardStopped})
    if (h != nullptr) CloseHandle(h);
}

void TVEX_GIS::OpenCard() {
  LOG_FUNCTION_NAMED("TVEX_GIS::OpenCard");
  dwStoppedError = ERROR_SUCCESS;
  ResetEvent(hCardStopped);

  hDevice =
      CreateFileW(szDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hDevice == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    NUVGRB_SetCardLastError(NUVGRB_ERR_ACCESS_DENIED);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_ACCESS_DENIED,
                u"CreateFile(%s) failed. GetLastError=%d(0x%X)", szDevicePath, error, error);
    SetEvent(hCardStopped);
    return;
  }

  dwHandle = TVEX_HANDLE_LOCKED;
  _TVExIoctlHeader request{};
  _TVExHandle_Out reply{};
  if (!IOCtl(TVEXCTL_GET_HANDLE, 0, &request, sizeof request, &reply, sizeof reply)) {
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    SetEvent(hCardStopped);
    return;
  }
  dwHandle = reply.Handle;

  // Left pending for the life of the device handle: its cancellation makes the
  // driver release every access bit of this handle number.
  openRequest.reply = {};
  if (!IOCtl(TVEXCTL_OPEN_CARD, 0, &openRequest.header, sizeof openRequest.header,
             &openRequest.reply, sizeof openRequest.reply, &openRequest.overlapped, true)) {
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    AwaitCompletion(openRequest.overlapped);
    SetEvent(hCardStopped);
    return;
  }
}

void TVEX_GIS::CloseCard() {
  LOG_FUNCTION_NAMED("TVEX_GIS::CloseCard");
  for (BYTE port = 0; port < 2; ++port) {
    ChannelInfo& ch = channel[port];
    CAutoLockMutex control(ch.grabControl);
    if (ch.grabThread != nullptr && ch.grabThread != TVEX_GRAB_RESTART_MARK) {
      TessaviewEx_StopGrab(this, port);
      ch.grabThread = TVEX_GRAB_RESTART_MARK;
    }
  }

  DWORD why = ERROR_SUCCESS;
  if (hDevice != INVALID_HANDLE_VALUE) {
    _TVExAccessMask_In request{{}, 0};
    _TVExResult_Out reply{};
    if (!IOCtl(TVEXCTL_SET_ACCESS_MASK, 0, &request, sizeof request, &reply, sizeof reply))
      why = NUVGRB_GetSystemLastError();
  }

  dwStoppedError = why;
  if (hCardStopped != nullptr) SetEvent(hCardStopped);
  pendingIo.WaitIdle(1000);

  if (hDevice != INVALID_HANDLE_VALUE) {
    CancelIo(hDevice);
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    AwaitCompletion(openRequest.overlapped);
  }
}

bool TVEX_GIS::Reachable(DWORD* why) {
  if (WaitForSingleObject(hCardStopped, 0) == WAIT_OBJECT_0) {
    *why = dwStoppedError;
    return false;
  }
  // TVEXCTL_OPEN_CARD stays pending as long as the card is open on this handle: it
  // ends early only with the card, or with the device host, whose death ends every
  // request of the handle (ERROR_BROKEN_PIPE).
  if (HasOverlappedIoCompleted(&openRequest.overlapped)) {
    *why = RtlNtStatusToDosError(
        NTSTATUS(__atomic_load_n(&openRequest.overlapped.Internal, __ATOMIC_ACQUIRE)));
    return false;
  }
  return true;
}

DWORD TVEX_GIS::AccessMask() {
  CAutoLockMutex lock(hMutex);
  return dwAccessMask;
}

SavedCopies TVEX_GIS::Saved(BYTE port) {
  CAutoLockMutex lock(hMutex);
  return saved[port];
}

BOOL TVEX_GIS::SendAccessMask(BYTE chnl) {
  _TVExAccessMask_In request{{}, dwAccessMask};
  _TVExResult_Out reply{};
  return IOCtl(TVEXCTL_SET_ACCESS_MASK, chnl, &request, sizeof request, &reply, sizeof reply);
}
