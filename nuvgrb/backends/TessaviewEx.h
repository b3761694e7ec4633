// The PCI Express back-end's card object TVEX_GIS: one per open SDK handle of
// device type 1. It owns the device handle (opened for overlapped I/O), the
// handle number the driver gave it, the access word with its per-port open counts,
// the I/O-control transport, the two ports' ChannelInfo and the hot-plug waits.
//
// Thread-safety: thread-safe for the application's threads, the grab threads and
// the hot-plug callbacks, as follows. The transport counts the requests inside it
// (pendingIo, a CallCount; the card-stopped event holds requests back). The access word and
// the open counts change only under hMutex (recursive), which also guards the
// ports' saved copies. hWaitMutex guards the two wait handles and the
// closing flag. hPlugMutex lets one hot-plug callback at a time work on the
// object. Each port's grabControl serialises starting, stopping and restarting
// its grab, and its grabMutex guards the posted buffers (ChannelInfo).
// Lock order (written on the mutexes below): hPlugMutex, then a port's
// grabControl, then hMutex, then a port's grabMutex; hWaitMutex is taken with no
// other lock held but hPlugMutex.
// TessaviewEx_Done must not race another call on the same object.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "CallCount.h"
#include "TessaviewEx_chanInfo.h"
#include "TessaviewEx_pulse.h"
#include "TessaviewEx_uart.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "nuvgrb/NUVGRB_types.h"
#include "tvex/TVEx_ioctl.h"

// The first check of the back-end's entry points: a NULL card object logs "hGrabber
// is NULL" at ERROR and answers 5 (with the last error); the port form also
// refuses a port other than 0 or 1 as NUVGRB_CHECK_PORT does.
#define TVEX_CHECK_CARD(card) NUVGRB_CHECK_POINTER_LOGGED(card, "hGrabber is NULL")
#define TVEX_CHECK_CARD_PORT(card, port) \
  do {                                   \
    TVEX_CHECK_CARD(card);               \
    NUVGRB_CHECK_PORT(port);             \
  } while (0)

// Characters of szDevicePath, terminator included.
#define TVEX_DEVICE_PATH_CHARS 260

// The buffers of the TVEXCTL_OPEN_CARD that stays pending while the card is open;
// they live as long as the request.
struct OpenCardRequest {
  OpenCardRequest();
  ~OpenCardRequest();
  OpenCardRequest(const OpenCardRequest&) = delete;
  OpenCardRequest& operator=(const OpenCardRequest&) = delete;

  _TVExIoctlHeader header = {};
  _TVExResult_Out reply = {};
  OVERLAPPED overlapped = {};  // hEvent: unnamed, auto reset
};

class TVEX_GIS {
 public:
  explicit TVEX_GIS(const WCHAR* devicePath);
  ~TVEX_GIS();
  TVEX_GIS(const TVEX_GIS&) = delete;
  TVEX_GIS& operator=(const TVEX_GIS&) = delete;

  // Opens the device, gets a handle number, leaves TVEXCTL_OPEN_CARD pending;
  // hDevice tells the outcome.
  void OpenCard();
  // Stops running grabs (marking them for restart), clears the access word in the
  // driver, stops the transport and closes the device. Keeps the access word and
  // the counts.
  void CloseCard();
  // Whether a request sent now could reach the driver, judged without sending one:
  // false while the card is closed or away, or once the device host behind the
  // handle is gone; *why is then the system error such a request ends with (0
  // when none is known). For calls that answer from shared memory alone.
  bool Reachable(DWORD* why);

