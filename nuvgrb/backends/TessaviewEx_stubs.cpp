// Placeholders of the back-end functions not written yet: each answers 254 (not
// supported) with the card last error set, so the SDK links and runs meanwhile.
// Whoever writes a function removes its placeholder here.
#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "TessaviewEx.h"

namespace {
NUVGRB_STATUS NotYet() {
  return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
}
}  // namespace

// ---- UART ----

LONG HasUARTAccess(TVEX_GIS* card, BYTE port) {
  if (card == nullptr || port > 1) return NotYet();
  CAutoLockMutex lock(card->hMutex);
  return card->nUartOpen[port];
}
NUVGRB_STATUS TessaviewEx_UART_Init(TVEX_GIS*, BYTE) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_Done(TVEX_GIS*, BYTE) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_SetBaudRate(TVEX_GIS*, BYTE, DWORD) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_GetBaudRate(TVEX_GIS*, BYTE, DWORD*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_SetTimeout(TVEX_GIS*, BYTE, const COMMTIMEOUTS*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_GetTimeout(TVEX_GIS*, BYTE, COMMTIMEOUTS*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_Write(TVEX_GIS*, BYTE, const BYTE*, UINT64*, DWORD) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_Read(TVEX_GIS*, BYTE, BYTE*, UINT64*, DWORD) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_Flush(TVEX_GIS*, BYTE) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_GetNumBytesAvail(TVEX_GIS*, BYTE, DWORD*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_CreateSerialPort(TVEX_GIS*, BYTE, DWORD) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_UART_DeleteSerialPort(TVEX_GIS*, BYTE) {
  return NotYet();
}

// ---- CC lines, pulse generator, versions, status ----

NUVGRB_STATUS TessaviewEx_GetCCState(TVEX_GIS*, BYTE, NUVGRB_CCStrobes*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_SetCCState(TVEX_GIS*, BYTE, const NUVGRB_CCStrobes*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_SetCCPulseGenerator(TVEX_GIS*, BYTE, const NUVGRB_PulseGenerator*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_GetCCPulseGenerator(TVEX_GIS*, BYTE, NUVGRB_PulseGenerator*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_StartPulseGenereator(TVEX_GIS*, BYTE, BYTE) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_GetVersions(TVEX_GIS*, DWORD*, DWORD*, DWORD*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_GetFPGAImageID(TVEX_GIS*, DWORD*) {
  return NotYet();
}
NUVGRB_STATUS TessaviewEx_GetCameraStatus(TVEX_GIS*, BYTE, BYTE*) {
  return NotYet();
}
