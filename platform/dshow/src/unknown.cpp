// COM objects, class factories and the in-process server helpers.
#include <cstring>
#include <string>

#include "builtin.h"
#include "dshow/streams.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {
// Live CUnknown objects, and below them the LockServer locks. TvDllCanUnloadNow answers S_OK only
// when both counts are 0.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
}  // namespace

using tv::dshow::GuidText;

// Without an outer object the delegating pointer leads to the object's own m_inner. An outer is
// stored without AddRef: it holds this object, and a reference back would keep both alive for
// good.
CUnknown::CUnknown(const WCHAR*, LPUNKNOWN pUnk) : m_pUnknown(pUnk != nullptr ? pUnk : &m_inner) {
  m_inner.self = this;
  ++g_objects;
}

CUnknown::~CUnknown() {
  --g_objects;
}

LONG CUnknown::ObjectsActive() {
  return g_objects;
}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Hands out m_inner, the non-delegating IUnknown, even when there is an outer object; an
  // aggregating outer needs it to control this object's lifetime.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
  return ULONG(++m_cRef);
}

ULONG CUnknown::NonDelegatingRelease() {
  LONG left = --m_cRef;
  if (left == 0) {
    // A destructor that queries itself must not see 0 and delete twice.
    m_cRef = 1;
    // With the count at 1, a query and release inside the destructor go 1, 2, 1 and do not reach 0
    // again.
    delete this;
    return 0;
  }
  return ULONG(left);
}

// The caller receives its own reference and must release it. pUnk has to point to an object, since
// AddRef is called through it.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}

// ---- class factory ---------------------------------------------------------------

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
  return ++m_cRef;
}

ULONG CClassFactory::Release() {
  ULONG left = --m_cRef;
  if (left == 0) delete this;
  return left;
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
  if (pv == nullptr) return E_POINTER;
  *pv = nullptr;
  // An aggregated object hands its outer object the non-delegating IUnknown only.
  if (pUnkOuter != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  CUnknown* obj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  // A creator that returns null but leaves hr at success is reported as out of memory, so success
  // never comes with a null pointer.
  if (obj == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // Holds the object while it is queried. A query that works adds the caller's reference, which
  // keeps the object alive when this one is dropped.
  obj->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = obj->NonDelegatingQueryInterface(riid, pv);
  obj->NonDelegatingRelease();  // deletes it when creation or the query failed
  return hr;
}

HRESULT CClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    ++g_locks;
  else
    --g_locks;
  return S_OK;
}

LONG CClassFactory::ServerLocks() {
  return g_locks;
}

// ---- server exports ---------------------------------------------------------------

HRESULT TvDllGetClassObject(const CFactoryTemplate* templates, int count, REFCLSID rClsID,
                            REFIID riid, void** pv) {
  if (pv == nullptr) return E_POINTER;
  *pv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (!templates[i].IsClassID(rClsID)) continue;
    // No AddRef follows, so the count a new factory starts with has to stand for the caller's
    // reference.
    auto* factory = new (std::nothrow) CClassFactory(&templates[i]);
    if (factory == nullptr) return E_OUTOFMEMORY;
    *pv = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT TvDllCanUnloadNow() {
  return CClassFactory::ServerLocks() == 0 && CUnknown::ObjectsActive() == 0 ? S_OK : S_FALSE;
}

namespace {

HRESULT RegisterClass(const CFactoryTemplate& t, const std::u16string& path) {
  std::u16string key = u"CLSID\\" + GuidText(*t.m_ClsID);
  HKEY clsKey;
  LSTATUS e = RegCreateKeyW(HKEY_CLASSES_ROOT, key.c_str(), &clsKey);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
  std::u16string name = t.m_Name != nullptr ? t.m_Name : u"";
  // Registry string sizes are in bytes and include the terminating null: u"Both" below is 5
  // characters of 2 bytes, 10 in all.
  e = RegSetValueExW(clsKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     DWORD((name.size() + 1) * 2));
  HKEY server;
  // The subkey is opened only if the name was written, so the return below leaves no second key to
  // close.
  if (e == ERROR_SUCCESS) e = RegCreateKeyW(clsKey, u"InprocServer32", &server);
  RegCloseKey(clsKey);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
  e = RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     DWORD((path.size() + 1) * 2));
  static const char16_t kBoth[] = u"Both";
  if (e == ERROR_SUCCESS)
    e = RegSetValueExW(server, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kBoth),
                       sizeof kBoth);
  RegCloseKey(server);
  return HRESULT_FROM_WIN32(e);
}

void UnregisterClass(const CFactoryTemplate& t) {
  std::u16string key = u"CLSID\\" + GuidText(*t.m_ClsID);
  // RegDeleteKeyW does not remove a key that still has subkeys, so the child goes first. Results
  // are ignored: removing a class that was not registered is no error.
  RegDeleteKeyW(HKEY_CLASSES_ROOT, (key + u"\\InprocServer32").c_str());
  RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
}

}  // namespace

HRESULT TvDllRegisterServer(const CFactoryTemplate* templates, int count, HMODULE module,
                            BOOL bRegister) {
  WCHAR path[1024];
  DWORD n = GetModuleFileNameW(module, path, 1024);
  // A result that fills the buffer means the path was cut short, and a cut path must not be
  // registered.
  if (n == 0 || n >= 1024) return E_FAIL;
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  // Registration stops at the first failure and leaves earlier entries in place. Unregistering
  // does not change hr, so it visits every entry.
  for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
    const CFactoryTemplate& t = templates[i];
    if (bRegister) {
      hr = RegisterClass(t, std::u16string(path, n));
      if (SUCCEEDED(hr) && t.m_pAMovieSetup_Filter != nullptr) {
        const AMOVIESETUP_FILTER* f = t.m_pAMovieSetup_Filter;
        REGFILTER2 rf2{1, f->dwMerit, f->nPins, f->lpPin};
        hr = mapper->RegisterFilter(*f->clsID, f->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                    nullptr, &rf2);
      }
    } else {
      if (t.m_pAMovieSetup_Filter != nullptr)
        mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr,
                                 *t.m_pAMovieSetup_Filter->clsID);
      UnregisterClass(t);
    }
  }
  return hr;
}
