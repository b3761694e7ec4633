// The CardBus back-end: the card record NUVGRB2_GIS behind a handle of device type
// NUVGRB_DEVICE_TV, and every NUVGRB2_lib_* call the front end dispatches to it.
//
// Thread-safety: thread-safe as far as each call says. mutexDevice serialises the
// grabbing calls, buffer lending and the UART; opening, slot information and
// register access take no lock. Every call on a record counts itself in `calls`
// (NUVGRB2_COUNT_CALL): the closing waits for the calls in progress on other
// threads (a snapshot waiting for its frame among them) before it frees anything,
// and a call that comes while it closes answers 8. The buffer mutexes are Win32 mutexes shared with
// the card's driver: a buffer lent to a thread is returned on that thread.
#pragma once

#include <windows.h>

#include <atomic>

#include "CallCount.h"
#include "NUVGRB_common.h"
#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_types.h"

// Device interface class of the CardBus card's driver.
inline constexpr GUID GUID_DEVINTERFACE_NUVGRB = {
    0x5B36E5DF, 0x0FD0, 0x4F8F, {0x8D, 0x73, 0x9F, 0x35, 0xCA, 0x21, 0xD5, 0xAA}};

// ---- requests to the CardBus card's driver (device type 0x22) ----

#define NUVGRB_GET_SLOT_NUMBER 0x221CCCu
#define NUVGRB_GET_SLOT_LOCATION 0x221CD4u
#define NUVGRB_WriteConf 0x222400u
#define NUVGRB_ReadConf 0x222404u
#define NUVGRB_ReadUART_BR 0x222408u
#define NUVGRB_WriteUART_BR 0x22240Cu
#define NUVGRB_PrepareCamera 0x222428u
#define NUVGRB_SetSnapParams 0x22242Cu
#define NUVGRB_GrabFrame 0x222441u
#define NUVGRB_GET_LAST_ERROR 0x222444u
#define NUVGRB_RESET_CAPTUE 0x222450u
#define NUVGRB_CREATE_SERIAL_PORT 0x222460u
#define NUVGRB_DELETE_SERIAL_PORT 0x222464u
#define NUVGRB_ReadUART 0x222480u
#define NUVGRB_WriteUART 0x222484u
#define NUVGRB_InitUART 0x222488u
#define NUVGRB_SET_CAMERA_CONTROL 0x222494u
#define NUVGRB_GET_CAMERA_CONTROL 0x222498u
#define NUVGRB_PREPARE_GRABBING 0x2224D4u
#define NUVAXB_StartGrab 0x2224DBu
#define NUVAXB_StopGrab 0x2224DCu
#define NUVAXB_WRITE_I2C 0x2224E0u
#define NUVGRB_GET_DRIVER_VERSION 0x222500u
#define NUVGRB_GET_CARD_VERSION 0x222504u
#define NUVGRB_SET_CAMERA_SEL 0x222514u
#define NUVGRB_GET_CAMERA_SEL 0x222518u
#define NUVGRB_GET_CL_STATUS 0x22251Cu
#define NUVGRB_SET_PULSE_DATA 0x222520u
#define NUVGRB_GET_PULSE_DATA 0x222524u
#define NUVGRB_START_CC_PULSING 0x222528u
#define NUVGRB_GET_ROI_BIT 0x22252Cu
#define NUVGRB_SET_CARD_MODE 0x222544u
#define NUVGRB_GET_CARD_MODE 0x222548u

// Driver result codes the back-end interprets.
#define NUVGRB_DRV_CAMERA_NOT_CONNECTED 26u
#define NUVGRB_DRV_TEXT_BUFFER_TOO_SMALL 28u
#define NUVGRB_DRV_DEVICE_TIMEOUT 29u
// UART results of the write and the read.
#define NUVGRB_DRV_UART_WRITE_TIMEOUT 6u
#define NUVGRB_DRV_UART_WRITE_FAULT 7u
#define NUVGRB_DRV_UART_READ_TIMEOUT 8u
#define NUVGRB_DRV_UART_READ_FAULT 9u

// ---- the card record ----

