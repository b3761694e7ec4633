// The standard exports of an in-process server built on the base classes. The
// server defines its template table:
//   CFactoryTemplate g_Templates[] = {...};
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
#include "dshow/streams.h"
#include "win32/module.h"

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

#define TV_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

TV_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  return TvDllGetClassObject(g_Templates, g_cTemplates, rClsID, riid, pv);
}

TV_SERVER_EXPORT HRESULT DllCanUnloadNow() {
  return TvDllCanUnloadNow();
}

// This module: the one holding the template table.
HMODULE TvServerModule() {
  return tv::win32::ModuleFromAddress(g_Templates);
}

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
  return TvDllRegisterServer(g_Templates, g_cTemplates, TvServerModule(), bRegister);
}
