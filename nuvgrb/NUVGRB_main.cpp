// Load and unload of a library that carries the SDK (libNUVGRB.so and every
// plug-in with its own copy), in the order the C run time gives a DLL: the log
// bootstrap before any other object of the library is built, DllMain's attach
// after the library's own objects; at unload DllMain's detach first and the
// bootstrap's close last.
#include "NUVGRB_common.h"
#include "StaticInit.h"

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#endif

// A library with nothing to do at attach and detach keeps this one; a plug-in
// that defines its own DllMain replaces it when it is linked.
__attribute__((weak)) BOOL WINAPI DllMain(HMODULE, DWORD, LPVOID) {
  return TRUE;
}

namespace {

HMODULE Self() {
  return tv::win32::ModuleFromAddress(reinterpret_cast<const void*>(&Self));
}

// The engine opens before the SDK's own static objects (the CardBus back-end's driver,
// which is next in line) and closes after them.
struct LogBootstrap {
  LogBootstrap() : init(NUVGRB_LOG_HANDLE) { SetLogModuleHandle(Self()); }
  CStaticInit init;
};

// The loader does not call DllMain here; this object does.
struct DllEntry {
  DllEntry() { DllMain(Self(), DLL_PROCESS_ATTACH, nullptr); }
  ~DllEntry() { DllMain(Self(), DLL_PROCESS_DETACH, nullptr); }
};

__attribute__((init_priority(101))) LogBootstrap g_logBootstrap;
DllEntry g_dllEntry;

}  // namespace
