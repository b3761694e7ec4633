// The Camera Link serial line of each port: claim and release, baud rate,
// time-outs, blocks of at most 256 bytes each way, flush, bytes waiting and the
// virtual COM port requests.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("\"UART Functions\"", "Tessaview_Ex")

namespace {

constexpr INT kUartCode = 0x55415254;  // 'UART'
constexpr DWORD kBlock = sizeof(_TVExUartRead_Out::data);
static_assert(kBlock == 256 && sizeof(_TVExUartWrite_In::data) == kBlock);

// The port's UART is not open on this card object: 3, without a record.
#define TVEX_UART_CHECK_ACCESS(card, port)                                            \
  do {                                                                                \
    if (HasUARTAccess((card), (port)) == 0) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS); \
  } while (0)

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Stores what the driver now holds as the port's saved copy.
void SaveTimeouts(TVEX_GIS* card, BYTE port, const COMMTIMEOUTS& timeouts)
    TV_REQUIRES(card->hMutex) {
  card->saved[port].timeouts = timeouts;
  card->saved[port].timeoutsStale = false;
}

// Asks the driver for the port's time-outs: true with them in *timeouts.
bool QueryTimeouts(TVEX_GIS* card, BYTE port, COMMTIMEOUTS* timeouts) {
  _TVExUartTimeouts_In in = {};
  _TVExUartTimeouts_Out out = {};
  if (!card->IOCtl(TVEXCTL_GET_UART_TIMEOUT, port, &in, TVEX_HEADER_SIZE, &out, sizeof out))
    return false;
  timeouts->ReadIntervalTimeout = out.timeouts.ReadIntervalTimeout;
  timeouts->ReadTotalTimeoutMultiplier = out.timeouts.ReadTotalTimeoutMultiplier;
  timeouts->ReadTotalTimeoutConstant = out.timeouts.ReadTotalTimeoutConstant;
  timeouts->WriteTotalTimeoutMultiplier = out.timeouts.WriteTotalTimeoutMultiplier;
  timeouts->WriteTotalTimeoutConstant = out.timeouts.WriteTotalTimeoutConstant;
  return true;
}

// A read or write with its own time-out changes the driver's time-outs when the
// driver takes the request; the saved copy follows. A copy that does not
// exist yet is first read from the driver, so that the other values are the
// driver's and not zeros; when that fails there is no copy to keep in step.
void EnsureSavedTimeouts(TVEX_GIS* card, BYTE port) {
  {
    CAutoLockMutex lock(card->hMutex);
    if (card->saved[port].timeouts) return;
  }
  COMMTIMEOUTS current = {};
  const bool ok = QueryTimeouts(card, port, &current);
  // The query belongs to the transfer's preparation: its failure is not the
  // transfer's, which goes on and reports its own outcome.
  NUVGRB_SetCardLastError(NUVGRB_OK);
  if (!ok) return;
  CAutoLockMutex lock(card->hMutex);
  if (!card->saved[port].timeouts) SaveTimeouts(card, port, current);
}

void FollowPerCallTimeout(TVEX_GIS* card, BYTE port, DWORD timeout, bool read) {
  CAutoLockMutex lock(card->hMutex);
  std::optional<COMMTIMEOUTS>& saved = card->saved[port].timeouts;
  if (!saved) return;
  if (read) {
    saved->ReadTotalTimeoutConstant = timeout;
    saved->ReadIntervalTimeout = 0;
    saved->ReadTotalTimeoutMultiplier = 0;
  } else {
    saved->WriteTotalTimeoutConstant = timeout;
    saved->WriteTotalTimeoutMultiplier = 0;
  }
}

// The driver keeps the time-out of every block it takes as the port's write
// constant, also of a block that then fails (the camera gone mid-block), and a
// block that carried what was left of the call's time-out leaves less than the
// caller asked for. The port's setting is the call's time-out, which the saved
// copy already holds: only the write values are put back, the read values stay
// as the driver holds them, since a read on another thread may have just changed
// them. When the driver cannot be reached, the copy is marked for the hot-plug
// restore to send.
void RestoreWriteTimeout(TVEX_GIS* card, BYTE port, DWORD timeout) {
  const NUVGRB_STATUS status = NUVGRB_GetCardLastError();
  const DWORD driver = NUVGRB_GetDriverLastError();
  COMMTIMEOUTS held = {};
  bool restored = false;
  if (QueryTimeouts(card, port, &held)) {
    _TVExUartTimeouts_In in = {};
    in.timeouts = {held.ReadIntervalTimeout, held.ReadTotalTimeoutMultiplier,
                   held.ReadTotalTimeoutConstant, 0, timeout};
    _TVExResult_Out out = {};
    restored = card->IOCtl(TVEXCTL_SET_UART_TIMEOUT, port, &in, sizeof in, &out, sizeof out);
  }
  if (!restored) {
    CAutoLockMutex lock(card->hMutex);
    if (card->saved[port].timeouts) card->saved[port].timeoutsStale = true;
  }
  // The write's outcome is what the caller hears, not this repair's.
  NUVGRB_SetCardLastError(status);
  NUVGRB_SetDriverLastError(driver);
}

