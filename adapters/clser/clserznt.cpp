// The Camera Link serial API over the library's own SDK copy: each port is a card
// port whose UART the SDK's per-port calls drive.
#include "nuvgrb/clserznt.h"

#include <windows.h>

#include <cstring>

#include "AutoLock.h"
#include "PortsEnumerator.h"
#include "nuvgrb/NUVGRB_uart.h"

namespace {

const char kManufacturer[] = "Zentak";
const unsigned kApiVersion = 3;  // the standard's code of version 1.1
const unsigned kSupportedRates = CL_BAUDRATE_9600 | CL_BAUDRATE_19200 | CL_BAUDRATE_38400 |
                                 CL_BAUDRATE_57600 | CL_BAUDRATE_115200;

// The open port behind serialRef and its card handle as it is now; nullptr for a
// reference the library did not hand out and for a port closed since, so that
// neither reaches the SDK.
SerialPortRecord* OpenPort(void* serialRef, hNUVGRB* card) {
  SerialPortRecord* record = Ports().Find(serialRef);
  if (!record) return nullptr;
  CAutoLockMutex lock(Ports().Lock());
  *card = record->card;
  return *card ? record : nullptr;
}

BYTE PortOf(const SerialPortRecord* record) {
  return static_cast<BYTE>(record->portIndex);
}

// The standard's code for an SDK failure. `other` answers what the standard has no
// code of its own for: a transfer that did not complete (a time-out, the camera
// gone, a driver failure) or a rate the card would not take.
int ClCode(NUVGRB_STATUS status, int other) {
  switch (status) {
    case NUVGRB_OK:
      return CL_ERR_NO_ERR;
    case NUVGRB_ERR_NO_ACCESS:
    case NUVGRB_ERR_ACCESS_DENIED:
      return CL_ERR_PORT_IN_USE;  // another handle owns the port's serial line
    case NUVGRB_ERR_INVALID_PARAMETER:
    case NUVGRB_ERR_BAD_ARGUMENTS:
      return CL_ERR_INVALID_REFERENCE;
    case NUVGRB_ERR_NO_MEMORY:
      return CL_ERR_OUT_OF_MEMORY;
    default:
      return other;
  }
}

}  // namespace

extern "C" {

CLSERZNT_API int clGetNumSerialPorts(unsigned int* numSerialPorts) {
  if (!numSerialPorts) return CL_ERR_INVALID_REFERENCE;
  *numSerialPorts = Ports().Count();
  return CL_ERR_NO_ERR;
}

CLSERZNT_API int clGetSerialPortIdentifier(unsigned int serialIndex, char* portID,
                                           unsigned int* bufferSize) {
  if (!bufferSize) return CL_ERR_INVALID_REFERENCE;
  const SerialPortRecord* record = Ports().At(serialIndex);
  if (!record) return CL_ERR_INVALID_INDEX;
  char text[260];
  _snprintf(text, sizeof text,
            record->cardType == NUVGRB_DEVICE_TV ? "Tessaview slot %d port %d"
                                                 : "TessaviewExpress slot %d port %d",
            static_cast<int>(record->enumData.Slot), static_cast<int>(record->portIndex));
  text[sizeof text - 1] = 0;
  const unsigned needed = static_cast<unsigned>(strlen(text)) + 1;
  if (!portID || *bufferSize < needed) {
    *bufferSize = needed;
    return CL_ERR_BUFFER_TOO_SMALL;
  }
  memcpy(portID, text, needed);
  return CL_ERR_NO_ERR;
}

CLSERZNT_API int clGetManufacturerInfo(char* manufacturerName, unsigned int* bufferSize,
                                       unsigned int* version) {
  if (!bufferSize) return CL_ERR_INVALID_REFERENCE;
  if (!manufacturerName || *bufferSize < sizeof kManufacturer) {
    *bufferSize = sizeof kManufacturer;
    return CL_ERR_BUFFER_TOO_SMALL;
  }
  memcpy(manufacturerName, kManufacturer, sizeof kManufacturer);
  if (version) *version = kApiVersion;
  return CL_ERR_NO_ERR;
}

CLSERZNT_API int clSerialInit(unsigned int serialIndex, void** serialRefPtr) {
  if (!serialRefPtr) return CL_ERR_INVALID_REFERENCE;
  CAutoLockMutex lock(Ports().Lock());
  SerialPortRecord* record = Ports().At(serialIndex);
  if (!record) return CL_ERR_INVALID_INDEX;
  if (record->card) return CL_ERR_PORT_IN_USE;
  // A card handle of its own per port: the port's UART is all it claims.
  hNUVGRB card = NUVGRB_InitByHandle(record->enumData.DeviceInterfaceDetail, 1);
  if (!card) return CL_ERR_PORT_IN_USE;
  if (NUVGRB_UART_InitEx(card, PortOf(record)) != NUVGRB_OK) {
    NUVGRB_Done(card);
    return CL_ERR_PORT_IN_USE;
  }
  record->card = card;
  *serialRefPtr = record;
  return CL_ERR_NO_ERR;
}

CLSERZNT_API void clSerialClose(void* serialRef) {
  if (!serialRef) return;
  SerialPortRecord* record = Ports().Find(serialRef);
  if (!record) return;
  CAutoLockMutex lock(Ports().Lock());
  // Closing the handle gives the UART back; a closed port's NULL is refused by the SDK.
  NUVGRB_Done(record->card);
  record->card = nullptr;
}

CLSERZNT_API int clSerialRead(void* serialRef, char* buffer, unsigned int* numBytes,
                              unsigned int serialTimeout) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record || !numBytes || !buffer) return CL_ERR_INVALID_REFERENCE;
  uint32_t count = *numBytes;
  const NUVGRB_STATUS status =
      NUVGRB_UART_ReadEx(card, PortOf(record), buffer, &count, serialTimeout);
  *numBytes = count;
  return ClCode(status, CL_ERR_TIMEOUT);
}

