// COM object creation and in-process servers.
//
// CoCreateInstance looks a class up in this order: the classes built into this
// library (filter graph, capture graph builder, filter mapper, device enumerator,
// AVI Mux, File Writer, colour converter, compressors); then the class objects the
// process registered with CoRegisterClassObject (so a test can put a class of its
// own behind a CLSID that the registry names); then HKEY_CLASSES_ROOT
// "CLSID\{clsid}\InprocServer32", whose default value is a module path that is
// loaded with LoadLibraryW and asked with its DllGetClassObject. A module loaded so
// stays loaded for the life of the process.
//
// Thread-safety: every function here is thread-safe.
#pragma once

#include "dshow/strmif.h"

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;

typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)(void);

// CLSCTX_INPROC_SERVER must be among the context flags (CLASS_E_CLASSNOTAVAILABLE
// otherwise: nothing runs out of process here). Unknown class: REGDB_E_CLASSNOTREG;
// a registered module that cannot be loaded: CO_E_DLLNOTFOUND; one without
// DllGetClassObject: CO_E_ERRORINDLL.
WINBASEAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                    REFIID riid, LPVOID* ppv);
WINBASEAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                    REFIID riid, LPVOID* ppv);
// Process-local class objects; the cookie revokes the registration.
WINBASEAPI HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                         DWORD flags, LPDWORD lpdwRegister);
WINBASEAPI HRESULT CoRevokeClassObject(DWORD dwRegister);

// The text of a filter-graph HRESULT ("The operation could not be performed
// because the filter is in the wrong state." ...), cut to fit; the number of
// characters written without the terminator, 0 for a code without text.
WINBASEAPI DWORD AMGetErrorTextW(HRESULT hr, LPWSTR pbuffer, DWORD MaxLen);
