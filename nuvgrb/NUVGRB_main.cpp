// Load and unload of the SDK library: the log bootstrap first, then DllMain,
// as the C run time orders them; at unload DllMain's detach runs first, then the
// bootstrap closes the engine.
#include "NUVGRB_common.h"
#include "StaticInit.h"

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#endif

BOOL WINAPI DllMain(HMODULE module, DWORD, LPVOID) {
  SetLogModuleHandle(module);
  return TRUE;
}

namespace {

// The loader does not call DllMain here; this object does, right after the
// bootstrap above it in this file has run.
struct DllEntry {
  DllEntry() { DllMain(Self(), DLL_PROCESS_ATTACH, nullptr); }
  ~DllEntry() { DllMain(Self(), DLL_PROCESS_DETACH, nullptr); }
  static HMODULE Self() {
    return tv::win32::ModuleFromAddress(reinterpret_cast<const void*>(&DllMain));
  }
};

CStaticInit g_staticInit(NUVGRB_LOG_HANDLE);
DllEntry g_dllEntry;

}  // namespace
