// CoCreateInstance and the class lookup behind it.
#include <map>

#include "builtin.h"
#include "counted.h"
#include "dshow/objbase.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/thread_safety.h"

namespace tv::dshow {

// The buffer holds 32 hex digits, 4 hyphens and 2 braces, 38 characters, plus the terminating
// null. The braces stay in the result, as the registry paths need them.
std::u16string GuidText(REFGUID g) {
  WCHAR text[39];
  StringFromGUID2(g, text, 39);
  return std::u16string(text);
}

// The table is built on the first call and not changed afterwards, so callers may keep the
// reference and read it without a lock.
const std::vector<BuiltinClass>& BuiltinClasses() {
  static const std::vector<BuiltinClass> classes = [] {
    std::vector<BuiltinClass> c = {
        {&CLSID_FilterGraph, u"Filter Graph", CreateFilterGraph, nullptr, 0},
        {&CLSID_CaptureGraphBuilder2, u"Capture Graph Builder", CreateCaptureGraphBuilder, nullptr,
         0},
        {&CLSID_FilterMapper2, u"Filter Mapper2", CreateFilterMapper, nullptr, 0},
        {&CLSID_SystemDeviceEnum, u"System Device Enum", CreateDeviceEnumerator, nullptr, 0},
        {&CLSID_AviDest, u"AVI Mux", CreateAviMux, &CLSID_LegacyAmFilterCategory, MERIT_DO_NOT_USE},
        {&CLSID_FileWriter, u"File writer", CreateFileWriter, &CLSID_LegacyAmFilterCategory,
         MERIT_DO_NOT_USE},
        {&CLSID_Colour, u"Color Space Converter", CreateColourConverter,
         &CLSID_LegacyAmFilterCategory, MERIT_UNLIKELY},
        {&CLSID_TvCompressorPropertyPage, u"Compressor settings", CreateCompressorPage, nullptr, 0},
    };
    AppendCompressorClasses(&c);
    return c;
  }();
  return classes;
}

}  // namespace tv::dshow

namespace {

using tv::dshow::GuidText;

// Class objects the process registered, by cookie.
struct LocalClass {
  // The entry's reference keeps the class object alive until its cookie is revoked.
  CLSID clsid;
  ComPtr<IUnknown> object;
};

tv::Mutex g_mutex;
// Allocated and never deleted, so no registered object is released by static destruction at
// process exit.
std::map<DWORD, LocalClass>& LocalClasses() TV_REQUIRES(g_mutex) {
  static auto* m = new std::map<DWORD, LocalClass>;
  return *m;
}
// Starts at 1, so the first cookies handed out are nonzero.
DWORD g_nextCookie TV_GUARDED_BY(g_mutex) = 1;
// Modules loaded for a class stay loaded: their objects may outlive any count.
std::map<std::u16string, HMODULE>& LoadedServers() TV_REQUIRES(g_mutex) {
  static auto* m = new std::map<std::u16string, HMODULE>;
  return *m;
}

// A class factory over one built-in creator.
class BuiltinFactory final : public tv::dshow::Counted<BuiltinFactory, IClassFactory> {
 public:
  explicit BuiltinFactory(LPFNNewCOMObject create) : m_create(create) {}
  static bool Answers(REFIID riid) { return riid == IID_IClassFactory; }
  // Wraps the creator in a temporary CClassFactory, which does the actual creation. That factory
  // points at the template on this stack frame, so it must not outlive the call; declaring t first
  // means it is destroyed last.
  STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override {
    CFactoryTemplate t{nullptr, &GUID_NULL, m_create, nullptr, nullptr};
    ComPtr<CClassFactory> factory = AdoptComPtr(new (std::nothrow) CClassFactory(&t));
    if (!factory) return E_OUTOFMEMORY;
    return factory->CreateInstance(outer, riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  friend Counted;
  ~BuiltinFactory() = default;
  LPFNNewCOMObject m_create;
};

// Asks for the size first, then for the data. Trailing nulls are stripped because the stored size
// may include the terminator, and a value with nothing left returns false.
bool ReadDefaultString(HKEY key, std::u16string* out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < 2 || size > 65536) return false;
  std::u16string text(size / 2, u'\0');
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  while (!text.empty() && text.back() == 0) text.pop_back();
  *out = text;
  return !text.empty();
}

// The result tells the failures apart: no key or no usable module name gives REGDB_E_CLASSNOTREG,
// a module that will not load CO_E_DLLNOTFOUND, and one without the entry point CO_E_ERRORINDLL.
HRESULT RegistryClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  std::u16string path = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  std::u16string module;
  bool ok = ReadDefaultString(key, &module);
  RegCloseKey(key);
  if (!ok) return REGDB_E_CLASSNOTREG;
  HMODULE h;
  {
    tv::MutexLock lock(g_mutex);
    // Keyed by the exact registry text, so two spellings of one path get separate entries. A
    // failed load is not recorded, and the next request tries again.
    auto it = LoadedServers().find(module);
    if (it != LoadedServers().end()) {
      h = it->second;
    } else {
      h = LoadLibraryW(module.c_str());
      if (h == nullptr) return CO_E_DLLNOTFOUND;
      LoadedServers()[module] = h;
    }
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(h, "DllGetClassObject"));
  if (get == nullptr) return CO_E_ERRORINDLL;
  // Called with g_mutex released, so the module's code may itself register or look up classes
  // here.
  return get(clsid, riid, ppv);
}

}  // namespace

// Looks in the built-in table, then among the registered class objects, then in the registry. The
// first hit decides, so registering a built-in CLSID does not replace it.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD ctx, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // Other context bits may be set as well; what counts is that the in-process one is among them.
  if (!(ctx & CLSCTX_INPROC_SERVER)) return CLASS_E_CLASSNOTAVAILABLE;
  for (const auto& c : tv::dshow::BuiltinClasses()) {
    if (*c.clsid != rclsid) continue;
    ComPtr<BuiltinFactory> factory = AdoptComPtr(new (std::nothrow) BuiltinFactory(c.create));
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, ppv);
  }
  ComPtr<IUnknown> local;
  {
    tv::MutexLock lock(g_mutex);
    // The map runs in cookie order, so of several registrations for one CLSID the one with the
    // lowest cookie is used.
    for (auto& [cookie, c] : LocalClasses()) {
      if (c.clsid != rclsid) continue;
      local = c.object;
      break;
    }
  }
  // The copied reference keeps the object alive if another thread revokes it now, and its
  // QueryInterface runs without the lock.
  if (local) return local->QueryInterface(riid, ppv);
  return RegistryClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD ctx, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // An outer object must ask for IUnknown, because it needs the inner object's own non-delegating
  // one to control its lifetime.
  if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(rclsid, ctx, nullptr, IID_IClassFactory,
                                factory.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, ppv);
}

// The context and flags are ignored. Registering the same CLSID twice succeeds and gives two
// cookies, each to be revoked separately.
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD, DWORD, LPDWORD lpdwRegister) {
  if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
  tv::MutexLock lock(g_mutex);
  DWORD cookie = g_nextCookie++;
  LocalClasses()[cookie] = {rclsid, ComPtr<IUnknown>(pUnk)};
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  ComPtr<IUnknown> object;  // released after the lock: its destructor may call back
  {
    tv::MutexLock lock(g_mutex);
    auto it = LocalClasses().find(dwRegister);
    // A cookie that was never issued or is already revoked ends here, with nothing changed.
    if (it == LocalClasses().end()) return E_INVALIDARG;
    object = std::move(it->second.object);
    LocalClasses().erase(it);
  }
  return S_OK;
}