CLSERZNT_API int clSerialWrite(void* serialRef, char* buffer, unsigned int* bufferSize,
                               unsigned int serialTimeout) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record || !bufferSize || !buffer) return CL_ERR_INVALID_REFERENCE;
  uint32_t count = *bufferSize;
  const NUVGRB_STATUS status =
      NUVGRB_UART_WriteEx(card, PortOf(record), buffer, &count, serialTimeout);
  *bufferSize = count;
  return ClCode(status, CL_ERR_TIMEOUT);
}

CLSERZNT_API int clFlushPort(void* serialRef) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record) return CL_ERR_INVALID_REFERENCE;
  return ClCode(NUVGRB_UART_FlushEx(card, PortOf(record)), CL_ERR_TIMEOUT);
}

CLSERZNT_API int clGetNumBytesAvail(void* serialRef, unsigned int* numBytes) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record || !numBytes) return CL_ERR_INVALID_REFERENCE;
  return ClCode(NUVGRB_UART_GetNumBytesAvailEx(card, PortOf(record), numBytes), CL_ERR_TIMEOUT);
}

CLSERZNT_API int clGetSupportedBaudRates(void* serialRef, unsigned int* baudRates) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record || !baudRates) return CL_ERR_INVALID_REFERENCE;
  if (record->cardType == NUVGRB_DEVICE_TV || record->cardType == NUVGRB_DEVICE_TVEX)
    *baudRates = kSupportedRates;
  return CL_ERR_NO_ERR;
}

CLSERZNT_API int clSetBaudRate(void* serialRef, unsigned int baudRate) {
  hNUVGRB card = nullptr;
  const SerialPortRecord* record = OpenPort(serialRef, &card);
  if (!record) return CL_ERR_INVALID_REFERENCE;
  uint32_t rate = baudRate;
  switch (baudRate) {
    case CL_BAUDRATE_9600:
      rate = 9600;
      break;
    case CL_BAUDRATE_19200:
      rate = 19200;
      break;
    case CL_BAUDRATE_38400:
      rate = 38400;
      break;
    case CL_BAUDRATE_57600:
      rate = 57600;
      break;
    case CL_BAUDRATE_115200:
      rate = 115200;
      break;
    case CL_BAUDRATE_230400:
    case CL_BAUDRATE_460800:
    case CL_BAUDRATE_921600:
      return CL_ERR_BAUD_RATE_NOT_SUPPORTED;
    default:
      break;  // a rate in baud goes to the SDK as it is
  }
  return ClCode(NUVGRB_UART_SetBREx(card, PortOf(record), rate), CL_ERR_BAUD_RATE_NOT_SUPPORTED);
}

CLSERZNT_API int clGetErrorText(const char*, int, char*, unsigned int*) {
  return CL_ERR_ERROR_NOT_FOUND;
}

}  // extern "C"

// clang-format off
TV_ORDINAL_TABLE(
    {1, "clFlushPort"},
    {2, "clGetErrorText"},
    {3, "clGetManufacturerInfo"},
    {4, "clGetNumBytesAvail"},
    {5, "clGetNumSerialPorts"},
    {6, "clGetSerialPortIdentifier"},
    {7, "clGetSupportedBaudRates"},
    {8, "clSerialClose"},
    {9, "clSerialInit"},
    {10, "clSerialRead"},
    {11, "clSerialWrite"},
    {12, "clSetBaudRate"})
// clang-format on
