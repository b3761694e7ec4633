// Opening and closing a CardBus card, its slot information, the reply check every
// request with a reply word goes through, and memory the driver reaches by a 32-bit
// address.
#include <windows.h>

#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "AutoLock.h"
#include "NUVGRB2_lib.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"

NUVGRB_LOG_SOURCE("private functions", "NUVGRB2")

namespace {

// The card's driver is a module of its own, loaded into this process (its requests
// carry this process's handles and addresses). It is looked for from this SDK
// copy's place: lib/tessaview/ beside the SDK library in lib/, beside a plug-in in
// lib/tessaview/, lib/tessaview/ of the install from a program in bin/, then its
// place in the build tree (one or two levels up).
constexpr const char16_t* kDriverPlaces[] = {
    u"/tessaview/" TV_CARDBUS_MODULE,
    u"/" TV_CARDBUS_MODULE,
    u"/../" TV_INSTALL_LIBDIR u"/tessaview/" TV_CARDBUS_MODULE,
    u"/../platform/cardbus/" TV_CARDBUS_MODULE,
    u"/../../platform/cardbus/" TV_CARDBUS_MODULE,
};

std::u16string ThisModuleDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ThisModuleDirectory), &self))
    return {};
  WCHAR path[4096];
  const DWORD n = GetModuleFileNameW(self, path, DWORD(std::size(path)));
  if (n == 0 || n >= std::size(path)) return {};
  std::u16string dir(path, n);
  return dir.substr(0, dir.find_last_of(u'/'));
}

// The driver's devices must be in the device list before the first enumeration,
// and out of it again when the last SDK copy that uses them is unloaded. Right
// after the log bootstrap (101), before a plug-in's own objects enumerate at load
// and after they have closed their cards at unload. The module itself stays
// loaded: cards another copy still holds open stay usable.
class CardBusDriver {
 public:
  CardBusDriver() {
    const std::u16string dir = ThisModuleDirectory();
    for (const char16_t* place : kDriverPlaces) {
      const std::u16string path = dir + place;
      if (dir.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      HMODULE module = LoadLibraryW(path.c_str());
      if (!module) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"The CardBus driver %s does not load (%u)",
                    path.c_str(), unsigned(GetLastError()));
        return;
      }
      attach_ = reinterpret_cast<void (*)()>(GetProcAddress(module, "TvCardBusAttach"));
      detach_ = reinterpret_cast<void (*)()>(GetProcAddress(module, "TvCardBusDetach"));
      if (attach_ && detach_) attach_();
      return;
    }
  }
  ~CardBusDriver() {
    if (attach_ && detach_) detach_();
  }
  CardBusDriver(const CardBusDriver&) = delete;
  CardBusDriver& operator=(const CardBusDriver&) = delete;

 private:
  void (*attach_)() = nullptr;
  void (*detach_)() = nullptr;
};
__attribute__((init_priority(102))) CardBusDriver g_cardBusDriver;

}  // namespace

NUVGRB2_Outcome NUVGRB2_Request(HANDLE hDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut,
                                DWORD cbOut, DWORD* pResult, DWORD* pSystemError) {
  if (noexp_NUVGRB2_lib_DeviceIOControl(hDevice, dwCode, pIn, cbIn, pOut, cbOut)) {
    if (pResult) *pResult = 0;
    if (pSystemError) *pSystemError = 0;
    return NUVGRB2_OUTCOME_OK;
  }
  const DWORD error = GetLastError();
  DWORD result = 0;
  if (pOut && cbOut >= sizeof(DWORD)) memcpy(&result, pOut, sizeof result);
  NUVGRB_SetDriverLastError(result);
  NUVGRB_SetSystemLastError(error);
  if (pResult) *pResult = result;
  if (pSystemError) *pSystemError = error;
  // A request that failed is never taken for a success, whatever word it left.
  return error == ERROR_SUCCESS || error == ERROR_INTERNAL_ERROR ? NUVGRB2_OUTCOME_REFUSED
                                                                 : NUVGRB2_OUTCOME_TRANSPORT;
}

