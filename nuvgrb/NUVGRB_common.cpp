#include "NUVGRB_common.h"

#include <atomic>

#include "NUVGRB_GIS.h"

namespace {

// Written by every thread that runs SDK code; atomic so that the values are
// always whole, without ordering anything else.
std::atomic<uint32_t> g_cardLastError{0};
std::atomic<uint32_t> g_systemLastError{0};
std::atomic<uint32_t> g_driverLastError{0};

std::atomic<HMODULE> g_logModule{nullptr};

}  // namespace

HMODULE GetLogModuleHandle() {
  return g_logModule.load(std::memory_order_relaxed);
}
void SetLogModuleHandle(HMODULE module) {
  g_logModule.store(module, std::memory_order_relaxed);
}
DWORD GetLogHandle() {
  return NUVGRB_LOG_HANDLE;
}

void NUVGRB_SetCardLastError(uint32_t status) {
  g_cardLastError.store(status, std::memory_order_relaxed);
}
void NUVGRB_SetSystemLastError(uint32_t error) {
  g_systemLastError.store(error, std::memory_order_relaxed);
}
void NUVGRB_SetDriverLastError(uint32_t result) {
  g_driverLastError.store(result, std::memory_order_relaxed);
}
uint32_t NUVGRB_GetCardLastError() {
  return g_cardLastError.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetSystemLastError() {
  return g_systemLastError.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetDriverLastError() {
  return g_driverLastError.load(std::memory_order_relaxed);
}

bool NUVGRB_MarkPreparedEx(NUVGRB_GIS* gis) {
  if (gis->pPixelInfoOld != nullptr && gis->pPixelInfoOld != kPixelInfoEx) return false;
  gis->pPixelInfoOld = kPixelInfoEx;
  return true;
}

bool NUVGRB_IsOldStyleAllowed(const NUVGRB_GIS* gis) {
  return gis->pPixelInfoOld != kPixelInfoEx;
}