// One per open CardBus card; the hGrabber of its NUVGRB_GIS. Thread-safe under the
// rules of the file comment; the lock counts change only by interlocked calls.
// Made with new (every field zero) and freed with delete by NUVGRB2_lib_Done.
struct NUVGRB2_GIS {
  HANDLE hDevice;             // INVALID_HANDLE_VALUE once closed
  NUVGRB_CameraData camData;  // last preparation's record, CC bits kept current
  DWORD dwFrameSize;          // 0 = not prepared
  void* pPixelsBlock;         // holds both working buffers; NULL until needed
  BYTE* pPixelsBuf1;          // first page boundary in the block
  HANDLE mutexPixelsBuf1;     // shared with the driver
  volatile LONG dwLocksBuf1;  // holds taken with NUVGRB2_lib_LockBuffer
  BYTE* pPixelsBuf1End;       // buffer 1 + frame size; nonzero exactly when buffer 2 exists
  BYTE* pPixelsBuf2;
  HANDLE mutexPixelsBuf2;  // shared with the driver
  volatile LONG dwLocksBuf2;
  volatile LONG dwLastSnapBuf;  // 0 none, 1 or 2: buffer of the last single snapshot
  // Set and cleared under mutexDevice; the grab thread reads it without.
  std::atomic<BOOL> fGrabbingStarted;
  // Set while the driver may write into the block: from a start that hands it the
  // block (set with both buffer mutexes held) until a stop whose request the
  // driver took (cleared once its grab has ended). Whoever makes or replaces the
  // block holds both buffer mutexes and finds it clear; a snapshot reads it
  // without a lock only to answer busy early.
  std::atomic<BOOL> fDriverWritesBlock;
  HANDLE eventErrorState;  // auto reset; the driver sets it for a failed frame
  HANDLE mutexDevice;
  void* pGrabUserData;  // under mutexDevice, with the callback
  NUVGRB_GrabCallback pfnGrabCallback;
  // The grab thread's own copy of the callback and its user data, the pair the grab
  // was started with: written by NUVGRB2_lib_StartGrab before it makes the thread,
  // read by the thread as it begins. The stop clears the pair above, never this.
  NUVGRB_GrabCallback pfnThreadCallback;
  void* pThreadUserData;
  // Under mutexDevice. Kept after a stop from the grab's own callback until a
  // close or a start from another thread has waited for the thread to end.
  HANDLE hGrabThread;
  DWORD dwGrabThreadId;
  DWORD dwCardVersion;
  void* pDeviceDetail;  // u32 size of the whole record, then the wide device path
  // Which layout the block was made in (NUVGRB2_LAYOUT_*), and its size: a block is
  // reused only by an operation of the same layout.
  DWORD dwBlockLayout;
  SIZE_T cbBlock;
  // The calls in progress; NUVGRB2_lib_Done waits until none is.
  CallCount calls;
  std::atomic<bool> closing;  // set by NUVGRB2_lib_Done before it waits for them
};

// Counts the calling NUVGRB2_lib_* function on the record for the rest of its
// block; on a record that is closing the call answers 8 at once. After the record
// check.
#define NUVGRB2_COUNT_CALL(pGIS)                                                \
  CallCount::Scope nuvgrb2Call((pGIS)->calls);                                  \
  if ((pGIS)->closing.load(std::memory_order_acquire)) {                        \
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"The handle is closing"); \
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);                                        \
  }

#define NUVGRB2_LAYOUT_NONE 0u
#define NUVGRB2_LAYOUT_SNAP 1u
#define NUVGRB2_LAYOUT_GRAB 2u

// ---- opening, closing, slot information, register access ----

NUVGRB2_GIS* NUVGRB2_lib_InitByHandle(HANDLE hDevice, const void* pDeviceDetail);
// Stops a running grab, waits for every call of the record in progress on other
// threads to end (a snapshot ends with its frames), then closes the device and
// frees the record: 0. Calls that come meanwhile answer 8.
NUVGRB_STATUS NUVGRB2_lib_Done(NUVGRB2_GIS* pGIS);
// The slot procedure of the CardBus interface class; each pointer may be NULL.
NUVGRB_STATUS NUVGRB2_lib_GetSlotInfo(HANDLE hDevice, uint32_t* pSlot, char* pLocation,
                                      uint64_t* pSize);
// A traced, synchronous DeviceIoControl; the byte count is dropped.
BOOL noexp_NUVGRB2_lib_DeviceIOControl(HANDLE hDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn,
                                       LPVOID pOut, DWORD cbOut);