void LogHexDump(const BYTE* data, UINT64 size) {
  if (size == 0 || !LogIsEnabled(GetLogHandle(), LOG_SEVERITY_DEBUG, GetLogModuleHandle())) return;
  WCHAR text[200] = {};
  size_t used = 0;
  for (UINT64 i = 0; i < std::min<UINT64>(size, 10); ++i) {
    WCHAR one[20] = {};
    const int n = _snwprintf(one, 20, u"%02X ", data[i]);
    if (n <= 0 || used + size_t(n) >= 200) break;
    memcpy(text + used, one, size_t(n) * sizeof(WCHAR));
    used += size_t(n);
  }
  LOG_MESSAGE(LOG_SEVERITY_DEBUG, kUartCode, u"data=%ls", text);
}

}  // namespace

LONG HasUARTAccess(TVEX_GIS* card, BYTE port) {
  NUVGRB_SetCardLastError(NUVGRB_OK);
  CAutoLockMutex lock(card->hMutex);
  return card->nUartOpen[port];
}

NUVGRB_STATUS TessaviewEx_UART_Init(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  CAutoLockMutex lock(card->hMutex);
  if (card->nUartOpen[port] != 0) {
    InterlockedIncrement(&card->nUartOpen[port]);
    LOG_MESSAGE(LOG_SEVERITY_TRACE, INT(NUVGRB_GetCardLastError()),
                u"UART channel %d already opened", port);
    return NUVGRB_GetCardLastError();
  }
  const DWORD bit = 1u << (TVEX_ACCESS_UART_0_N + port);
  card->dwAccessMask |= bit;
  InterlockedIncrement(&card->nUartOpen[port]);
  if (!card->SendAccessMask(port)) {
    card->dwAccessMask &= ~bit;
    InterlockedDecrement(&card->nUartOpen[port]);
    // Another handle owns the port's UART; the driver's answer stays in the
    // driver last error.
    return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  }
  const NUVGRB_STATUS status = TessaviewEx_UART_Flush(card, port);
  if (status != NUVGRB_OK) {
    // An open that reports failure must not leave the port claimed: the caller
    // will not call Done for it.
    card->dwAccessMask &= ~bit;
    InterlockedDecrement(&card->nUartOpen[port]);
    card->SendAccessMask(port);
    return NUVGRB_Fail(status);
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_Done(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  CAutoLockMutex lock(card->hMutex);
  if (card->nUartOpen[port] == 0) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  if (InterlockedDecrement(&card->nUartOpen[port]) == 0) {
    card->dwAccessMask &= ~(1u << (TVEX_ACCESS_UART_0_N + port));
    // A read or write of the claim still waiting in the driver ends with it: left
    // there, it would take the next owner's bytes.
    card->BeginUartRelease(port);
    card->SendAccessMask(port);
    card->EndUartRelease(port);
  }
  card->saved[port].timeouts.reset();
  card->saved[port].timeoutsStale = false;
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_SetBaudRate(TVEX_GIS* card, BYTE port, DWORD baudRate) {
  LOG_FUNCTION();
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"TessaviewEx_UART_SetBaudRate(hGrabber=0x%p, port=%d, nBaudRate=%d)", card, port,
              baudRate);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  TVEX_CHECK_CARD_PORT(card, port);
  TVEX_UART_CHECK_ACCESS(card, port);
  {
    CAutoLockMutex lock(card->hMutex);
    card->saved[port].baudRate = LONG(baudRate);
  }
  _TVExUartBaudRate_In in = {};
  in.BaudRate = baudRate;
  in.Divisor = 0;
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_SET_UART_BR, port, &in, sizeof in, &out, sizeof out);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_GetBaudRate(TVEX_GIS* card, BYTE port, DWORD* baudRate) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_UART_CHECK_ACCESS(card, port);
  _TVExIoctlHeader in = {};
  _TVExUartBaudRate_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_UART_BR, port, &in, sizeof in, &out, sizeof out) &&
      baudRate != nullptr)
    *baudRate = out.BaudRate;
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_SetTimeout(TVEX_GIS* card, BYTE port, const COMMTIMEOUTS* timeouts) {
  TVEX_ENTER_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER_LOGGED(timeouts, "lpCommTimeouts is NULL");
  TVEX_UART_CHECK_ACCESS(card, port);
  // The copy is what the driver holds, so it changes only when the driver took the
  // values. Without a copy nothing is known of the driver's values: send them.
  CAutoLockMutex lock(card->hMutex);
  const SavedCopies& saved = card->saved[port];
  const COMMTIMEOUTS wanted = *timeouts;
  if (saved.timeouts && !saved.timeoutsStale && SameTimeouts(*saved.timeouts, wanted))
    return NUVGRB_OK;
  _TVExUartTimeouts_In in = {};
  in.timeouts = {wanted.ReadIntervalTimeout, wanted.ReadTotalTimeoutMultiplier,
                 wanted.ReadTotalTimeoutConstant, wanted.WriteTotalTimeoutMultiplier,
                 wanted.WriteTotalTimeoutConstant};
  _TVExResult_Out out = {};
  if (card->IOCtl(TVEXCTL_SET_UART_TIMEOUT, port, &in, sizeof in, &out, sizeof out))
    SaveTimeouts(card, port, wanted);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_GetTimeout(TVEX_GIS* card, BYTE port, COMMTIMEOUTS* timeouts) {
  TVEX_ENTER_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER_LOGGED(timeouts, "lpCommTimeouts is NULL");
  TVEX_UART_CHECK_ACCESS(card, port);
  CAutoLockMutex lock(card->hMutex);
  // A copy marked stale holds what the restore is to send again: still the
  // values this object set, and not to be overwritten by the driver's defaults.
  if (card->saved[port].timeouts) {
    *timeouts = *card->saved[port].timeouts;
    return NUVGRB_OK;
  }
  // A failed query leaves no copy behind, so the next call asks the driver again.
  COMMTIMEOUTS current = {};
  if (QueryTimeouts(card, port, &current)) {
    SaveTimeouts(card, port, current);
    *timeouts = current;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_Write(TVEX_GIS* card, BYTE port, const BYTE* data, UINT64* size,
                                     DWORD timeout) {
  LOG_FUNCTION();
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Enter TessaviewEx_UART_Write(hGrabber=0x%p, port=%d, data=0x%p, data_size=%d)",
              card, port, data, size != nullptr ? int(*size) : 0);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  TVEX_CHECK_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER(data);
  NUVGRB_CHECK_POINTER_LOGGED(size, "data_size is NULL");
  TVEX_UART_CHECK_ACCESS(card, port);
  // The call's time-out is the port's write constant from now on, however the
  // write ends: the saved copy says so before the first block, and the driver is
  // brought to it at the end wherever a block may have left it something else.
  const bool timed = timeout != 0 && *size != 0;
  if (timed) {
    EnsureSavedTimeouts(card, port);
    FollowPerCallTimeout(card, port, timeout, false);
  }

  // A time-out of the call bounds the whole write: each block gets what is left of
  // it, and a block the driver ended on its time-out (fewer bytes than given) ends
  // the write. Without one, each block has the port's own write time-outs.
  const ULONGLONG deadline = GetTickCount64() + timeout;
  const UINT64 total = *size;
  *size = 0;
  bool strayed = false;  // the driver may hold another write constant than the call's
  while (*size < total) {
    DWORD blockTimeout = timeout;
    if (timeout != 0 && *size != 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) {
        NUVGRB_SetCardLastError(NUVGRB_ERR_UART_TIMEOUT);
        break;
      }
      blockTimeout = DWORD(deadline - now);
    }
    const DWORD length = DWORD(std::min<UINT64>(total - *size, kBlock));
    _TVExUartWrite_In in = {};
    memcpy(in.data, data + *size, length);
    in.length = length;
    in.timeout = blockTimeout;
    _TVExUartWrite_Out out = {};
    const bool sent = card->UartIOCtl(TVEXCTL_UART_WRITE, port, &in, sizeof in, &out, sizeof out);
    // A failed block may have been refused before the driver took its time-out, or
    // after: either way the driver is set again below.
    strayed = strayed || !sent || blockTimeout != timeout;
    if (!sent) break;
    // The driver never reports more than it was given; a reply that does is not
    // allowed to push the count past the data.
    const DWORD done = std::min(out.length, length);
    *size += done;
    if (done < length) {
      NUVGRB_SetDriverLastError(out.Result);
      NUVGRB_SetCardLastError(NUVGRB_ERR_UART_TIMEOUT);
      break;
    }
  }
  if (timed && strayed) RestoreWriteTimeout(card, port, timeout);
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Leave TessaviewEx_UART_Write(hGrabber=0x%p, port=%d, data=0x%p, data_size=%d)",
              card, port, data, int(*size));
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_Read(TVEX_GIS* card, BYTE port, BYTE* data, UINT64* size,
                                    DWORD timeout) {
  LOG_FUNCTION();
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Enter TessaviewEx_UART_Read(hGrabber=0x%p, port=%d, data=0x%p, data_size=%d)", card,
              port, data, size != nullptr ? int(*size) : 0);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  TVEX_CHECK_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER(data);
  NUVGRB_CHECK_POINTER_LOGGED(size, "data_size is NULL");
  TVEX_UART_CHECK_ACCESS(card, port);
  if (timeout != 0 && *size != 0) EnsureSavedTimeouts(card, port);

  const UINT64 total = *size;
  *size = 0;
  bool first = true;
  while (*size < total) {
    const DWORD length = DWORD(std::min<UINT64>(total - *size, kBlock));
    _TVExUartRead_In in = {};
    in.length = length;
    in.timeout = timeout;
    _TVExUartRead_Out out = {};
    if (!card->UartIOCtl(TVEXCTL_UART_READ, port, &in, sizeof in, &out, sizeof out)) break;
    if (first && timeout != 0) FollowPerCallTimeout(card, port, timeout, true);
    first = false;
    // Bounded by what was asked for (and so by the reply's data field and the
    // caller's room), whatever the reply claims.
    const DWORD count = std::min(out.length, length);
    if (count == 0) {
      if (*size == 0) {
        NUVGRB_SetDriverLastError(out.Result);
        NUVGRB_SetCardLastError(NUVGRB_ERR_UART_TIMEOUT);
      }
      break;
    }
    LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode, u"CopyMemory size=%d (0x%08X)", count, count);
    memcpy(data + *size, out.data, count);
    *size += count;
    // A short block means the line went quiet: return what came.
    if (count < kBlock) break;
  }
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Leave TessaviewEx_UART_Read(hGrabber=0x%p, port=%d, data=0x%p, data_size=%d)", card,
              port, data, int(*size));
  LogHexDump(data, *size);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_Flush(TVEX_GIS* card, BYTE port) {
  LOG_FUNCTION();
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode, u"TessaviewEx_UART_Flush(hGrabber=0x%p, port=%d)",
              card, port);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  TVEX_CHECK_CARD_PORT(card, port);
  TVEX_UART_CHECK_ACCESS(card, port);
  _TVExIoctlHeader in = {};
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_UART_FLUSH_RX, port, &in, sizeof in, &out, sizeof out);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_GetNumBytesAvail(TVEX_GIS* card, BYTE port, DWORD* count) {
  LOG_FUNCTION();
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Enter TessaviewEx_UART_GetNumBytesAvail(hGrabber=0x%p, port=%d, numBytes=%d)", card,
              port, count != nullptr ? int(*count) : 0);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  TVEX_CHECK_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER_LOGGED(count, "numBytes is NULL");
  TVEX_UART_CHECK_ACCESS(card, port);
  _TVExIoctlHeader in = {};
  _TVExUartRxCount_Out out = {};
  if (card->IOCtl(TVEXCTL_UART_GET_RX_COUNT, port, &in, sizeof in, &out, sizeof out))
    *count = out.count;
  LOG_MESSAGE(LOG_SEVERITY_TRACE, kUartCode,
              u"Leave TessaviewEx_UART_GetNumBytesAvail(hGrabber=0x%p, port=%d, numBytes=%d)", card,
              port, int(*count));
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_CreateSerialPort(TVEX_GIS* card, BYTE port, DWORD comNumber) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_UART_CHECK_ACCESS(card, port);
  _TVExUartSerialPort_In in = {};
  in.ComNumber = comNumber;
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_UART_CREATE_SERIAL_PORT, port, &in, sizeof in, &out, sizeof out);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_UART_DeleteSerialPort(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_UART_CHECK_ACCESS(card, port);
  _TVExIoctlHeader in = {};
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_UART_DELETE_SERIAL_PORT, port, &in, sizeof in, &out, sizeof out);
  return NUVGRB_GetCardLastError();
}
