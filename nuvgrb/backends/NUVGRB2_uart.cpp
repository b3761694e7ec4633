// The CardBus card's UART and its virtual COM port. The card has one UART, so no
// call takes a port; every call sends one request under mutexDevice.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "AutoLock.h"
#include "NUVGRB2_lib.h"
#include "NUVGRB_common.h"

NUVGRB_LOG_SOURCE("main module", "NUVGRB2")

namespace {

constexpr DWORD kDeviceWaitMs = 1000;

#define NUVGRB2_CHECK_DEVICE(p)                                                         \
  do {                                                                                  \
    if (!NUVGRB2_DeviceOpen(p)) {                                                       \
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_ACCESS, u"Device not initialized"); \
      return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);                                         \
    }                                                                                   \
  } while (0)

// Takes mutexDevice, then checks the device: the common head of every call but
// the reset.
#define NUVGRB2_LOCK_DEVICE(lock, p)                        \
  CAutoLockMutex lock(p->mutexDevice, std::defer_lock);     \
  if (!lock.TryLock(kDeviceWaitMs)) return NUVGRB_ERR_BUSY; \
  NUVGRB_SetCardLastError(NUVGRB_OK);                       \
  NUVGRB2_CHECK_DEVICE(p)

void LogTransport(const char* name, DWORD error, NUVGRB_STATUS status) {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, static_cast<int>(status),
              u"%hs error. DeviceIoControl failed, GetLastError=%d(0x%X)", name, error, error);
}
void LogRefusal(const char* name, DWORD result, NUVGRB_STATUS status) {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, static_cast<int>(status),
              u"%hs error. DeviceIoControl failed, ReturnCode=%d(0x%X)", name, result, result);
}

// A request whose reply is only the result word, or whose extra words the
// caller reads on success: 0 or 255. A failed request is a failure even when
// the driver left a result word of 0.
NUVGRB_STATUS SimpleRequest(NUVGRB2_GIS* pGIS, const char* name, DWORD code, void* in, DWORD cbIn,
                            void* out, DWORD cbOut) {
  DWORD result = 0;
  DWORD error = 0;
  switch (NUVGRB2_Request(pGIS->hDevice, code, in, cbIn, out, cbOut, &result, &error)) {
    case NUVGRB2_OUTCOME_OK:
      return NUVGRB_OK;
    case NUVGRB2_OUTCOME_REFUSED:
      LogRefusal(name, result, NUVGRB_ERR_FAILED);
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    case NUVGRB2_OUTCOME_TRANSPORT:
      break;
  }
  LogTransport(name, error, NUVGRB_ERR_FAILED);
  return NUVGRB_Fail(NUVGRB_ERR_FAILED);
}

// The caller's data as the driver reaches it: the driver takes a 32-bit
// address, so the bytes travel through a copy in memory below 4 GiB (serial
// transfers are small; a pointer is never cut down to 32 bits).
class DriverBuffer {
 public:
  DriverBuffer(void* data, DWORD count)
      : data_(data), count_(count), low_(NUVGRB2_AllocLow(std::max<DWORD>(count, 1))) {}
  ~DriverBuffer() {
    if (low_) NUVGRB2_FreeLow(low_);
  }
  DriverBuffer(const DriverBuffer&) = delete;
  DriverBuffer& operator=(const DriverBuffer&) = delete;

  bool Ok() const { return low_ != nullptr; }
  DWORD Address() const { return NUVGRB2_Addr32(low_); }
  void CopyIn() {
    if (count_) std::memcpy(low_, data_, count_);
  }
  void CopyOut(DWORD bytes) {
    if (bytes) std::memcpy(data_, low_, std::min(bytes, count_));
  }

 private:
  void* data_;
  DWORD count_;
  void* low_;
};

NUVGRB_STATUS NoLowMemory() {
  const DWORD error = GetLastError();
  NUVGRB_SetSystemLastError(error);
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
              u"No memory below 4 GiB for the serial data. GetLastError=%d(0x%X)", error, error);
  return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
}

}  // namespace

