// The CardBus card's camera-control lines, pulse generator, line-scan mode,
// camera input, camera status, ROI bit and versions.
//
// The camera-control and pulse-generator requests go out on a second SDK handle
// of the same card, opened for the one request: the driver serves it there
// while the record's own device handle may be busy with a grab.
#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "nuvgrb/NUVGRB_grab.h"

// Gets and sets the card's control and status values, each through a small request whose reply
// starts with a result word and, for queries, carries the data after it. Camera-control and
// pulse-generator calls go through RequestOnSecondHandle; the mode, input, status and ROI calls
// use the record's own device handle, the queries by way of QueryWord. Selecting the camera input
// is the one operation here that takes mutexDevice, because it may have to stop a running grab and
// start it again around the change. The control bits last asked for are also kept in camData.
NUVGRB_LOG_SOURCE("main module", "NUVGRB2")

DWORD NUVGRB2_CtrlBitsToDriver(DWORD sdkBits) {
  DWORD driver = 0;
  // Spreads the two nibbles into interleaved pairs. For example 0x21 has bit 0 (level of line
  // index 0) and bit 5 (pulse of line index 1); they land in bits 0 and 3, giving 0x09. Likewise
  // 0x0F becomes 0x55 and 0xF0 becomes 0xAA.
  for (int line = 0; line < 4; ++line) {
    if (sdkBits & (1u << line)) driver |= 1u << (2 * line);            // level
    if (sdkBits & (1u << (4 + line))) driver |= 1u << (2 * line + 1);  // pulse
  }
  return driver;
}

// The inverse of NUVGRB2_CtrlBitsToDriver for the low eight bits: 0x09 has bits 0 and 3 set, which
// return to bits 0 and 4 + 1, giving 0x21.
BYTE NUVGRB2_CtrlBitsFromDriver(DWORD driverBits) {
  BYTE sdk = 0;
  for (int line = 0; line < 4; ++line) {
    if (driverBits & (1u << (2 * line))) sdk |= static_cast<BYTE>(1u << line);
    if (driverBits & (1u << (2 * line + 1))) sdk |= static_cast<BYTE>(1u << (4 + line));
  }
  return sdk;
}

namespace {

// Longest wait for mutexDevice, in milliseconds, before a change of the camera input answers busy.
constexpr DWORD kDeviceWaitMs = 1000;

// A request on a second handle of the card, opened and closed around it.
// Answers the request's status, or the opening's last error when the second
// handle did not open.
NUVGRB_STATUS RequestOnSecondHandle(NUVGRB2_GIS* pGIS, const char* name, DWORD code, void* in,
                                    DWORD cbIn, void* out, DWORD cbOut) {
  // Cleared first, so that an error read after a failed opening comes from this opening and not
  // from an earlier call.
  NUVGRB_SetCardLastError(NUVGRB_OK);
  hNUVGRB second =
      pGIS->pDeviceDetail
          ? NUVGRB_InitByHandle(static_cast<const NUVGRB_DeviceDetail*>(pGIS->pDeviceDetail), 0)
          : nullptr;
  if (second == nullptr) {
    // Still 0 when the record has no device detail, as no opening was tried then; the next check
    // turns that into 255.
    NUVGRB_STATUS status = NUVGRB_GetCardLastError();
    // A handle that did not open must not pass for a success.
    if (status == NUVGRB_OK) status = NUVGRB_ERR_FAILED;
    LOG_MESSAGE(LOG_SEVERITY_ERROR, static_cast<int>(status), u"pTmhNUVGRB is NULL");
    return NUVGRB_Fail(status);
  }
  NUVGRB_STATUS status = NUVGRB_ERR_FAILED;
  // The handle is taken as a CardBus card only when its device type says so. For another type card
  // stays null, the status stays 255, and the handle is still closed below.
  auto* card = second->dwDeviceType == NUVGRB_DEVICE_TV ? CardBus(second) : nullptr;
  if (card != nullptr) {
    status = NUVGRB2_RequestChecked(card->hDevice, name, code, in, cbIn, out, cbOut);
  } else {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"pTmhNUVGRB is not a CardBus card");
  }
  NUVGRB_Done(second);
  // Recorded after the close, so the last error left for the caller is that of the request,
  // whatever the closing recorded.
  return NUVGRB_Fail(status);
}