NUVGRB_STATUS noexp_NUVGRB2_lib_WriteConf(NUVGRB2_GIS* pGIS, DWORD dwOffset, DWORD dwValue);
NUVGRB_STATUS noexp_NUVGRB2_lib_ReadConf(NUVGRB2_GIS* pGIS, DWORD dwOffset, DWORD* pdwValue);

// ---- grabbing ----

NUVGRB_STATUS NUVGRB2_lib_Prepare(NUVGRB2_GIS* pGIS, const NUVGRB_CameraData* pCameraData);
NUVGRB_STATUS NUVGRB2_lib_PrepareGrab(NUVGRB2_GIS* pGIS, const NUVGRB_CameraData* pCameraData);
NUVGRB_STATUS NUVGRB2_lib_SnapFrame(NUVGRB2_GIS* pGIS);
NUVGRB_STATUS NUVGRB2_lib_StartGrab(NUVGRB2_GIS* pGIS, NUVGRB_GrabCallback pfnCallback,
                                    void* pUserData);
NUVGRB_STATUS NUVGRB2_lib_StopGrab(NUVGRB2_GIS* pGIS);
NUVGRB_STATUS NUVGRB2_lib_LockBuffer(NUVGRB2_GIS* pGIS, void** ppBuffer, DWORD* pdwSize);
NUVGRB_STATUS NUVGRB2_lib_UnlockBuffer(NUVGRB2_GIS* pGIS, void* pBuffer);
NUVGRB_STATUS NUVGRB2_lib_ContinuousSnap(NUVGRB2_GIS* pGIS, void* lpBuffer, DWORD dwBufferSize,
                                         DWORD dwSnapParam1, DWORD dwSnapParam2,
                                         DWORD* pdwFrameCount, DWORD* pdwFrameSize);
NUVGRB_STATUS NUVGRB2_lib_SetDMATimeout(NUVGRB2_GIS* pGIS, DWORD dwTimeout);
NUVGRB_STATUS NUVGRB2_lib_ResetGrabber(NUVGRB2_GIS* pGIS);
// The grab thread; its exit code is 5 without a record, else 0.
DWORD WINAPI noexp_NUVGRB2_lib_GrabFrame_ThreadProc(LPVOID pGIS);
// Whether the calling thread is a grab thread of the record (its callback is
// running), whether or not that grab has been stopped since.
bool NUVGRB2_lib_OnOwnGrabThread(const NUVGRB2_GIS* pGIS);
// The thread of a grab that its own callback stopped stays in hGrabThread until it
// has ended. Waits up to dwWaitMs for it and closes its handle: true when no such
// thread runs; false on that thread itself or while its callback still runs.
// The caller holds mutexDevice.
bool NUVGRB2_ReapStoppedGrabThread(NUVGRB2_GIS* pGIS, DWORD dwWaitMs);

// ---- UART and serial ports ----

NUVGRB_STATUS NUVGRB2_lib_UART_Init(NUVGRB2_GIS* pGIS);
NUVGRB_STATUS NUVGRB2_lib_UART_SetBR(NUVGRB2_GIS* pGIS, BYTE baudCode);
NUVGRB_STATUS NUVGRB2_lib_UART_GetBR(NUVGRB2_GIS* pGIS, BYTE* pBaudCode);
NUVGRB_STATUS NUVGRB2_lib_UART_Write(NUVGRB2_GIS* pGIS, const void* pData, DWORD* pdwCount,
                                     DWORD dwTimeout);
NUVGRB_STATUS NUVGRB2_lib_UART_Read(NUVGRB2_GIS* pGIS, void* pData, DWORD* pdwCount,
                                    DWORD dwTimeout);
NUVGRB_STATUS NUVGRB2_lib_CreateSerialPort(NUVGRB2_GIS* pGIS, DWORD dwComNumber);
NUVGRB_STATUS NUVGRB2_lib_DeleteSerialPort(NUVGRB2_GIS* pGIS);

// ---- camera control, pulse generator, modes, status, versions ----

NUVGRB_STATUS NUVGRB2_lib_GetVersions(NUVGRB2_GIS* pGIS, DWORD* pDriverVersionMS,
                                      DWORD* pDriverVersionLS, DWORD* pFirmwareVersion);