void* NUVGRB2_AllocLow(SIZE_T cb) {
  MEM_ADDRESS_REQUIREMENTS below4G = {};
  below4G.HighestEndingAddress = reinterpret_cast<PVOID>(uintptr_t(0xFFFFFFFFu));
  MEM_EXTENDED_PARAMETER parameter = {};
  parameter.Type = MemExtendedParameterAddressRequirements;
  parameter.Pointer = &below4G;
  return VirtualAlloc2(nullptr, nullptr, cb, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, &parameter,
                       1);
}

void NUVGRB2_FreeLow(void* p) {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

NUVGRB2_GIS* NUVGRB2_lib_InitByHandle(HANDLE hDevice, const void* pDeviceDetail) {
  NUVGRB_ENTER();
  auto* pGIS = new (std::nothrow) NUVGRB2_GIS();
  if (!pGIS || !pGIS->calls.Valid()) {
    delete pGIS;
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate GIS structure");
    NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
    return nullptr;
  }
  pGIS->hDevice = hDevice;
  auto failed = [&](const char16_t* text) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, text, error, error);
    NUVGRB2_lib_Done(pGIS);
    NUVGRB_Fail(NUVGRB_ERR_FAILED);
    return nullptr;
  };
  pGIS->mutexPixelsBuf1 = CreateMutexW(nullptr, FALSE, nullptr);
  if (!pGIS->mutexPixelsBuf1)
    return failed(u"mutexPixelsBuf1 = CreateMutex() error. GetLastError=%d(0x%X)");
  pGIS->mutexPixelsBuf2 = CreateMutexW(nullptr, FALSE, nullptr);
  if (!pGIS->mutexPixelsBuf2)
    return failed(u"mutexPixelsBuf2 = CreateMutex() error. GetLastError=%d(0x%X)");
  pGIS->mutexDevice = CreateMutexW(nullptr, FALSE, nullptr);
  if (!pGIS->mutexDevice)
    return failed(u"mutexDevice = CreateMutex() error. GetLastError=%d(0x%X)");
  pGIS->eventErrorState = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!pGIS->eventErrorState)
    return failed(u"eventErrorState = CreateEvent() error. GetLastError=%d(0x%X)");

  NUVGRB2_lib_GetVersions(pGIS, nullptr, nullptr, &pGIS->dwCardVersion);

  if (pDeviceDetail) {
    uint32_t size;
    memcpy(&size, pDeviceDetail, sizeof size);
    // At least the size word; a record that claims less than that is not copied.
    if (size >= sizeof size && size <= (1u << 20)) {
      pGIS->pDeviceDetail = malloc(size);
      if (!pGIS->pDeviceDetail) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate GIS structure");
        pGIS->hDevice = INVALID_HANDLE_VALUE;  // the handle stays the caller's
        NUVGRB2_lib_Done(pGIS);
        NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
        return nullptr;
      }
      memcpy(pGIS->pDeviceDetail, pDeviceDetail, size);
    }
  }
  NUVGRB_SetCardLastError(NUVGRB_OK);
  return pGIS;
}

NUVGRB_STATUS NUVGRB2_lib_Done(NUVGRB2_GIS* pGIS) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  const uint32_t keep = NUVGRB_GetCardLastError();
  if (pGIS->fGrabbingStarted) NUVGRB2_lib_StopGrab(pGIS);
  // Another thread's snapshot may be inside its request, writing into the working
  // block or the caller's memory and holding a buffer mutex: nothing goes before
  // every call in progress has ended. Calls that come meanwhile are refused.
  pGIS->closing.store(true, std::memory_order_release);
  pGIS->calls.WaitIdle(INFINITE);
  // A grab whose callback stopped it: its thread reads the record and the working
  // buffers until that callback returns.
  // Waited for without mutexDevice, which that callback may still ask for.
  HANDLE stopped = nullptr;
  if (pGIS->mutexDevice) {
    CAutoLockMutex lock(pGIS->mutexDevice);
    if (!pGIS->fGrabbingStarted) stopped = std::exchange(pGIS->hGrabThread, nullptr);
  }
  if (stopped) {
    WaitForSingleObject(stopped, INFINITE);
    CloseHandle(stopped);
  }
  if (pGIS->hDevice && pGIS->hDevice != INVALID_HANDLE_VALUE) CloseHandle(pGIS->hDevice);
  pGIS->hDevice = INVALID_HANDLE_VALUE;
  for (HANDLE* h : {&pGIS->eventErrorState, &pGIS->mutexPixelsBuf1, &pGIS->mutexPixelsBuf2,
                    &pGIS->mutexDevice}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  free(pGIS->pPixelsBlock);
  pGIS->pPixelsBlock = nullptr;
  pGIS->pPixelsBuf1 = pGIS->pPixelsBuf1End = pGIS->pPixelsBuf2 = nullptr;
  free(pGIS->pDeviceDetail);
  delete pGIS;
  NUVGRB_SetCardLastError(keep);
  return NUVGRB_OK;
}