// A request on the record's own device handle: 0 or 255, recorded.
NUVGRB_STATUS RequestOnDevice(NUVGRB2_GIS* pGIS, const char* name, DWORD code, void* in, DWORD cbIn,
                              void* out, DWORD cbOut) {
  return NUVGRB_Fail(NUVGRB2_RequestChecked(pGIS->hDevice, name, code, in, cbIn, out, cbOut));
}

// A query of one word at offset 4 of an 8-byte reply.
NUVGRB_STATUS QueryWord(NUVGRB2_GIS* pGIS, const char* name, DWORD code, DWORD* value) {
  DWORD reply[2] = {0, 0};
  NUVGRB_STATUS status = RequestOnDevice(pGIS, name, code, nullptr, 0, reply, sizeof(reply));
  // The first reply word is the driver's result; the value follows it. On failure *value is left
  // as the caller set it.
  if (status == NUVGRB_OK) *value = reply[1];
  return status;
}

}  // namespace

NUVGRB_STATUS NUVGRB2_lib_GetVersions(NUVGRB2_GIS* pGIS, DWORD* pDriverVersionMS,
                                      DWORD* pDriverVersionLS, DWORD* pFirmwareVersion) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_STATUS status = NUVGRB_OK;
  // A closed device does not end the call here: the blocks below still run without sending a
  // request, so the caller's version variables are set to 0 rather than left unset.
  const bool open = pGIS->hDevice != INVALID_HANDLE_VALUE && pGIS->hDevice != nullptr;
  if (!open) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_ACCESS, u"Device not initialized");
    status = NUVGRB_ERR_NO_ACCESS;
  }
  // One request serves both halves of the driver version, so it is sent when either pointer is
  // given.
  if (pDriverVersionMS || pDriverVersionLS) {
    DWORD reply[3] = {0, 0, 0};
    NUVGRB_STATUS request = NUVGRB_ERR_NO_ACCESS;
    if (open)
      request = NUVGRB2_RequestChecked(pGIS->hDevice, "NUVGRB_GET_DRIVER_VERSION",
                                       NUVGRB_GET_DRIVER_VERSION, nullptr, 0, reply, sizeof(reply));
    // A failed request may have left something in the reply, so the words are cleared before they
    // are handed out.
    if (request != NUVGRB_OK) reply[1] = reply[2] = 0;
    if (pDriverVersionMS) *pDriverVersionMS = reply[1];
    if (pDriverVersionLS) *pDriverVersionLS = reply[2];
    // The first failure is the one answered; a later request neither replaces it nor is skipped
    // because of it.
    if (status == NUVGRB_OK) status = request;
  }
  if (pFirmwareVersion) {
    DWORD reply[3] = {0, 0, 0};
    NUVGRB_STATUS request = NUVGRB_ERR_NO_ACCESS;
    if (open)
      request = NUVGRB2_RequestChecked(pGIS->hDevice, "NUVGRB_GET_CARD_VERSION",
                                       NUVGRB_GET_CARD_VERSION, nullptr, 0, reply, sizeof(reply));
    // Only the low byte counts: its high nibble goes to the upper 16 bits of the result and its
    // low nibble to the lower 16. A word of 0x25 gives 0x00020005, that is 2 and 5.
    const DWORD word = reply[2];
    *pFirmwareVersion = request == NUVGRB_OK ? (((word >> 4) & 0xF) << 16) | (word & 0xF) : 0;
    if (status == NUVGRB_OK) status = request;
  }
  // A version that could not be read shows as 0 and as a failure, not as a
  // card of version 0.0.
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS NUVGRB2_lib_GetCameraCtrlBits(NUVGRB2_GIS* pGIS, BYTE* pCtrlBits) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER_LOGGED(pCtrlBits, "pCtrlBits == NULL");
  DWORD reply[2] = {0, 0};
  NUVGRB_STATUS status =
      RequestOnSecondHandle(pGIS, "NUVGRB_GET_CAMERA_CONTROL", NUVGRB_GET_CAMERA_CONTROL, nullptr,
                            0, reply, sizeof(reply));
  // The caller's byte changes only on success. The driver's word is at index 1, after the result
  // word.
  if (status == NUVGRB_OK) *pCtrlBits = NUVGRB2_CtrlBitsFromDriver(reply[1]);
  return status;
}

