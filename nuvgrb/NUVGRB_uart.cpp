// The UART and virtual COM port exports: checks, dispatch by device type and the
// translation between baud codes and rates.
#include "nuvgrb/NUVGRB_uart.h"

#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_serialcodes.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("UartProxyFunctions", "NUVGRB3")

namespace {

// A NULL count, rate or code pointer: 5 without a record.
#define NUVGRB_CHECK_SILENT(p)                                            \
  do {                                                                    \
    if ((p) == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER); \
  } while (0)

NUVGRB_STATUS NotSupported() {
  return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_InitEx(hNUVGRB hNUVGRB, uint8_t port) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_UART_Init(PciExpress(hNUVGRB), port);
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_UART_Init(CardBus(hNUVGRB));
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Init(hNUVGRB hNUVGRB) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_InitEx(hNUVGRB, hNUVGRB->bPort);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DoneEx(hNUVGRB hNUVGRB, uint8_t port) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TVEX)
    return TessaviewEx_UART_Done(PciExpress(hNUVGRB), port);
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t rate) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX: {
      // A baud code is taken for its rate; anything else goes to the driver as a
      // rate, which refuses what it does not know.
      uint32_t value = rate;
      NUVGRB_BaudCodeToRate(rate, &value);
      return TessaviewEx_UART_SetBaudRate(PciExpress(hNUVGRB), port, value);
    }
    case NUVGRB_DEVICE_TV: {
      uint8_t code = 0;
      uint32_t unused = 0;
      if (NUVGRB_BaudCodeToRate(rate, &unused))
        code = uint8_t(rate);
      else if (!NUVGRB_RateToBaudCode(rate, &code))
        return NotSupported();
      return NUVGRB2_lib_UART_SetBR(CardBus(hNUVGRB), code);
    }
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBR(hNUVGRB hNUVGRB, uint8_t baudCode) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_SetBREx(hNUVGRB, hNUVGRB->bPort, baudCode);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t* pRate) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pRate);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_UART_GetBaudRate(PciExpress(hNUVGRB), port, pRate);
    case NUVGRB_DEVICE_TV: {
      BYTE code = 0;
      const NUVGRB_STATUS status = NUVGRB2_lib_UART_GetBR(CardBus(hNUVGRB), &code);
      if (status != NUVGRB_OK) return status;
      // A code outside the table is handed back as its own number.
      uint32_t rate = code;
      NUVGRB_BaudCodeToRate(code, &rate);
      *pRate = rate;
      return status;
    }
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBR(hNUVGRB hNUVGRB, uint8_t* pBaudCode) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pBaudCode);
  uint32_t rate = 0;
  const NUVGRB_STATUS status = NUVGRB_UART_GetBREx(hNUVGRB, hNUVGRB->bPort, &rate);
  if (status != NUVGRB_OK) return status;
  uint8_t code = 0;
  if (!NUVGRB_RateToBaudCode(rate, &code)) return NotSupported();
  *pBaudCode = code;
  return NUVGRB_OK;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_WriteEx(hNUVGRB hNUVGRB, uint8_t port, const void* data,
                                             uint32_t* pCount, uint32_t timeout) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX: {
      UINT64 count = *pCount;
      const NUVGRB_STATUS status = TessaviewEx_UART_Write(
          PciExpress(hNUVGRB), port, static_cast<const BYTE*>(data), &count, timeout);
      *pCount = uint32_t(count);
      return status;
    }
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_UART_Write(CardBus(hNUVGRB), data, pCount, timeout);
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Write(hNUVGRB hNUVGRB, const void* data, uint32_t* pCount,
                                           uint32_t timeout) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_WriteEx(hNUVGRB, hNUVGRB->bPort, data, pCount, timeout);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_ReadEx(hNUVGRB hNUVGRB, uint8_t port, void* data,
                                            uint32_t* pCount, uint32_t timeout) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX: {
      UINT64 count = *pCount;
      const NUVGRB_STATUS status = TessaviewEx_UART_Read(PciExpress(hNUVGRB), port,
                                                         static_cast<BYTE*>(data), &count, timeout);
      *pCount = uint32_t(count);
      return status;
    }
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_UART_Read(CardBus(hNUVGRB), data, pCount, timeout);
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Read(hNUVGRB hNUVGRB, void* data, uint32_t* pCount,
                                          uint32_t timeout) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_ReadEx(hNUVGRB, hNUVGRB->bPort, data, pCount, timeout);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   const COMMTIMEOUTS* lpCommTimeouts) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(lpCommTimeouts);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TVEX)
    return TessaviewEx_UART_SetTimeout(PciExpress(hNUVGRB), port, lpCommTimeouts);
  return NotSupported();
}

// The three below leave the last error to the back-end they call.
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   COMMTIMEOUTS* lpCommTimeouts) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(lpCommTimeouts);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TVEX)
    return TessaviewEx_UART_GetTimeout(PciExpress(hNUVGRB), port, lpCommTimeouts);
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_FlushEx(hNUVGRB hNUVGRB, uint8_t port) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_UART_Flush(PciExpress(hNUVGRB), port);
    case NUVGRB_DEVICE_TV:
      // The CardBus card empties its receive buffer by resetting its UART.
      return NUVGRB2_lib_UART_Init(CardBus(hNUVGRB));
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetNumBytesAvailEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t* pCount) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_SILENT(pCount);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TVEX)
    return TessaviewEx_UART_GetNumBytesAvail(PciExpress(hNUVGRB), port, pCount);
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_CreateSerialPortEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t comNumber) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_UART_CreateSerialPort(PciExpress(hNUVGRB), port, comNumber);
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_CreateSerialPort(CardBus(hNUVGRB), comNumber);
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_CreateSerialPort(hNUVGRB hNUVGRB, uint32_t comNumber) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_CreateSerialPortEx(hNUVGRB, hNUVGRB->bPort, comNumber);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DeleteSerialPortEx(hNUVGRB hNUVGRB, uint8_t port) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_UART_DeleteSerialPort(PciExpress(hNUVGRB), port);
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_DeleteSerialPort(CardBus(hNUVGRB));
  }
  return NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_DeleteSerialPort(hNUVGRB hNUVGRB) {
  LOG_FUNCTION();
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  return NUVGRB_UART_DeleteSerialPortEx(hNUVGRB, hNUVGRB->bPort);
}

}  // extern "C"