NUVGRB_STATUS NUVGRB2_lib_GetCameraCtrlBits(NUVGRB2_GIS* pGIS, BYTE* pCtrlBits);
NUVGRB_STATUS NUVGRB2_lib_SetCameraCtrlBits(NUVGRB2_GIS* pGIS, BYTE ctrlBits);
NUVGRB_STATUS NUVGRB2_lib_SetCCPulseGenerator(NUVGRB2_GIS* pGIS, WORD wMasterWidth,
                                              WORD wMasterPeriod, DWORD dwPulseLimited,
                                              BYTE byPulseCount);
NUVGRB_STATUS NUVGRB2_lib_GetCCPulseGenerator(NUVGRB2_GIS* pGIS, WORD* pwMasterWidth,
                                              WORD* pwMasterPeriod, DWORD* pdwPulseLimited,
                                              BYTE* pbyPulseCount);
NUVGRB_STATUS NUVGRB2_lib_StartPulseGenerator(NUVGRB2_GIS* pGIS, BYTE byStart);
NUVGRB_STATUS NUVGRB2_lib_GetLineScanMode(NUVGRB2_GIS* pGIS, BYTE* pMode);
NUVGRB_STATUS NUVGRB2_lib_SetLineScanMode(NUVGRB2_GIS* pGIS, BYTE mode);
NUVGRB_STATUS NUVGRB2_lib_GetCameraInput(NUVGRB2_GIS* pGIS, BYTE* pInput);
NUVGRB_STATUS NUVGRB2_lib_SetCameraInput(NUVGRB2_GIS* pGIS, BYTE byInput);
NUVGRB_STATUS NUVGRB2_lib_GetCameraStatus(NUVGRB2_GIS* pGIS, BYTE* pCameraStatus);
NUVGRB_STATUS NUVGRB2_lib_GetROIBit(NUVGRB2_GIS* pGIS, BYTE* pbyROIBit);

// ---- helpers shared by the back-end's sources ----

// Camera-control bits: the SDK keeps CC line i + 1 in bits i (level) and 4 + i
// (pulse); the driver wants them in bits 2i and 2i + 1. Bits above 7 are dropped.
DWORD NUVGRB2_CtrlBitsToDriver(DWORD sdkBits);
BYTE NUVGRB2_CtrlBitsFromDriver(DWORD driverBits);

// How a failed request with a reply word came out: the reply check. A request that
// fails is never a success, whatever its system error and reply word say.
enum NUVGRB2_Outcome {
  NUVGRB2_OUTCOME_OK,         // the request succeeded
  NUVGRB2_OUTCOME_REFUSED,    // the driver refused: system error 0 or 1359, reply word in result
  NUVGRB2_OUTCOME_TRANSPORT,  // any other system error
};
// Sends a request and judges it. On failure sets DriverLastError to the reply's
// first word (0 when the reply has none) and SystemLastError to the system error,
// and reports them in *pResult and *pSystemError.
NUVGRB2_Outcome NUVGRB2_Request(HANDLE hDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut,
                                DWORD cbOut, DWORD* pResult, DWORD* pSystemError);

// A buffered request judged by NUVGRB2_Request: 0, or 255 with its ERROR record
// naming the call.
NUVGRB_STATUS NUVGRB2_RequestChecked(HANDLE hDevice, const char* name, DWORD dwCode, LPVOID pIn,
                                     DWORD cbIn, LPVOID pOut, DWORD cbOut);

// The device handle of a record is open.
inline bool NUVGRB2_DeviceOpen(const NUVGRB2_GIS* pGIS) {
  return pGIS->hDevice != nullptr && pGIS->hDevice != INVALID_HANDLE_VALUE;
}

// Memory the driver reaches through a 32-bit address: page-aligned, zeroed, wholly
// below 4 GiB. NULL (last error set) when none is left there; free with
// NUVGRB2_FreeLow. A caller's buffer above 4 GiB goes through such a buffer, never
// through a truncated pointer.
void* NUVGRB2_AllocLow(SIZE_T cb);
void NUVGRB2_FreeLow(void* p);
// The 32-bit value of a pointer that NUVGRB2_AllocLow gave (or NULL).
inline DWORD NUVGRB2_Addr32(const void* p) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}
