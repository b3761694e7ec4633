// Hot plug: the card object lets go of the card when the driver announces its
// removal and, when it is back, reopens it and restores what was set up.
#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("Initializing functions", "Tessaview_Ex")

namespace {

// The application did not ask for the callbacks' work: its failures are not the
// outcome of the call the application makes meanwhile.
void CALLBACK OnCardStoppedCallback(PVOID context, BOOLEAN /*timedOut*/) {
  NUVGRB_OwnLastErrors own;
  static_cast<TVEX_GIS*>(context)->OnCardStopped();
}

void CALLBACK OnCardStartedCallback(PVOID context, BOOLEAN /*timedOut*/) {
  NUVGRB_OwnLastErrors own;
  static_cast<TVEX_GIS*>(context)->OnCardStarted();
}

// Arms `wait` on `event` unless the object is being destroyed, its claim open to
// the callback and to whoever finds the card changed first.
void ArmWait(TVEX_GIS* card, HANDLE* wait, HANDLE event, WAITORTIMERCALLBACK callback,
             volatile LONG* claim) TV_REQUIRES(card->hWaitMutex) {
  if (card->closing || event == nullptr) return;
  InterlockedExchange(claim, 0);
  if (!RegisterWaitForSingleObject(wait, event, callback, card, INFINITE, WT_EXECUTEONLYONCE))
    *wait = nullptr;
}

// Claims what the wait in `field` stands for from its callback, which, if it
// runs, finds the claim taken and returns at once. True when claimed: the caller
// runs it and unregisters *taken (NULL when no wait was armed), waiting. False
// when the callback claimed it first, or the object is going.
bool TakeWait(TVEX_GIS* card, HANDLE* field, volatile LONG* claim, HANDLE* taken)
    TV_REQUIRES(card->hWaitMutex) {
  *taken = nullptr;
  if (card->closing) return false;
  if (*field != nullptr && InterlockedCompareExchange(claim, 1, 0) != 0) return false;
  *taken = *field;
  *field = nullptr;
  return true;
}

// Gives up the wait in `own` (the one whose callback runs this); the caller holds
// hWaitMutex and unregisters the result without waiting.
HANDLE GiveUp(HANDLE* own) {
  if (own == nullptr) return nullptr;
  HANDLE wait = *own;
  *own = nullptr;
  return wait;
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

}  // namespace

void TVEX_GIS::OnCardStopped() {
  // Claimed already by a restore that found the card gone first.
  if (InterlockedCompareExchange(&removalClaimed, 1, 0) != 0) return;
  CAutoLockMutex plug(hPlugMutex);
  RunHotPlug(true, &hRemovedWait);
}

void TVEX_GIS::OnCardStarted() {
  // Claimed already by a removal callback that found the card back first.
  if (InterlockedCompareExchange(&arrivalClaimed, 1, 0) != 0) return;
  CAutoLockMutex plug(hPlugMutex);
  {
    CAutoLockMutex lock(hWaitMutex);
    if (closing) return;
  }
  RunHotPlug(false, &hAddedWait);
}

void TVEX_GIS::RunHotPlug(bool removal, HANDLE* ownWait) {
  while (removal ? CardStopped(ownWait) : CardStarted(ownWait)) {
    removal = !removal;
    ownWait = nullptr;
  }
}

bool TVEX_GIS::CardStopped(HANDLE* ownWait) {
  LOG_FUNCTION_NAMED("TVEX_GIS::OnCardStopped");
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStopped Enter");
  CloseCard();
  HANDLE arrival = nullptr;
  HANDLE finished = nullptr;
  bool back = false;
  // The device host ended (its orderly stop announces the removal too): the card's
  // set-up, claims and grabs went with it, as when the host is killed. The object
  // stays without a card and answers ERROR_BROKEN_PIPE; looking for the card again
  // would start a new host that knows nothing of it.
  const bool hostEnded = dwStoppedError == ERROR_BROKEN_PIPE;
  {
    CAutoLockMutex lock(hWaitMutex);
    if (!hostEnded) {
      ArmWait(this, &hAddedWait, hAddedEvent, OnCardStartedCallback, &arrivalClaimed);
      // The driver pulses the arrival to the waiters of that moment: a card back
      // before the wait above counted itself would never be noticed.
      back = hAddedWait != nullptr && CardPresent(szDevicePath) &&
             TakeWait(this, &hAddedWait, &arrivalClaimed, &arrival);
    }
    finished = GiveUp(ownWait);
  }
  // Without waiting: the running callback is this one.
  if (finished != nullptr) UnregisterWait(finished);
  // The card is back and restored by this thread; an arrival callback that the
  // pulse started all the same has returned once this returns.
  if (arrival != nullptr) UnregisterWaitEx(arrival, INVALID_HANDLE_VALUE);
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStopped Leave");
  return back;
}

bool TVEX_GIS::CardStarted(HANDLE* ownWait) {
  LOG_FUNCTION_NAMED("TVEX_GIS::OnCardStarted");
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Enter");
  if (hDevice != INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"hDevice != INVALID_HANDLE_VALUE");
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
    return false;
  }
  // The driver signals before it has finished starting the card.
  Sleep(500);
  OpenCard();
  if (hDevice == INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"hDevice == INVALID_HANDLE_VALUE");
    // Pulled again before it could be opened: the object waits for its next
    // return. A card that is there and does not open stays closed.
    const bool gone = !CardPresent(szDevicePath);
    if (gone) {
      HANDLE finished = nullptr;
      {
        CAutoLockMutex lock(hWaitMutex);
        finished = GiveUp(ownWait);
      }
      if (finished != nullptr) UnregisterWait(finished);
    }
    LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
    return gone;
  }

  ReclaimAccess(this);

  for (BYTE port = 0; port < 2; ++port) {
    ChannelInfo& ch = channel[port];

    {
      // The application may start or stop this port meanwhile: the preparation and
      // the restart see one grabThread.
      CAutoLockMutex control(ch.grabControl);
      if (HasDMAAccess(this, port) != 0) {
        if (const auto camera = Saved(port).cameraData) TessaviewEx_Prepare(this, port, &*camera);
      }
      if (ch.grabThread == TVEX_GRAB_RESTART_MARK) {
        if (HasDMAAccess(this, port) != 0) {
          // A card pulled again meanwhile fails the restart: the mark stays for
          // its next return.
          if (TessaviewEx_StartGrab(this, port, ch.dropPolicy, ch.callback, ch.userData) !=
                  NUVGRB_OK &&
              ch.grabThread == nullptr)
            ch.grabThread = TVEX_GRAB_RESTART_MARK;
        } else {
          ch.grabThread = nullptr;
          LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_ACCESS_DENIED,
                      u"Grab of port %d not restarted: its DMA access was lost", port);
        }
      }
    }

    if (const auto strobes = Saved(port).ccState) TessaviewEx_SetCCState(this, port, &*strobes);
    if (const auto generator = Saved(port).pulseGenerator)
      TessaviewEx_SetCCPulseGenerator(this, port, &*generator);

    if (HasUARTAccess(this, port) != 0) {
      LONG baudRate;
      COMMTIMEOUTS timeouts;
      bool haveTimeouts;
      {
        CAutoLockMutex lock(hMutex);
        SavedCopies& copies = saved[port];
        baudRate = copies.baudRate;
        haveTimeouts = copies.timeouts.has_value();
        if (haveTimeouts) {
          timeouts = *copies.timeouts;
          copies.timeoutsStale = true;
        }
      }
      if (baudRate != -1) TessaviewEx_UART_SetBaudRate(this, port, DWORD(baudRate));
      if (haveTimeouts) TessaviewEx_UART_SetTimeout(this, port, &timeouts);
    }
  }

  const bool lost = WatchRemoval(ownWait);
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"OnCardStarted Leave");
  return lost;
}

