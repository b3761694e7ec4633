// Serial communication calls, each carried to the device as the standard serial
// control requests with the payload records serial drivers take.
#include <cstring>

#include "win32/comm.h"
#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

// Packs the serial device type, function number, transfer method and access into one code. The
// function number sits two bits up, above the method, so SerialCode(1) ends in 0x0004.
constexpr DWORD SerialCode(DWORD function) {
  return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr DWORD kSetBaudRate = SerialCode(1);
constexpr DWORD kSetQueueSize = SerialCode(2);
constexpr DWORD kSetLineControl = SerialCode(3);
constexpr DWORD kSetTimeouts = SerialCode(7);
constexpr DWORD kGetTimeouts = SerialCode(8);
constexpr DWORD kSetDtr = SerialCode(9);
constexpr DWORD kClrDtr = SerialCode(10);
constexpr DWORD kSetRts = SerialCode(12);
constexpr DWORD kClrRts = SerialCode(13);
constexpr DWORD kGetWaitMask = SerialCode(16);
constexpr DWORD kSetWaitMask = SerialCode(17);
constexpr DWORD kWaitOnMask = SerialCode(18);
constexpr DWORD kPurge = SerialCode(19);
constexpr DWORD kGetBaudRate = SerialCode(20);
constexpr DWORD kGetLineControl = SerialCode(21);
constexpr DWORD kGetChars = SerialCode(22);
constexpr DWORD kSetChars = SerialCode(23);
constexpr DWORD kGetHandflow = SerialCode(24);
constexpr DWORD kSetHandflow = SerialCode(25);
constexpr DWORD kGetModemStatus = SerialCode(26);
constexpr DWORD kGetCommStatus = SerialCode(27);
constexpr DWORD kGetProperties = SerialCode(29);
// Pins both ends of the table at compile time: function 29 shifted left by two is 116, or 0x74,
// under device type 0x1B.
static_assert(kSetBaudRate == 0x1B0004u && kGetProperties == 0x1B0074u);

// Payload records of the requests.
struct SerialBaudRate {
  ULONG BaudRate;
};
// Member order is the order of the bytes sent, and SetCommState fills the record by position, so
// reordering the members would swap settings on the device.
struct SerialLineControl {
  UCHAR StopBits, Parity, WordLength;
};
static_assert(sizeof(SerialLineControl) == 3);
struct SerialHandflow {
  ULONG ControlHandShake, FlowReplace;
  LONG XonLimit, XoffLimit;
};
static_assert(sizeof(SerialHandflow) == 16);
// BreakChar has no counterpart in the DCB: SetCommState sends it as 0 and GetCommState drops it.
struct SerialChars {
  UCHAR EofChar, ErrorChar, BreakChar, EventChar, XonChar, XoffChar;
};
static_assert(sizeof(SerialChars) == 6);
struct SerialTimeouts {
  ULONG ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant,
      WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant;
};
// Five 32-bit fields make 20 bytes. The equal size lets the timeout calls copy one record over the
// other with memcpy.
static_assert(sizeof(SerialTimeouts) == 20 && sizeof(SerialTimeouts) == sizeof(COMMTIMEOUTS));
struct SerialStatus {
  ULONG Errors, HoldReasons, AmountInInQueue, AmountInOutQueue;
  BOOLEAN EofReceived, WaitForImmediate;
};
// Four ULONGs and two one-byte flags take 18 bytes; alignment to 4 pads the record to 20.
static_assert(sizeof(SerialStatus) == 20);
struct SerialQueueSize {
  ULONG InSize, OutSize;
};

// SERIAL_HANDFLOW::ControlHandShake.
constexpr ULONG kDtrControl = 0x01, kDtrHandshake = 0x02, kCtsHandshake = 0x08,
                kDsrHandshake = 0x10, kDsrSensitivity = 0x40, kErrorAbort = 0x80000000u;
// DTR control is a two-bit field, so GetCommState masks it out and compares it as a whole.
constexpr ULONG kDtrMask = 0x03;
// SERIAL_HANDFLOW::FlowReplace.
constexpr ULONG kAutoTransmit = 0x01, kAutoReceive = 0x02, kErrorChar = 0x04, kNullStripping = 0x08,
                kRtsControl = 0x40, kRtsHandshake = 0x80, kTransmitToggle = 0xC0, kRtsMask = 0xC0,
                kXoffContinue = 0x80000000u;
// SERIAL_STATUS::Errors.
constexpr ULONG kErrBreak = 0x01, kErrFraming = 0x02, kErrOverrun = 0x04, kErrQueueOverrun = 0x08,
                kErrParity = 0x10;
// SERIAL_STATUS::HoldReasons.
constexpr ULONG kHoldCts = 0x01, kHoldDsr = 0x02, kHoldDcd = 0x04, kHoldXon = 0x08,
                kHoldXoffSent = 0x10;

// One request, waited for: the handle may have been opened for overlapped I/O, so
// the request always carries its own OVERLAPPED and event.
BOOL Ioctl(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
           DWORD* returned = nullptr) {
  OVERLAPPED ov{};
  // The event is manual-reset and starts unsignaled. Once the request completes it stays set, so
  // the wait below cannot miss a completion that came early.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return FALSE;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &bytes, &ov);
  // Pending is not a failure here: the call blocks until the device answers and takes the final
  // result and byte count from that answer.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &bytes, TRUE);
  // Saved before CloseHandle, which may overwrite the last error that Optional and the callers go
  // on to read.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(ov.hEvent);
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  // The count is stored on success alone; a failed request leaves the caller's variable untouched.
  if (returned) *returned = bytes;
  return TRUE;
}

// A request the device may leave unimplemented.
bool RefusedAsUnimplemented() {
  // Reads the thread's last error, so no other call may come between the failed request and this
  // check.
  DWORD e = GetLastError();
  return e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED;
}

BOOL Optional(BOOL ok) {
  // Success is tested first, so a stale error code from an earlier call is not consulted when the
  // request went through.
  return ok || RefusedAsUnimplemented();
}

bool ValidPointer(const void* p) {
  if (p) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

// Rate and line control are mandatory; special characters, flow control and the
// DTR/RTS lines are sent next and a device that does not implement them (a bridge
// without modem lines) may refuse them as unimplemented without failing the call.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (!ValidPointer(lpDCB)) return FALSE;
  const DCB& d = *lpDCB;
  // The DCB is checked before the first request, so a bad one changes nothing on the device.
  // Accepted are 5 to 8 data bits, parity values up to SPACEPARITY and stop-bit values up to
  // TWOSTOPBITS.
  if (d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > SPACEPARITY || d.StopBits > TWOSTOPBITS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SerialBaudRate baud{d.BaudRate};
  // Requests take effect one after another without rollback: if line control fails next, the new
  // rate has already been set.
  if (!Ioctl(hFile, kSetBaudRate, &baud, sizeof baud, nullptr, 0)) return FALSE;
  SerialLineControl line{d.StopBits, d.Parity, d.ByteSize};
  if (!Ioctl(hFile, kSetLineControl, &line, sizeof line, nullptr, 0)) return FALSE;

  SerialChars chars{UCHAR(d.EofChar), UCHAR(d.ErrorChar), 0,
                    UCHAR(d.EvtChar), UCHAR(d.XonChar),   UCHAR(d.XoffChar)};
  if (!Optional(Ioctl(hFile, kSetChars, &chars, sizeof chars, nullptr, 0))) return FALSE;

  // Starts with all features off, so a clear DCB flag or DTR_CONTROL_DISABLE simply adds no bit.
  // The fBinary and fParity fields are not read by this call.
  SerialHandflow flow{};
  if (d.fDtrControl == DTR_CONTROL_ENABLE) flow.ControlHandShake |= kDtrControl;
  if (d.fDtrControl == DTR_CONTROL_HANDSHAKE) flow.ControlHandShake |= kDtrHandshake;
  if (d.fOutxCtsFlow) flow.ControlHandShake |= kCtsHandshake;
  if (d.fOutxDsrFlow) flow.ControlHandShake |= kDsrHandshake;
  if (d.fDsrSensitivity) flow.ControlHandShake |= kDsrSensitivity;
  if (d.fAbortOnError) flow.ControlHandShake |= kErrorAbort;
  if (d.fOutX) flow.FlowReplace |= kAutoTransmit;
  if (d.fInX) flow.FlowReplace |= kAutoReceive;
  if (d.fErrorChar) flow.FlowReplace |= kErrorChar;
  if (d.fNull) flow.FlowReplace |= kNullStripping;
  if (d.fTXContinueOnXoff) flow.FlowReplace |= kXoffContinue;
  // fRtsControl holds one value, so at most one of these three tests sets bits. Toggle is both
  // bits of the field, 0xC0, and not a third flag.
  if (d.fRtsControl == RTS_CONTROL_ENABLE) flow.FlowReplace |= kRtsControl;
  if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) flow.FlowReplace |= kRtsHandshake;
  if (d.fRtsControl == RTS_CONTROL_TOGGLE) flow.FlowReplace |= kTransmitToggle;
  flow.XonLimit = LONG(d.XonLim);
  flow.XoffLimit = LONG(d.XoffLim);
  if (!Optional(Ioctl(hFile, kSetHandflow, &flow, sizeof flow, nullptr, 0))) return FALSE;

  // The lines a handshake does not drive follow the DCB.
  if (d.fDtrControl != DTR_CONTROL_HANDSHAKE &&
      !Optional(Ioctl(hFile, d.fDtrControl == DTR_CONTROL_ENABLE ? kSetDtr : kClrDtr, nullptr, 0,
                      nullptr, 0)))
    return FALSE;
  // Under handshake or toggle the driver moves RTS itself, so no explicit request is sent.
  // Otherwise the line is raised for ENABLE and dropped for DISABLE.
  if (d.fRtsControl != RTS_CONTROL_HANDSHAKE && d.fRtsControl != RTS_CONTROL_TOGGLE &&
      !Optional(Ioctl(hFile, d.fRtsControl == RTS_CONTROL_ENABLE ? kSetRts : kClrRts, nullptr, 0,
                      nullptr, 0)))
    return FALSE;
  // An optional request that was refused leaves its error code behind; it is wiped so that a
  // successful call reports no error.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (!ValidPointer(lpDCB)) return FALSE;
  // The four answers land in locals, and the caller's DCB is written after the last one succeeds,
  // so a failure half-way leaves it as it was.
  SerialBaudRate baud{};
  SerialLineControl line{};
  SerialChars chars{};
  SerialHandflow flow{};
  if (!Ioctl(hFile, kGetBaudRate, nullptr, 0, &baud, sizeof baud) ||
      !Ioctl(hFile, kGetLineControl, nullptr, 0, &line, sizeof line) ||
      !Ioctl(hFile, kGetChars, nullptr, 0, &chars, sizeof chars) ||
      !Ioctl(hFile, kGetHandflow, nullptr, 0, &flow, sizeof flow))
    return FALSE;
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = baud.BaudRate;
  d.fBinary = 1;
  // Line control carries the parity kind but no separate enable flag, so the flag is derived from
  // the kind.
  d.fParity = line.Parity != NOPARITY;
  d.fOutxCtsFlow = (flow.ControlHandShake & kCtsHandshake) != 0;
  d.fOutxDsrFlow = (flow.ControlHandShake & kDsrHandshake) != 0;
  ULONG dtr = flow.ControlHandShake & kDtrMask;
  // A field with both bits set matches neither test and reads back as disabled.
  d.fDtrControl = dtr == kDtrHandshake ? DTR_CONTROL_HANDSHAKE
                  : dtr == kDtrControl ? DTR_CONTROL_ENABLE
                                       : DTR_CONTROL_DISABLE;
  d.fDsrSensitivity = (flow.ControlHandShake & kDsrSensitivity) != 0;
  d.fTXContinueOnXoff = (flow.FlowReplace & kXoffContinue) != 0;
  d.fOutX = (flow.FlowReplace & kAutoTransmit) != 0;
  d.fInX = (flow.FlowReplace & kAutoReceive) != 0;
  d.fErrorChar = (flow.FlowReplace & kErrorChar) != 0;
  d.fNull = (flow.FlowReplace & kNullStripping) != 0;
  ULONG rts = flow.FlowReplace & kRtsMask;
  // The field is compared whole because 0xC0 for toggle contains both the 0x40 of plain enable and
  // the 0x80 of handshake; single-bit tests would confuse the three.
  d.fRtsControl = rts == kTransmitToggle ? RTS_CONTROL_TOGGLE
                  : rts == kRtsHandshake ? RTS_CONTROL_HANDSHAKE
                  : rts == kRtsControl   ? RTS_CONTROL_ENABLE
                                         : RTS_CONTROL_DISABLE;
  d.fAbortOnError = (flow.ControlHandShake & kErrorAbort) != 0;
  // The device record holds 32-bit limits and the DCB 16-bit ones; the cast keeps the low half.
  d.XonLim = WORD(flow.XonLimit);
  d.XoffLim = WORD(flow.XoffLimit);
  d.ByteSize = line.WordLength;
  d.Parity = line.Parity;
  d.StopBits = line.StopBits;
  d.XonChar = char(chars.XonChar);
  d.XoffChar = char(chars.XoffChar);
  d.ErrorChar = char(chars.ErrorChar);
  d.EofChar = char(chars.EofChar);
  d.EvtChar = char(chars.EventChar);
  *lpDCB = d;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (!ValidPointer(lpCommTimeouts)) return FALSE;
  SerialTimeouts t;
  // The record is copied whole, so callers who want to change one timeout must first fetch the
  // current set with GetCommTimeouts.
  std::memcpy(&t, lpCommTimeouts, sizeof t);
  return Ioctl(hFile, kSetTimeouts, &t, sizeof t, nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (!ValidPointer(lpCommTimeouts)) return FALSE;
  SerialTimeouts t{};
  if (!Ioctl(hFile, kGetTimeouts, nullptr, 0, &t, sizeof t)) return FALSE;
  // Copied out after the request succeeded, so a failure leaves the caller's record unchanged.
  std::memcpy(lpCommTimeouts, &t, sizeof t);
  return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  // The flags go to the device unchanged; which combinations are valid is for the driver to
  // decide.
  ULONG mask = dwFlags;
  return Ioctl(hFile, kPurge, &mask, sizeof mask, nullptr, 0);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  ULONG mask = dwEvtMask;
  return Ioctl(hFile, kSetWaitMask, &mask, sizeof mask, nullptr, 0);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  if (!ValidPointer(lpEvtMask)) return FALSE;
  ULONG mask = 0;
  if (!Ioctl(hFile, kGetWaitMask, nullptr, 0, &mask, sizeof mask)) return FALSE;
  *lpEvtMask = mask;
  return TRUE;
}

BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  if (!ValidPointer(lpEvtMask)) return FALSE;
  // The device writes the event mask straight into lpEvtMask, so that variable and the OVERLAPPED
  // must stay valid until the request completes. A wait still in progress returns FALSE with
  // ERROR_IO_PENDING.
  if (lpOverlapped)
    return DeviceIoControl(hFile, kWaitOnMask, nullptr, 0, lpEvtMask, sizeof(DWORD), nullptr,
                           lpOverlapped);
  // Without an OVERLAPPED the calling thread blocks inside Ioctl until the device ends the wait.
  return Ioctl(hFile, kWaitOnMask, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  if (!ValidPointer(lpModemStat)) return FALSE;
  ULONG status = 0;
  if (!Ioctl(hFile, kGetModemStatus, nullptr, 0, &status, sizeof status)) return FALSE;
  *lpModemStat = status;
  return TRUE;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  SerialStatus s{};
  if (!Ioctl(hFile, kGetCommStatus, nullptr, 0, &s, sizeof s)) return FALSE;
  // Either output pointer may be null; the status request has gone out regardless.
  if (lpErrors) {
    DWORD e = 0;
    // The device and the CE_ flags number the same errors differently, so each bit is translated.
    // Errors 0x06, framing and overrun, becomes CE_FRAME | CE_OVERRUN, which is 0x0A.
    if (s.Errors & kErrBreak) e |= CE_BREAK;
    if (s.Errors & kErrFraming) e |= CE_FRAME;
    if (s.Errors & kErrOverrun) e |= CE_OVERRUN;
    if (s.Errors & kErrQueueOverrun) e |= CE_RXOVER;
    if (s.Errors & kErrParity) e |= CE_RXPARITY;
    *lpErrors = e;
  }
  if (lpStat) {
    COMSTAT c{};
    c.fCtsHold = (s.HoldReasons & kHoldCts) != 0;
    c.fDsrHold = (s.HoldReasons & kHoldDsr) != 0;
    c.fRlsdHold = (s.HoldReasons & kHoldDcd) != 0;
    // Waiting for XON means the other side sent XOFF and output is held; the next flag is the
    // opposite direction, an XOFF sent from here.
    c.fXoffHold = (s.HoldReasons & kHoldXon) != 0;
    c.fXoffSent = (s.HoldReasons & kHoldXoffSent) != 0;
    c.fEof = s.EofReceived != 0;
    c.fTxim = s.WaitForImmediate != 0;
    c.cbInQue = s.AmountInInQueue;
    c.cbOutQue = s.AmountInOutQueue;
    *lpStat = c;
  }
  return TRUE;
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  SerialQueueSize q{dwInQueue, dwOutQueue};
  return Ioctl(hFile, kSetQueueSize, &q, sizeof q, nullptr, 0);
}

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
  if (!ValidPointer(lpCommProp)) return FALSE;
  // The device fills a zeroed local record in the COMMPROP layout itself, so this is the one query
  // that needs no field-by-field translation.
  COMMPROP p{};
  if (!Ioctl(hFile, kGetProperties, nullptr, 0, &p, sizeof p)) return FALSE;
  *lpCommProp = p;
  return TRUE;
}