NUVGRB_STATUS NUVGRB2_lib_SetCameraCtrlBits(NUVGRB2_GIS* pGIS, BYTE ctrlBits) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  // Kept whatever the request does, so the next preparation sends these bits.
  pGIS->camData.CameraCtrlBits = ctrlBits;
  // The record keeps the SDK layout while the request carries the driver's, so ctrlBits 0x21 is
  // stored as 0x21 and sent as 0x09.
  DWORD request = NUVGRB2_CtrlBitsToDriver(ctrlBits);
  DWORD reply = 0;
  return RequestOnSecondHandle(pGIS, "NUVGRB_SET_CAMERA_CONTROL", NUVGRB_SET_CAMERA_CONTROL,
                               &request, sizeof(request), &reply, sizeof(reply));
}

NUVGRB_STATUS NUVGRB2_lib_SetCCPulseGenerator(NUVGRB2_GIS* pGIS, WORD wMasterWidth,
                                              WORD wMasterPeriod, DWORD dwPulseLimited,
                                              BYTE byPulseCount) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  // The order differs from the parameter list: the pulse count comes before the limit word.
  // NUVGRB2_lib_GetCCPulseGenerator reads the same order back, one word further on.
  DWORD request[4] = {wMasterWidth, wMasterPeriod, byPulseCount, dwPulseLimited};
  DWORD reply = 0;
  return RequestOnSecondHandle(pGIS, "NUVGRB_SET_PULSE_DATA", NUVGRB_SET_PULSE_DATA, request,
                               sizeof(request), &reply, sizeof(reply));
}

NUVGRB_STATUS NUVGRB2_lib_GetCCPulseGenerator(NUVGRB2_GIS* pGIS, WORD* pwMasterWidth,
                                              WORD* pwMasterPeriod, DWORD* pdwPulseLimited,
                                              BYTE* pbyPulseCount) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  // Five words: the result, then width, period, count and limit. The first three values are cut to
  // the width of their output types, and the limit is passed on whole.
  DWORD reply[5] = {0, 0, 0, 0, 0};
  NUVGRB_STATUS status = RequestOnSecondHandle(pGIS, "NUVGRB_GET_PULSE_DATA", NUVGRB_GET_PULSE_DATA,
                                               nullptr, 0, reply, sizeof(reply));
  // Leaves before any output is touched, so the caller gets either every value it asked for or
  // none.
  if (status != NUVGRB_OK) return status;
  if (pwMasterWidth) *pwMasterWidth = static_cast<WORD>(reply[1] & 0xFFFF);
  if (pwMasterPeriod) *pwMasterPeriod = static_cast<WORD>(reply[2] & 0xFFFF);
  if (pbyPulseCount) *pbyPulseCount = static_cast<BYTE>(reply[3] & 0xFF);
  if (pdwPulseLimited) *pdwPulseLimited = reply[4];
  return status;
}

NUVGRB_STATUS NUVGRB2_lib_StartPulseGenerator(NUVGRB2_GIS* pGIS, BYTE byStart) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  // Widened to the 32-bit word the request carries; the value itself is passed on unchecked.
  DWORD request = byStart;
  DWORD reply = 0;
  return RequestOnSecondHandle(pGIS, "NUVGRB_START_CC_PULSING", NUVGRB_START_CC_PULSING, &request,
                               sizeof(request), &reply, sizeof(reply));
}

NUVGRB_STATUS NUVGRB2_lib_GetLineScanMode(NUVGRB2_GIS* pGIS, BYTE* pMode) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER(pMode);
  DWORD mode = 0;
  NUVGRB_STATUS status = QueryWord(pGIS, "NUVGRB_GET_CARD_MODE", NUVGRB_GET_CARD_MODE, &mode);
  // Only the low byte of the driver's word is the answer, so a word of 0x0102 would read as 2.
  if (status == NUVGRB_OK) *pMode = static_cast<BYTE>(mode & 0xFF);
  return status;
}