bool TVEX_GIS::WatchRemoval(HANDLE* ownWait) {
  HANDLE finished = nullptr;
  {
    CAutoLockMutex lock(hWaitMutex);
    ArmWait(this, &hRemovedWait, hRemovedEvent, OnCardStoppedCallback, &removalClaimed);
    finished = GiveUp(ownWait);
  }
  if (finished != nullptr) UnregisterWait(finished);
  // The driver pulses the removal to the waiters of that moment: a card pulled
  // since it was opened, before the wait above counted itself, is found here.
  if (!CardLost()) return false;
  HANDLE missed = nullptr;
  bool claimed;
  {
    CAutoLockMutex lock(hWaitMutex);
    claimed = TakeWait(this, &hRemovedWait, &removalClaimed, &missed);
  }
  if (missed != nullptr) UnregisterWaitEx(missed, INVALID_HANDLE_VALUE);
  return claimed;
}

bool TVEX_GIS::CardLost() {
  if (hDevice == INVALID_HANDLE_VALUE) return false;
  // Requests on the handle of a card that went away fail with "no such device",
  // also once the card is back: that is another device.
  _TVExVersions_Out reply{};
  SetLastError(ERROR_SUCCESS);
  if (IOCtl(TVEXCTL_GET_VERSIONS, nullptr, 0, &reply, sizeof reply)) return false;
  return GetLastError() == ERROR_DEV_NOT_EXIST;
}
