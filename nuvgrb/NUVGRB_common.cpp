#include "NUVGRB_common.h"

#include <atomic>

#include "NUVGRB_GIS.h"

namespace {

// What the getters answer: written by every thread that runs SDK code; atomic so
// that the values are always whole, without ordering anything else.
NUVGRB_LastErrors g_lastErrors;
// The same values as this thread wrote them: a call answers what it recorded
// itself, never what another thread recorded meanwhile.
thread_local NUVGRB_LastErrors t_callErrors;
// The thread's own, while it does work of the SDK's own (see NUVGRB_OwnLastErrors).
thread_local NUVGRB_LastErrors* t_ownLastErrors = nullptr;

// Where this thread's writes go besides its own record: the process-wide values,
// unless the thread works for the SDK itself.
NUVGRB_LastErrors* Shared() {
  return t_ownLastErrors != nullptr ? nullptr : &g_lastErrors;
}
NUVGRB_LastErrors& Mine() {
  return t_ownLastErrors != nullptr ? *t_ownLastErrors : t_callErrors;
}
void Record(std::atomic<uint32_t> NUVGRB_LastErrors::*which, uint32_t value) {
  (Mine().*which).store(value, std::memory_order_relaxed);
  if (NUVGRB_LastErrors* shared = Shared())
    (shared->*which).store(value, std::memory_order_relaxed);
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
  Record(&NUVGRB_LastErrors::card, status);
}
void NUVGRB_SetSystemLastError(uint32_t error) {
  Record(&NUVGRB_LastErrors::system, error);
}
void NUVGRB_SetDriverLastError(uint32_t result) {
  Record(&NUVGRB_LastErrors::driver, result);
}
uint32_t NUVGRB_GetCardLastError() {
  return Mine().card.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetSystemLastError() {
  return Mine().system.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_GetDriverLastError() {
  return Mine().driver.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_SharedCardLastError() {
  return g_lastErrors.card.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_SharedSystemLastError() {
  return g_lastErrors.system.load(std::memory_order_relaxed);
}
uint32_t NUVGRB_SharedDriverLastError() {
  return g_lastErrors.driver.load(std::memory_order_relaxed);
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