NUVGRB_STATUS NUVGRB2_lib_SetLineScanMode(NUVGRB2_GIS* pGIS, BYTE mode) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  DWORD request = mode;
  DWORD reply = 0;
  return RequestOnDevice(pGIS, "NUVGRB_SET_CARD_MODE", NUVGRB_SET_CARD_MODE, &request,
                         sizeof(request), &reply, sizeof(reply));
}

NUVGRB_STATUS NUVGRB2_lib_GetCameraInput(NUVGRB2_GIS* pGIS, BYTE* pInput) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER(pInput);
  DWORD input = 0;
  NUVGRB_STATUS status = QueryWord(pGIS, "NUVGRB_GET_CAMERA_SEL", NUVGRB_GET_CAMERA_SEL, &input);
  if (status == NUVGRB_OK) *pInput = static_cast<BYTE>(input & 0xFF);
  return status;
}

NUVGRB_STATUS NUVGRB2_lib_SetCameraInput(NUVGRB2_GIS* pGIS, BYTE byInput) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  const DWORD wait = WaitForSingleObject(pGIS->mutexDevice, kDeviceWaitMs);
  // An abandoned mutex still belongs to this thread after the wait, so it counts as taken and has
  // to be released like any other.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return NUVGRB_ERR_BUSY;
  // The callback and its user data are copied before the stop, because the stop clears them in the
  // record and the restart needs them.
  const BOOL wasGrabbing = pGIS->fGrabbingStarted;
  const NUVGRB_GrabCallback callback = pGIS->pfnGrabCallback;
  void* const userData = pGIS->pGrabUserData;
  NUVGRB_STATUS status = NUVGRB_OK;
  if (wasGrabbing) {
    // mutexDevice is a Win32 mutex: the stop takes it again on this thread.
    status = NUVGRB2_lib_StopGrab(pGIS);
    if (status != NUVGRB_OK) {
      ReleaseMutex(pGIS->mutexDevice);
      return status;
    }
  }
  // Runs after any grab has been stopped and before the input changes. Its result is not looked
  // at; the selection request below decides the outcome.
  NUVGRB2_lib_ResetGrabber(pGIS);
  DWORD request = byInput;
  DWORD reply = 0;
  status = RequestOnDevice(pGIS, "NUVGRB_SET_CAMERA_SEL", NUVGRB_SET_CAMERA_SEL, &request,
                           sizeof(request), &reply, sizeof(reply));
  // When the selection fails the call ends here, so a grab that was stopped above stays stopped.
  if (status != NUVGRB_OK) {
    ReleaseMutex(pGIS->mutexDevice);
    return status;
  }
  if (wasGrabbing) {
    // mutexDevice is still held from before the stop, so no other thread's grabbing call can come
    // between the stop, the new input and this restart.
    status = NUVGRB2_lib_StartGrab(pGIS, callback, userData);
    // The new input is already selected at this point: a failure here means that grabbing did not
    // resume, not that the input is unchanged.
    if (status != NUVGRB_OK) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, static_cast<int>(status), u"Couldn't restart grabbing");
      ReleaseMutex(pGIS->mutexDevice);
      return NUVGRB_Fail(status);
    }
  }
  ReleaseMutex(pGIS->mutexDevice);
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_STATUS NUVGRB2_lib_GetCameraStatus(NUVGRB2_GIS* pGIS, BYTE* pCameraStatus) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER(pCameraStatus);
  DWORD word = 0;
  NUVGRB_STATUS status = QueryWord(pGIS, "NUVGRB_GET_CL_STATUS", NUVGRB_GET_CL_STATUS, &word);
  // Only the low four bits are passed on: a word of 0x35 gives 0x05.
  if (status == NUVGRB_OK) *pCameraStatus = static_cast<BYTE>(word & 0x0F);
  return status;
}

NUVGRB_STATUS NUVGRB2_lib_GetROIBit(NUVGRB2_GIS* pGIS, BYTE* pbyROIBit) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB_CHECK_POINTER(pbyROIBit);
  DWORD word = 0;
  NUVGRB_STATUS status = QueryWord(pGIS, "NUVGRB_GET_ROI_BIT", NUVGRB_GET_ROI_BIT, &word);
  // The low byte is handed out whole, not reduced to a single bit.
  if (status == NUVGRB_OK) *pbyROIBit = static_cast<BYTE>(word & 0xFF);
  return status;
}