NUVGRB_STATUS NUVGRB2_lib_GetSlotInfo(HANDLE hDevice, uint32_t* pSlot, char* pLocation,
                                      uint64_t* pSize) {
  NUVGRB_ENTER();
  if (pSlot) {
    DWORD reply[2] = {};
    DWORD result, error;
    if (NUVGRB2_Request(hDevice, NUVGRB_GET_SLOT_NUMBER, nullptr, 0, reply, sizeof reply, &result,
                        &error) == NUVGRB2_OUTCOME_OK) {
      *pSlot = reply[1];
    } else {
      if (error != ERROR_SUCCESS && error != ERROR_INTERNAL_ERROR)
        LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_FAILED,
                    u"DeviceIoControl(NUVGRB_GET_SLOT_NUMBER) failed: GetLastError=%d(0x%X)", error,
                    error);
      else
        LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_FAILED,
                    u"DeviceIoControl(NUVGRB_GET_SLOT_NUMBER) failed: Return Code=%d(0x%X)", result,
                    result);
      NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
    }
  }
  if (pSize) {
    if (!pLocation) *pSize = 0;
    // The driver writes the text through a 32-bit address: it goes through a buffer
    // below 4 GiB and is copied out from there.
    const uint64_t size = *pSize;
    const DWORD capacity = size > 0xFFFFu ? 0xFFFFu : DWORD(size);
    char* low = capacity ? static_cast<char*>(NUVGRB2_AllocLow(capacity)) : nullptr;
    if (capacity && !low) {
      NUVGRB_SetSystemLastError(GetLastError());
      return NUVGRB_GetCardLastError();
    }
    DWORD request[2] = {NUVGRB2_Addr32(low), low ? capacity : 0};
    DWORD reply[2] = {};
    DWORD result, error;
    if (NUVGRB2_Request(hDevice, NUVGRB_GET_SLOT_LOCATION, request, sizeof request, reply,
                        sizeof reply, &result, &error) == NUVGRB2_OUTCOME_OK) {
      if (low) {
        low[capacity - 1] = '\0';
        memcpy(pLocation, low, strlen(low) + 1);
      }
    } else if (error == ERROR_INVALID_PARAMETER && result == NUVGRB_DRV_TEXT_BUFFER_TOO_SMALL) {
      *pSize = reply[1];
    }
    NUVGRB2_FreeLow(low);
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS NUVGRB2_RequestChecked(HANDLE hDevice, const char* name, DWORD dwCode, LPVOID pIn,
                                     DWORD cbIn, LPVOID pOut, DWORD cbOut) {
  DWORD result = 0, error = 0;
  switch (NUVGRB2_Request(hDevice, dwCode, pIn, cbIn, pOut, cbOut, &result, &error)) {
    case NUVGRB2_OUTCOME_OK:
      return NUVGRB_OK;
    case NUVGRB2_OUTCOME_REFUSED:
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"%hs error. DeviceIoControl failed, ReturnCode=%d(0x%X)", name, result, result);
      return NUVGRB_ERR_FAILED;
    case NUVGRB2_OUTCOME_TRANSPORT:
      break;
  }
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
              u"%hs error. DeviceIoControl failed, GetLastError=%d(0x%X)", name, error, error);
  return NUVGRB_ERR_FAILED;
}