  // Header form: the first TVEX_HEADER_SIZE bytes of `in` are the header, filled
  // here; `out` holds at least the result word. Failure records 13 or 255 as the
  // card last error and the result word as the driver last error.
  BOOL IOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize,
             LPOVERLAPPED overlapped = nullptr, bool async = false);
  // Raw form: no header, no failure mapping.
  BOOL IOCtl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
             LPOVERLAPPED overlapped = nullptr, bool async = false);
  // The header form for a request of the port's UART claim, waiting: listed while
  // it is in flight, so that the claim's release ends it.
  BOOL UartIOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize);
  // The release of a port's UART claim: cancels the claim's requests in flight and
  // refuses new ones (ERROR_OPERATION_ABORTED) until EndUartRelease, which comes
  // after the driver has taken the claim back.
  void BeginUartRelease(BYTE port);
  void EndUartRelease(BYTE port);
  // What the forms above share; uartPort is the port of a UART request, or -1.
  BOOL HeaderIOCtl(DWORD code, BYTE port, void* in, DWORD inSize, void* out, DWORD outSize,
                   LPOVERLAPPED overlapped, bool async, int uartPort);
  BOOL RawIOCtl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                LPOVERLAPPED overlapped, bool async, int uartPort);
  // DeviceIoControl, with a UART request listed as UartIOCtl says.
  BOOL Send(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes,
            LPOVERLAPPED overlapped, int uartPort);
  void Unlist(int uartPort, LPOVERLAPPED overlapped);

  // Sends the whole access word with TVEXCTL_SET_ACCESS_MASK on `chnl`, waiting.
  BOOL SendAccessMask(BYTE chnl) TV_REQUIRES(hMutex);
  // The access word as it stands, read under hMutex.
  DWORD AccessMask();
  // A port's saved copies as they stand, read under hMutex.
  SavedCopies Saved(BYTE port);

  // Hot plug: run on thread-pool threads after the driver's named events.
  void OnCardStopped();
  void OnCardStarted();
  // The hot-plug work, with hPlugMutex held. `ownWait` is the field of the wait
  // whose callback runs it (given up here once the next wait is armed), or NULL.
  // Each step tells whether the card changed again before the next wait counted
  // itself, in which case this thread runs the other step too:
  // RunHotPlug alternates them until one answers false.
  void RunHotPlug(bool removal, HANDLE* ownWait);
  // Lets go of the card and arms the arrival wait; true when the card is back
  // already and this thread restores it.
  bool CardStopped(HANDLE* ownWait);
  // Reopens the card and restores it, then WatchRemoval; true also when the card
  // is gone again before it could be reopened.
  bool CardStarted(HANDLE* ownWait);
  // Arms the removal wait and then checks that the card is still behind the
  // device handle; true when it is gone and this thread runs the removal.
  bool WatchRemoval(HANDLE* ownWait);
  // Whether the open device handle belongs to a card that went away.
  bool CardLost();

  // Requests inside the transport: the closing waits for them to leave.
  CallCount pendingIo;
  HANDLE hCardStopped = nullptr;  // manual reset: set while the card is closed or away
  // Why the card was let go: the system error its closing met (a card pulled, its
  // host gone), or 0. A request refused while it is away tells this, since the
  // hot-plug work that met it keeps its last errors to itself.
  std::atomic<DWORD> dwStoppedError{ERROR_SUCCESS};
  OpenCardRequest openRequest;
  // The open device and its handle number: replaced by the hot-plug work (under
  // hPlugMutex) while other threads' requests read them, hence atomic.
  std::atomic<HANDLE> hDevice{INVALID_HANDLE_VALUE};
  std::atomic<DWORD> dwHandle{TVEX_HANDLE_LOCKED};
  WCHAR szDevicePath[TVEX_DEVICE_PATH_CHARS] = {};
  // Held around all hot-plug work, and taken by the destructor after the waits
  // are gone: a callback that gave up its own wait may still be working.
  MutexHandle hPlugMutex;
  // The card lock (recursive): the access word, the open counts' changes and the
  // ports' saved copies.
  MutexHandle hMutex TV_ACQUIRED_AFTER(hPlugMutex, channel[0].grabControl, channel[1].grabControl)
      TV_ACQUIRED_BEFORE(channel[0].grabMutex, channel[1].grabMutex);
  DWORD dwAccessMask TV_GUARDED_BY(hMutex) = 0;
  SavedCopies saved[2] TV_GUARDED_BY(hMutex);  // per port
  volatile LONG nUartOpen[2] = {0, 0};
  // Each port's UART requests in flight, by OVERLAPPED. A request is sent and
  // listed in one step under hUartIoMutex, so a release either finds it listed or
  // it finds the port being released: none is left in the driver to take the next
  // owner's bytes.
  MutexHandle hUartIoMutex TV_ACQUIRED_AFTER(hMutex);
  std::vector<LPOVERLAPPED> uartInFlight[2] TV_GUARDED_BY(hUartIoMutex);
  bool uartReleasing[2] TV_GUARDED_BY(hUartIoMutex) = {false, false};
  volatile LONG nDmaOpen[2] = {0, 0};
  volatile LONG nTesterOpen = 0;
  ChannelInfo channel[2];

  // The destructor sets `closing` and takes both waits; a hot-plug callback that
  // finds it set arms no further wait.
  MutexHandle hWaitMutex TV_ACQUIRED_AFTER(hPlugMutex);
  HANDLE hAddedEvent = nullptr;
  HANDLE hAddedWait TV_GUARDED_BY(hWaitMutex) = nullptr;
  HANDLE hRemovedEvent = nullptr;
  HANDLE hRemovedWait TV_GUARDED_BY(hWaitMutex) = nullptr;
  bool closing TV_GUARDED_BY(hWaitMutex) = false;
  // Who runs the removal (arrival) that the armed wait stands for: its callback,
  // or a thread that found the card gone (back) before the wait counted itself.
  // The first to change it from 0 to 1; set to 0 when the wait is armed.
  // Interlocked.
  volatile LONG removalClaimed = 0;
  volatile LONG arrivalClaimed = 0;
};

// Back-end entry and exit; probeHandle is closed whatever the outcome.
TVEX_GIS* TessaviewEx_InitByHandle(HANDLE probeHandle,
                                   const SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail);
NUVGRB_STATUS TessaviewEx_Done(TVEX_GIS* card);
// The enumeration's slot procedure: first a size query (location NULL, *size 0),
// then slot and text. The text is always terminated within *size bytes.
NUVGRB_STATUS TessaviewEx_GetSlotInfoA(HANDLE device, uint32_t* slot, char* location,
                                       uint64_t* size);

// Hidden operations.
NUVGRB_STATUS noexp_TessaviewEx_GetTesterAccess(TVEX_GIS* card);
NUVGRB_STATUS noexp_TessaviewEx_ReleaseTesterAccess(TVEX_GIS* card);
NUVGRB_STATUS noexp_TessaviewEx_WriteConf(TVEX_GIS* card, BYTE port, UINT64 offset, UINT64 value);
NUVGRB_STATUS noexp_TessaviewEx_ReadConf(TVEX_GIS* card, BYTE port, UINT64 offset, UINT64* value);
NUVGRB_STATUS noexp_TessaviewEx_AllocPhysMemory(TVEX_GIS* card, DWORD first, DWORD second,
                                                NUVGRB_PhysMemory* descriptor);
NUVGRB_STATUS noexp_TessaviewEx_FreePhysMemory(TVEX_GIS* card, const NUVGRB_PhysMemory* descriptor);
NUVGRB_STATUS noexp_TessaviewEx_LoadLogOptions(TVEX_GIS* card);
NUVGRB_STATUS noexp_TessaviewEx_FlushLog(TVEX_GIS* card);
