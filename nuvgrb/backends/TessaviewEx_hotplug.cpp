// Hot plug: the card object lets go of the card when the driver announces its
// removal and, when it is back, reopens it and restores what was set up.
#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("Initializing functions", "Tessaview_Ex")

namespace {

void CALLBACK OnCardStoppedCallback(PVOID context, BOOLEAN /*timedOut*/) {
  static_cast<TVEX_GIS*>(context)->OnCardStopped();
}

void CALLBACK OnCardStartedCallback(PVOID context, BOOLEAN /*timedOut*/) {
  static_cast<TVEX_GIS*>(context)->OnCardStarted();
}

// Arms `wait` on `event` unless the object is being destroyed. The caller holds
// hWaitMutex.
void ArmWait(TVEX_GIS* card, HANDLE* wait, HANDLE event, WAITORTIMERCALLBACK callback) {
  if (!card->closing && event != nullptr &&
      !RegisterWaitForSingleObject(wait, event, callback, card, INFINITE, WT_EXECUTEONLYONCE))
    *wait = nullptr;
}

// Takes `own` (the wait whose callback is running) away so that it is unregistered
// once, then arms `next`, which may be the same field.
void SwapWaits(TVEX_GIS* card, HANDLE* next, HANDLE event, WAITORTIMERCALLBACK callback,
               HANDLE* own) {
  HANDLE finished = nullptr;
  {
    CAutoLockMutex lock(card->hWaitMutex);
    finished = *own;
    *own = nullptr;
    ArmWait(card, next, event, callback);
  }
  // Without waiting: the running callback is this one.
  if (finished != nullptr) UnregisterWait(finished);
}

// Whether the card's device opens: after a removal, that the card is back.
bool CardPresent(const WCHAR* devicePath) {
  HANDLE device = CreateFileW(devicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  CloseHandle(device);
  return true;
}

// The bits of the access word another handle took while the card was away are
// given up here, so that the object's claims match the driver's owners again.
void ReclaimAccess(TVEX_GIS* card) {
  CAutoLockMutex lock(card->hMutex);
  if (card->SendAccessMask(0)) return;
  // The driver applies the word bit by bit and stops at the first bit owned by
  // someone else; find every such bit by asking for the bits one at a time.
  const DWORD wanted = card->dwAccessMask;
  DWORD granted = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const DWORD mask = 1u << bit;
    if ((wanted & mask) == 0) continue;
    card->dwAccessMask = granted | mask;
    if (card->SendAccessMask(0)) {
      granted |= mask;
      continue;
    }
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_ACCESS_DENIED,
                u"Access bit %d was taken by another handle while the card was away; not restored",
                bit);
    if (bit == TVEX_ACCESS_TESTER_N) InterlockedExchange(&card->nTesterOpen, 0);
    for (int port = 0; port < 2; ++port) {
      if (bit == TVEX_ACCESS_DMA_0_N + port) InterlockedExchange(&card->nDmaOpen[port], 0);
      if (bit == TVEX_ACCESS_UART_0_N + port) InterlockedExchange(&card->nUartOpen[port], 0);
    }
  }
  card->dwAccessMask = granted;
  card->SendAccessMask(0);
}

template <typename T>
bool CopySaved(TVEX_GIS* card, const T* saved, T* copy) {
  CAutoLockMutex lock(card->hMutex);
  if (saved == nullptr) return false;
  *copy = *saved;
  return true;
}

}  // namespace

void TVEX_GIS::OnCardStopped() {
  LOG_FUNCTION_NAMED("TVEX_GIS::OnCardStopped");
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStopped Enter");
  CloseCard();
  HANDLE arrival = nullptr;
  HANDLE finished = nullptr;
  {
    CAutoLockMutex lock(hWaitMutex);
    ArmWait(this, &hAddedWait, hAddedEvent, OnCardStartedCallback);
    // The driver pulses the arrival to the waiters of that moment: a card back
    // before the wait above counted itself would never be noticed. Looked at under
    // the lock, so that an arrival callback comes after the choice made here.
    if (hAddedWait != nullptr && CardPresent(szDevicePath)) {
      arrival = hAddedWait;
      hAddedWait = nullptr;
    } else {
      finished = hRemovedWait;
      hRemovedWait = nullptr;
    }
  }
  if (arrival == nullptr) {
    // Without waiting: the running callback is this one.
    if (finished != nullptr) UnregisterWait(finished);
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStopped Leave");
    return;
  }
  // The card is back: restored here, still as the removal callback, so that the
  // object's destruction waits for it. An arrival callback that the pulse started
  // all the same stands aside (OnCardStarted); it has returned once this returns.
  UnregisterWaitEx(arrival, INVALID_HANDLE_VALUE);
  OnCardStarted(&hRemovedWait);
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStopped Leave");
}

void TVEX_GIS::OnCardStarted() {
  {
    CAutoLockMutex lock(hWaitMutex);
    // The removal callback is still running (it found the card back and restores
    // it itself), or the object is going.
    if (hRemovedWait != nullptr || closing) return;
  }
  OnCardStarted(&hAddedWait);
}

void TVEX_GIS::OnCardStarted(HANDLE* ownWait) {
  LOG_FUNCTION_NAMED("TVEX_GIS::OnCardStarted");
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Enter");
  if (hDevice != INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"hDevice != INVALID_HANDLE_VALUE");
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
    return;
  }
  // The driver signals before it has finished starting the card.
  Sleep(500);
  OpenCard();
  if (hDevice == INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"hDevice == INVALID_HANDLE_VALUE");
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
    return;
  }

  ReclaimAccess(this);

  for (BYTE port = 0; port < 2; ++port) {
    ChannelInfo& ch = channel[port];

    {
      // The application may start or stop this port meanwhile: the preparation and
      // the restart see one grabThread.
      CAutoLockMutex control(ch.grabControl);
      NUVGRB_CameraDataEx camera;
      if (HasDMAAccess(this, port) != 0 && CopySaved(this, ch.savedCameraData, &camera))
        TessaviewEx_Prepare(this, port, &camera);
      if (ch.grabThread == TVEX_GRAB_RESTART_MARK) {
        if (HasDMAAccess(this, port) != 0) {
          TessaviewEx_StartGrab(this, port, ch.dropPolicy, ch.callback, ch.userData);
        } else {
          ch.grabThread = nullptr;
          LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_ACCESS_DENIED,
                      u"Grab of port %d not restarted: its DMA access was lost", port);
        }
      }
    }

    NUVGRB_CCStrobes strobes;
    if (CopySaved(this, ch.savedCCState, &strobes)) TessaviewEx_SetCCState(this, port, &strobes);
    NUVGRB_PulseGenerator generator;
    if (CopySaved(this, ch.savedPulseGenerator, &generator))
      TessaviewEx_SetCCPulseGenerator(this, port, &generator);

    if (HasUARTAccess(this, port) != 0) {
      LONG baudRate;
      COMMTIMEOUTS timeouts;
      bool haveTimeouts;
      {
        CAutoLockMutex lock(hMutex);
        baudRate = ch.savedBaudRate;
        haveTimeouts = ch.savedTimeouts != nullptr;
        if (haveTimeouts) {
          timeouts = *ch.savedTimeouts;
          ch.savedTimeoutsStale = true;
        }
      }
      if (baudRate != -1) TessaviewEx_UART_SetBaudRate(this, port, DWORD(baudRate));
      if (haveTimeouts) TessaviewEx_UART_SetTimeout(this, port, &timeouts);
    }
  }

  SwapWaits(this, &hRemovedWait, hRemovedEvent, OnCardStoppedCallback, ownWait);
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
}
