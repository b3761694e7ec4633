// The UART and virtual COM port exports: checks, dispatch by device type and the
// translation between baud codes and rates.
#include "nuvgrb/NUVGRB_uart.h"

#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "NUVGRB_serialcodes.h"
#include "TessaviewEx.h"

// Turns a UART request on a card handle into a call of the back-end that drives the card. The Ex
// functions check their arguments and pass the work to NUVGRB_ByDevice with one lambda per card
// family, or to NUVGRB_ExpressOnly where only the Express back-end has a call. The forms without
// Ex read bPort from the handle and go through their Ex counterpart, so both share one path. The
// port reaches only the Express calls; the CardBus ones take none. Ex calls speak in rates, while
// the older calls and the CardBus driver use baud codes. No state is kept here between calls.
NUVGRB_LOG_SOURCE("UartProxyFunctions", "NUVGRB3")

namespace {

// A NULL count, rate or code pointer: 5 without a record.
#define NUVGRB_CHECK_SILENT(p)                                            \
  do {                                                                    \
    if ((p) == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER); \
  } while (0)

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_InitEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_UART_Init(card, port); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_UART_Init(card); });
}

// The handle check has to stay ahead of the call, because bPort is read through the handle.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Init(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_InitEx(hNUVGRB, hNUVGRB->bPort);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DoneEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ExpressOnly(hNUVGRB,
                            [&](TVEX_GIS* card) { return TessaviewEx_UART_Done(card, port); });
}

// Accepts a rate or a baud code in the same argument. The two cannot be confused: codes end at 215
// and the table's rates begin at 9600. On an Express card 215 is sent as 9600; on a CardBus card
// 9600 is sent as 215 and 215 stays as it is.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t rate) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        // A baud code is taken for its rate; anything else goes to the driver as a
        // rate, which refuses what it does not know.
        uint32_t value = rate;
        // The result is ignored on purpose: without a match the lookup leaves value alone, so it
        // still holds the caller's number.
        NUVGRB_BaudCodeToRate(rate, &value);
        return TessaviewEx_UART_SetBaudRate(card, port, value);
      },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        uint8_t code = 0;
        uint32_t unused = 0;
        // The lookup compares all 32 bits, so 471 (256 + 215) does not pass for code 215, and the
        // narrowing to a byte after a match loses nothing.
        if (NUVGRB_BaudCodeToRate(rate, &unused))
          code = uint8_t(rate);
        else if (!NUVGRB_RateToBaudCode(rate, &code))
          return NUVGRB_NotSupported();
        return NUVGRB2_lib_UART_SetBR(card, code);
      });
}

// The code travels as a rate and is recognised by the Ex call. A byte that is no code, say 100,
// goes to an Express driver as rate 100 and is refused as not supported on a CardBus card.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBR(hNUVGRB hNUVGRB, uint8_t baudCode) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_SetBREx(hNUVGRB, hNUVGRB->bPort, baudCode);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t* pRate) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pRate);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_UART_GetBaudRate(card, port, pRate); },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        BYTE code = 0;
        const NUVGRB_STATUS status = NUVGRB2_lib_UART_GetBR(card, &code);
        // A failed read returns before *pRate is written, so the caller's value survives it.
        if (status != NUVGRB_OK) return status;
        // A code outside the table is handed back as its own number.
        uint32_t rate = code;
        NUVGRB_BaudCodeToRate(code, &rate);
        *pRate = rate;
        return status;
      });
}

// Goes by way of the rate even on a CardBus card: 107 becomes 19200 and then 107 again. A card
// code outside the table, say 200, comes back as rate 200, matches no entry and ends as not
// supported. *pBaudCode is written only on success.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBR(hNUVGRB hNUVGRB, uint8_t* pBaudCode) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pBaudCode);
  uint32_t rate = 0;
  const NUVGRB_STATUS status = NUVGRB_UART_GetBREx(hNUVGRB, hNUVGRB->bPort, &rate);
  if (status != NUVGRB_OK) return status;
  uint8_t code = 0;
  if (!NUVGRB_RateToBaudCode(rate, &code)) return NUVGRB_NotSupported();
  *pBaudCode = code;
  return NUVGRB_OK;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_WriteEx(hNUVGRB hNUVGRB, uint8_t port, const void* data,
                                             uint32_t* pCount, uint32_t timeout) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        // The Express call counts in 64 bits and the export in 32, so a local carries the count in
        // and out.
        UINT64 count = *pCount;
        const NUVGRB_STATUS status =
            TessaviewEx_UART_Write(card, port, static_cast<const BYTE*>(data), &count, timeout);
        *pCount = uint32_t(count);
        // The count is copied back before the status is looked at, so on a failure too the caller
        // gets what the back-end left in it.
        return status;
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_UART_Write(card, data, pCount, timeout); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Write(hNUVGRB hNUVGRB, const void* data, uint32_t* pCount,
                                           uint32_t timeout) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_WriteEx(hNUVGRB, hNUVGRB->bPort, data, pCount, timeout);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_ReadEx(hNUVGRB hNUVGRB, uint8_t port, void* data,
                                            uint32_t* pCount, uint32_t timeout) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        // Same widening as in the write: *pCount goes in as the caller's request and is
        // overwritten with the back-end's count, whatever the status.
        UINT64 count = *pCount;
        const NUVGRB_STATUS status =
            TessaviewEx_UART_Read(card, port, static_cast<BYTE*>(data), &count, timeout);
        *pCount = uint32_t(count);
        return status;
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_UART_Read(card, data, pCount, timeout); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Read(hNUVGRB hNUVGRB, void* data, uint32_t* pCount,
                                          uint32_t timeout) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_ReadEx(hNUVGRB, hNUVGRB->bPort, data, pCount, timeout);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   const COMMTIMEOUTS* lpCommTimeouts) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(lpCommTimeouts);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_UART_SetTimeout(card, port, lpCommTimeouts);
  });
}

// The three below leave the last error to the back-end they call.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   COMMTIMEOUTS* lpCommTimeouts) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(lpCommTimeouts);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_UART_GetTimeout(card, port, lpCommTimeouts);
  });
}

// On a CardBus card this ends in the same back-end call as NUVGRB_UART_InitEx.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_FlushEx(hNUVGRB hNUVGRB, uint8_t port) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_UART_Flush(card, port); },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        // The CardBus card empties its receive buffer by resetting its UART.
        return NUVGRB2_lib_UART_Init(card);
      });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetNumBytesAvailEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t* pCount) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_UART_GetNumBytesAvail(card, port, pCount);
  });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_CreateSerialPortEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t comNumber) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) { return TessaviewEx_UART_CreateSerialPort(card, port, comNumber); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_CreateSerialPort(card, comNumber); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_CreateSerialPort(hNUVGRB hNUVGRB, uint32_t comNumber) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_CreateSerialPortEx(hNUVGRB, hNUVGRB->bPort, comNumber);
}

// The port matters only on an Express card, where it selects the serial port to delete; on a
// CardBus card every port value leads to the same call.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DeleteSerialPortEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_UART_DeleteSerialPort(card, port); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_DeleteSerialPort(card); });
}

// bPort is read anew at each call, so on an Express card it must be the same as when
// NUVGRB_CreateSerialPort ran for this to address the same port.
NUVGRB_API NUVGRB_STATUS NUVGRB_DeleteSerialPort(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_UART_DeleteSerialPortEx(hNUVGRB, hNUVGRB->bPort);
}

}  // extern "C"
