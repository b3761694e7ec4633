#include "NUVGRB_common.h"

#include <atomic>

#include "NUVGRB_GIS.h"

namespace {

// Written by every thread that runs SDK code; atomic so that the values are
// always whole, without ordering anything else.
NUVGRB_LastErrors g_lastErrors;
// The thread's own, while it does work of the SDK's own (see NUVGRB_OwnLastErrors).
thread_local NUVGRB_LastErrors* t_ownLastErrors = nullptr;

NUVGRB_LastErrors& LastErrors() {
  return t_ownLastErrors != nullptr ? *t_ownLastErrors : g_lastErrors;
}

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
  LastErrors().card.store(status, std::memory_order_relaxed);
}
void NUVGRB_SetSystemLastError(uint32_t error) {
  LastErrors().system.store(error, std::memory_order_relaxed);
}
void NUVGRB_SetDriverLastError(uint32_t result) {
  LastErrors().driver.store(result, std::memory_order_relaxed);
}
uint32_t NUVGRB_GetCardLastError() {
  return LastErrors().card.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetSystemLastError() {
  return LastErrors().system.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetDriverLastError() {
  return LastErrors().driver.load(std::memory_order_relaxed);
}

NUVGRB_OwnLastErrors::NUVGRB_OwnLastErrors() : outer_(t_ownLastErrors) {
  t_ownLastErrors = &own_;
}
NUVGRB_OwnLastErrors::~NUVGRB_OwnLastErrors() {
  t_ownLastErrors = outer_;
}

bool NUVGRB_MarkPreparedEx(NUVGRB_GIS* gis) {
  if (gis->pPixelInfoOld != nullptr && gis->pPixelInfoOld != kPixelInfoEx) return false;
  gis->pPixelInfoOld = kPixelInfoEx;
  return true;
}

bool NUVGRB_IsOldStyleAllowed(const NUVGRB_GIS* gis) {
  return gis->pPixelInfoOld != kPixelInfoEx;
}