NUVGRB_STATUS NUVGRB2_lib_UART_Init(NUVGRB2_GIS* pGIS) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  // A closed device answers at once, without waiting for the mutex.
  NUVGRB2_CHECK_DEVICE(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  DWORD reply = 0;
  SimpleRequest(pGIS, "NUVGRB_UART_Init", NUVGRB_InitUART, nullptr, 0, &reply, sizeof(reply));
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS NUVGRB2_lib_UART_SetBR(NUVGRB2_GIS* pGIS, BYTE baudCode) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  DWORD request = baudCode;
  DWORD reply = 0;
  SimpleRequest(pGIS, "NUVGRB_WriteUART_BR", NUVGRB_WriteUART_BR, &request, sizeof(request), &reply,
                sizeof(reply));
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS NUVGRB2_lib_UART_GetBR(NUVGRB2_GIS* pGIS, BYTE* pBaudCode) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  if (pBaudCode == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  DWORD reply[2] = {0, 0};
  if (SimpleRequest(pGIS, "NUVGRB_ReadUART_BR", NUVGRB_ReadUART_BR, nullptr, 0, reply,
                    sizeof(reply)) == NUVGRB_OK)
    *pBaudCode = static_cast<BYTE>(reply[1] & 0xFF);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS NUVGRB2_lib_UART_Write(NUVGRB2_GIS* pGIS, const void* pData, DWORD* pdwCount,
                                     DWORD dwTimeout) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  if (pData == nullptr || pdwCount == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  DriverBuffer buffer(const_cast<void*>(pData), *pdwCount);
  if (!buffer.Ok()) return NoLowMemory();
  buffer.CopyIn();
  DWORD request[3] = {*pdwCount, buffer.Address(), dwTimeout};
  DWORD reply[2] = {0, 0};
  DWORD result = 0;
  DWORD error = 0;
  switch (NUVGRB2_Request(pGIS->hDevice, NUVGRB_WriteUART, request, sizeof(request), reply,
                          sizeof(reply), &result, &error)) {
    case NUVGRB2_OUTCOME_OK:
      *pdwCount = reply[1];
      return NUVGRB_OK;
    case NUVGRB2_OUTCOME_TRANSPORT:
      LogTransport("NUVGRB_WriteUART", error, NUVGRB_ERR_FAILED);
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    case NUVGRB2_OUTCOME_REFUSED:
      break;
  }
  NUVGRB_STATUS status = NUVGRB_ERR_FAILED;
  if (result == NUVGRB_DRV_UART_WRITE_TIMEOUT) {
    status = NUVGRB_ERR_UART_TIMEOUT;
  } else if (result == NUVGRB_DRV_UART_WRITE_FAULT) {
    status = NUVGRB_ERR_UART_FAULT;
  }
  // The bytes that went out are reported with a time-out or a fault; any other
  // refusal leaves the count as the caller gave it.
  if (status != NUVGRB_ERR_FAILED) *pdwCount = reply[1];
  LogRefusal("NUVGRB_WriteUART", result, status);
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS NUVGRB2_lib_UART_Read(NUVGRB2_GIS* pGIS, void* pData, DWORD* pdwCount,
                                    DWORD dwTimeout) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  if (pData == nullptr || pdwCount == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  const DWORD capacity = *pdwCount;
  DriverBuffer buffer(pData, capacity);
  if (!buffer.Ok()) return NoLowMemory();
  DWORD request[3] = {capacity, buffer.Address(), dwTimeout};
  DWORD reply[2] = {0, 0};
  DWORD result = 0;
  DWORD error = 0;
  const NUVGRB2_Outcome outcome =
      NUVGRB2_Request(pGIS->hDevice, NUVGRB_ReadUART, request, sizeof(request), reply,
                      sizeof(reply), &result, &error);
  if (outcome == NUVGRB2_OUTCOME_TRANSPORT) {
    LogTransport("NUVGRB_ReadUART", error, NUVGRB_ERR_FAILED);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  // The driver answered: what it received is the caller's, whatever the result.
  const DWORD received = std::min(reply[1], capacity);
  buffer.CopyOut(received);
  *pdwCount = received;
  if (outcome == NUVGRB2_OUTCOME_OK) return NUVGRB_OK;
  NUVGRB_STATUS status = NUVGRB_ERR_FAILED;
  if (result == NUVGRB_DRV_UART_READ_TIMEOUT) {
    // A time-out after some bytes is a short read, not a failure.
    status = received > 0 ? NUVGRB_OK : NUVGRB_ERR_UART_TIMEOUT;
  } else if (result == NUVGRB_DRV_UART_READ_FAULT) {
    status = NUVGRB_ERR_UART_FAULT;
  }
  LogRefusal("NUVGRB_ReadUART", result, status);
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS NUVGRB2_lib_CreateSerialPort(NUVGRB2_GIS* pGIS, DWORD dwComNumber) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  DWORD request = dwComNumber;
  DWORD reply = 0;
  SimpleRequest(pGIS, "NUVGRB_CREATE_SERIAL_PORT", NUVGRB_CREATE_SERIAL_PORT, &request,
                sizeof(request), &reply, sizeof(reply));
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS NUVGRB2_lib_DeleteSerialPort(NUVGRB2_GIS* pGIS) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  NUVGRB2_LOCK_DEVICE(lock, pGIS);
  DWORD reply = 0;
  SimpleRequest(pGIS, "NUVGRB_DELETE_SERIAL_PORT", NUVGRB_DELETE_SERIAL_PORT, nullptr, 0, &reply,
                sizeof(reply));
  return NUVGRB_GetCardLastError();
}
