// Placeholders of the CardBus back-end calls that are not written yet: each answers
// 255 and records it as the card's last error. Whoever writes a call deletes its
// placeholder here.
#include "NUVGRB2_lib.h"
#include "NUVGRB_common.h"

namespace {
// Gives the back-end's declared calls bodies that fail at once, so that the front end can link
// against them. The status calls go through NotYet, which records 255 and returns it; they look at
// none of their arguments, so output variables stay as the caller left them. The helpers that
// return something else answer with a failure or an empty value of their own type. No placeholder
// sends a request to the driver or changes a record.
NUVGRB_STATUS NotYet() { return NUVGRB_Fail(NUVGRB_ERR_FAILED); }
}  // namespace

// The record is neither closed nor freed here; it stays as it was after the 255.
NUVGRB_STATUS NUVGRB2_lib_Done(NUVGRB2_GIS*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetSlotInfo(HANDLE, uint32_t*, char*, uint64_t*) { return NotYet(); }
NUVGRB_STATUS noexp_NUVGRB2_lib_WriteConf(NUVGRB2_GIS*, DWORD, DWORD) { return NotYet(); }
NUVGRB_STATUS noexp_NUVGRB2_lib_ReadConf(NUVGRB2_GIS*, DWORD, DWORD*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_Prepare(NUVGRB2_GIS*, const NUVGRB_CameraData*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_PrepareGrab(NUVGRB2_GIS*, const NUVGRB_CameraData*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SnapFrame(NUVGRB2_GIS*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_StartGrab(NUVGRB2_GIS*, NUVGRB_GrabCallback, void*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_StopGrab(NUVGRB2_GIS*) { return NotYet(); }
// No buffer is lent: *ppBuffer and *pdwSize are not written, so they mean nothing after the 255.
NUVGRB_STATUS NUVGRB2_lib_LockBuffer(NUVGRB2_GIS*, void**, DWORD*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UnlockBuffer(NUVGRB2_GIS*, void*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_ContinuousSnap(NUVGRB2_GIS*, void*, DWORD, DWORD, DWORD, DWORD*, DWORD*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SetDMATimeout(NUVGRB2_GIS*, DWORD) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_ResetGrabber(NUVGRB2_GIS*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UART_Init(NUVGRB2_GIS*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UART_SetBR(NUVGRB2_GIS*, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UART_GetBR(NUVGRB2_GIS*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UART_Write(NUVGRB2_GIS*, const void*, DWORD*, DWORD) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_UART_Read(NUVGRB2_GIS*, void*, DWORD*, DWORD) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_CreateSerialPort(NUVGRB2_GIS*, DWORD) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_DeleteSerialPort(NUVGRB2_GIS*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetVersions(NUVGRB2_GIS*, DWORD*, DWORD*, DWORD*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetCameraCtrlBits(NUVGRB2_GIS*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SetCameraCtrlBits(NUVGRB2_GIS*, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SetCCPulseGenerator(NUVGRB2_GIS*, WORD, WORD, DWORD, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetCCPulseGenerator(NUVGRB2_GIS*, WORD*, WORD*, DWORD*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_StartPulseGenerator(NUVGRB2_GIS*, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetLineScanMode(NUVGRB2_GIS*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SetLineScanMode(NUVGRB2_GIS*, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetCameraInput(NUVGRB2_GIS*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_SetCameraInput(NUVGRB2_GIS*, BYTE) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetCameraStatus(NUVGRB2_GIS*, BYTE*) { return NotYet(); }
NUVGRB_STATUS NUVGRB2_lib_GetROIBit(NUVGRB2_GIS*, BYTE*) { return NotYet(); }

// A pointer cannot carry the status, so 255 is only recorded and NULL reports the failure. The
// device handle passed in is not closed or kept.
NUVGRB2_GIS* NUVGRB2_lib_InitByHandle(HANDLE, const void*) {
  NotYet();
  return nullptr;
}
BOOL noexp_NUVGRB2_lib_DeviceIOControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  // Callers judge a failed request by the system error, so one is set here instead of leaving a
  // stale value from an earlier call.
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
// The same code, 5, that the header gives for a grab thread without a record.
DWORD WINAPI noexp_NUVGRB2_lib_GrabFrame_ThreadProc(LPVOID) { return NUVGRB_ERR_INVALID_PARAMETER; }
// Answers 0 for any input, which reads as no line set.
DWORD NUVGRB2_CtrlBitsToDriver(DWORD) { return 0; }
BYTE NUVGRB2_CtrlBitsFromDriver(DWORD) { return 0; }
NUVGRB2_Outcome NUVGRB2_Request(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD* pResult,
                                DWORD* pSystemError) {
  // Either result pointer may be NULL. Both words are filled in to match the outcome: no driver
  // result, and a system error other than 0 and 1359, which the header classes as a transport
  // failure.
  if (pResult) *pResult = 0;
  if (pSystemError) *pSystemError = ERROR_INVALID_FUNCTION;
  return NUVGRB2_OUTCOME_TRANSPORT;
}
void* NUVGRB2_AllocLow(SIZE_T) {
  // Keeps the header's rule that NULL comes with the last error set.
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}
// Nothing to release, as the NUVGRB2_AllocLow above only gives NULL.
void NUVGRB2_FreeLow(void*) {}
