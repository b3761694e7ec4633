// Filter registration (IFilterMapper2), the device enumerator with its monikers
// and property bags, and the capture graph builder's pin search.
//
// A registered filter is the key HKEY_CLASSES_ROOT
// "CLSID\{category}\Instance\{instance}" with "FriendlyName" and "CLSID" (REG_SZ)
// and "FilterData" (REG_BINARY: version 2, merit, pin count, then per pin its
// flags, type count and {major, minor} GUID pairs, little-endian DWORDs).
#include <cstring>
#include <string>

#include "builtin.h"
#include "counted.h"
#include "enum.h"
#include "win32/registry.h"

namespace tv::dshow {
namespace {

// Stores filters as registry instance keys, lists the members of a category and hands them to
// callers as monikers. FilterMapper packs a filter's description into bytes and writes it through
// WriteInstance; CategoryMembers reads such keys back, puts the built-in classes ahead of them and
// yields CategoryEntry records. DeviceEnumerator wraps each record in a DeviceMoniker, which keeps
// its own copy and either creates the filter from the CLSID or hands out a DevicePropertyBag with
// the name and CLSID. The writing and reading sides share one layout, so they must change
// together.
constexpr DWORD kFilterDataVersion = 2;

std::u16string InstanceKey(REFCLSID category, const std::u16string& instance) {
  return u"CLSID\\" + GuidText(category) + u"\\Instance\\" + instance;
}

// Registry sizes are in bytes and include the terminator: "abc" has 3 units, so (3 + 1) * 2 = 8
// bytes are written.
LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * 2));
}

// An instance key of a category: "FriendlyName", "CLSID" and one value of its own.
LSTATUS WriteInstance(const std::u16string& path, const std::u16string& friendlyName,
                      REFCLSID clsid, const char16_t* name, DWORD type, const BYTE* data,
                      DWORD size) {
  HKEY key;
  // An existing key is opened rather than refused, so registering the same instance again
  // overwrites its values.
  LSTATUS e = RegCreateKeyW(HKEY_CLASSES_ROOT, path.c_str(), &key);
  if (e != ERROR_SUCCESS) return e;
  // Later writes are skipped once one fails, so e keeps the first error while the key is still
  // closed.
  e = SetString(key, u"FriendlyName", friendlyName);
  if (e == ERROR_SUCCESS) e = SetString(key, u"CLSID", GuidText(clsid));
  if (e == ERROR_SUCCESS) e = RegSetValueExW(key, name, 0, type, data, size);
  RegCloseKey(key);
  return e;
}

bool GetString(HKEY key, const char16_t* name, std::u16string* out) {
  DWORD type = 0, size = 0;
  // The size counts bytes: below 2 there is not even one UTF-16 unit, and the upper bound limits
  // how much memory a registry value can make this allocate.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size < 2 || size > 4096)
    return false;
  // REG_SZ data may be stored with or without its terminator, so the buffer takes all of it and
  // trailing zeros are trimmed afterwards: 8 bytes holding "abc" and a zero give a string of
  // length 3.
  std::u16string text(size / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  while (!text.empty() && text.back() == 0) text.pop_back();
  *out = text;
  return true;
}

void PutDword(std::string& out, DWORD v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}

// The header takes 12 bytes, a pin 8 and a type pair 32, so two pins with one type each give 12 +
// 2 * (8 + 32) = 92 bytes. The caller must ensure that rgPins is set when cPins is not 0, as
// RegisterFilter does.
std::string FilterData(const REGFILTER2& rf) {
  std::string data;
  PutDword(data, kFilterDataVersion);
  PutDword(data, rf.dwMerit);
  PutDword(data, rf.cPins);
  for (ULONG i = 0; i < rf.cPins; ++i) {
    const REGFILTERPINS& p = rf.rgPins[i];
    // A pin with bOutput and bMany set gets 1 | 8 = 9.
    PutDword(data,
             (p.bOutput ? 1 : 0) | (p.bRendered ? 2 : 0) | (p.bZero ? 4 : 0) | (p.bMany ? 8 : 0));
    PutDword(data, p.nMediaTypes);
    for (UINT t = 0; t < p.nMediaTypes; ++t) {
      // A null GUID pointer is written as GUID_NULL, which keeps the pair at 32 bytes, so a reader
      // can find the next entry from the counts alone.
      GUID major = p.lpMediaType[t].clsMajorType ? *p.lpMediaType[t].clsMajorType : GUID_NULL;
      GUID minor = p.lpMediaType[t].clsMinorType ? *p.lpMediaType[t].clsMinorType : GUID_NULL;
      data.append(reinterpret_cast<const char*>(&major), 16);
      data.append(reinterpret_cast<const char*>(&minor), 16);
    }
  }
  return data;
}

// The merit in a stored FilterData; do-not-use when it is missing or unreadable.
DWORD StoredMerit(HKEY key) {
  BYTE head[8];
  DWORD type = 0, size = sizeof head;
  LSTATUS e = RegQueryValueExW(key, u"FilterData", nullptr, &type, head, &size);
  // Records made by FilterData have at least 12 bytes, so with this 8-byte buffer ERROR_MORE_DATA
  // is the expected answer and not a failure.
  if ((e != ERROR_SUCCESS && e != ERROR_MORE_DATA) || type != REG_BINARY) return MERIT_DO_NOT_USE;
  DWORD version, merit;
  memcpy(&version, head, 4);
  memcpy(&merit, head + 4, 4);
  // The merit counts only under the version that FilterData writes, because another version may
  // place its fields differently.
  return version == kFilterDataVersion ? merit : MERIT_DO_NOT_USE;
}

// ---- property bag and moniker -----------------------------------------------------------

class DevicePropertyBag final : public Counted<DevicePropertyBag, IPropertyBag> {
 public:
  // The bag holds its own copy of the entry, so it stays usable after the moniker that made it is
  // released.
  explicit DevicePropertyBag(CategoryEntry e) : m_entry(std::move(e)) {}
  static bool Answers(REFIID riid) { return riid == IID_IPropertyBag; }
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
    if (name == nullptr || var == nullptr) return E_POINTER;
    std::u16string n(name), value;
    if (n == u"FriendlyName")
      value = m_entry.friendlyName;
    else if (n == u"CLSID")
      value = GuidText(m_entry.clsid);
    else
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The caller states the wanted type in vt, and VT_EMPTY leaves the choice open. Nothing is
    // converted, so a request for another type than a string is refused.
    if (var->vt != VT_EMPTY && var->vt != VT_BSTR) return E_INVALIDARG;
    BSTR text = SysAllocString(value.c_str());
    if (text == nullptr) return E_OUTOFMEMORY;
    // The variant is changed only after the allocation succeeded. The caller then owns the string
    // and frees it, for example with VariantClear.
    var->vt = VT_BSTR;
    var->bstrVal = text;
    return S_OK;
  }
  STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  friend Counted;
  ~DevicePropertyBag() = default;
  CategoryEntry m_entry;
};

class DeviceMoniker final : public Counted<DeviceMoniker, IMoniker> {
 public:
  DeviceMoniker(REFCLSID category, CategoryEntry e) : m_category(category), m_entry(std::move(e)) {}
  static bool Answers(REFIID riid) {
    return riid == IID_IMoniker || riid == IID_IPersistStream || riid == IID_IPersist;
  }
  STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // Each call asks COM for a new in-process object of the entry's CLSID. The moniker keeps no
  // reference to it and ignores the bind context.
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    return CoCreateInstance(m_entry.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    *ppv = static_cast<IPropertyBag*>(new (std::nothrow) DevicePropertyBag(m_entry));
    return *ppv != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP Enum(BOOL, IEnumMoniker** pp) override {
    if (pp != nullptr) *pp = nullptr;
    return S_OK;
  }
  // Compares identity, not content: monikers from two enumerations of the same category are
  // unequal even for the same filter.
  STDMETHODIMP IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
  STDMETHODIMP Hash(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  // The name is built from the category and the filter's CLSID; the friendly name plays no part.
  // The caller frees it with CoTaskMemFree.
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (name == nullptr) return E_POINTER;
    std::u16string text = u"@device:sw:" + GuidText(m_category) + u"\\" + GuidText(m_entry.clsid);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * 2));
    if (*name == nullptr) return E_OUTOFMEMORY;
    memcpy(*name, text.c_str(), (text.size() + 1) * 2);
    return S_OK;
  }
  STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD* kind) override {
    if (kind != nullptr) *kind = 0;
    return S_FALSE;
  }

 private:
  friend Counted;
  ~DeviceMoniker() = default;
  CLSID m_category;
  CategoryEntry m_entry;
};

// ---- IFilterMapper2 ---------------------------------------------------------------------------

class FilterMapper final : public CUnknown, public IFilterMapper2 {
 public:
  explicit FilterMapper(LPUNKNOWN outer) : CUnknown(u"Filter Mapper2", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // A category is itself stored as an instance under CLSID_ActiveMovieCategories, keyed by its own
  // GUID and with a 4-byte "Merit" in place of "FilterData". HRESULT_FROM_WIN32 maps ERROR_SUCCESS
  // to S_OK, so one return serves both outcomes.
  STDMETHODIMP CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
    return HRESULT_FROM_WIN32(
        WriteInstance(InstanceKey(CLSID_ActiveMovieCategories, GuidText(category)),
                      description != nullptr ? description : u"", category, u"Merit", REG_DWORD,
                      reinterpret_cast<const BYTE*>(&merit), 4));
  }

  // The defaults must stay the same as in RegisterFilter, or this would look for a different key.
  // A filter registered with null category and instance lives in the legacy category under its own
  // CLSID text, and passing null for both here finds it again.
  STDMETHODIMP UnregisterFilter(const CLSID* category, LPCOLESTR instance,
                                REFCLSID filter) override {
    std::u16string path =
        InstanceKey(category != nullptr ? *category : CLSID_LegacyAmFilterCategory,
                    instance != nullptr ? instance : GuidText(filter));
    return HRESULT_FROM_WIN32(RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str()));
  }

  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** ppMoniker,
                              const CLSID* category, LPCOLESTR instance,
                              const REGFILTER2* rf) override {
    if (ppMoniker != nullptr) *ppMoniker = nullptr;
    if (name == nullptr || rf == nullptr) return E_POINTER;
    // FilterData reads the pins as REGFILTERPINS, which is the version 1 form; version 2
    // descriptors carry a different pin structure and are refused.
    if (rf->dwVersion != 1 || (rf->cPins != 0 && rf->rgPins == nullptr)) return E_INVALIDARG;
    const CLSID& cat = category != nullptr ? *category : CLSID_LegacyAmFilterCategory;
    const std::string data = FilterData(*rf);
    LSTATUS e = WriteInstance(InstanceKey(cat, instance != nullptr ? instance : GuidText(filter)),
                              name, filter, u"FilterData", REG_BINARY,
                              reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    if (ppMoniker != nullptr)
      *ppMoniker = new (std::nothrow) DeviceMoniker(cat, {filter, name, rf->dwMerit});
    return S_OK;
  }

  STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL, DWORD, BOOL, DWORD,
                                   const GUID*, const void*, const CLSID*, BOOL, BOOL, DWORD,
                                   const GUID*, const void*, const CLSID*) override {
    if (ppEnum != nullptr) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
};

// ---- ICreateDevEnum ----------------------------------------------------------------------------

class DeviceEnumerator final : public CUnknown, public ICreateDevEnum {
 public:
  explicit DeviceEnumerator(LPUNKNOWN outer) : CUnknown(u"System Device Enum", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // An empty category answers S_FALSE and no enumerator, as Windows does.
  STDMETHODIMP CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum, DWORD) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<CategoryEntry> members = CategoryMembers(category);
    if (members.empty()) return S_FALSE;
    // This vector holds a reference to each moniker for the length of the call, while the other is
    // the plain pointer list for the enumerator. If the enumerator cannot be allocated, the
    // monikers are released on return.
    std::vector<ComPtr<IMoniker>> owned;
    std::vector<IMoniker*> monikers;
    for (auto& m : members) {
      owned.push_back(AdoptComPtr<IMoniker>(new DeviceMoniker(category, m)));
      monikers.push_back(owned.back().Get());
    }
    // The enumerator takes references of its own.
    *ppEnum = new (std::nothrow) SnapshotEnum<IEnumMoniker, IMoniker>(monikers);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace

std::vector<CategoryEntry> CategoryMembers(REFCLSID category) {
  std::vector<CategoryEntry> out;
  for (const auto& c : BuiltinClasses())
    if (c.category != nullptr && *c.category == category)
      out.push_back({*c.clsid, c.name, c.merit});
  // The count is taken before registry entries are added, so the check below compares with
  // built-ins only. Two registry instances with the same CLSID are both kept.
  size_t builtins = out.size();
  HKEY instances;
  std::u16string path = u"CLSID\\" + GuidText(category) + u"\\Instance";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &instances) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // RegEnumKeyExW replaces this with the length of the name, so it must be reset for each key. A
    // key name has at most 255 characters, plus the terminator.
    DWORD len = 256;
    if (RegEnumKeyExW(instances, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY key;
    if (RegOpenKeyExW(instances, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    CategoryEntry e{GUID_NULL, u"", MERIT_DO_NOT_USE};
    std::u16string clsid;
    // An entry without a name or a parsable CLSID is left out, but only at the end, so that the
    // key is closed on this path too.
    bool ok = GetString(key, u"FriendlyName", &e.friendlyName) &&
              GetString(key, u"CLSID", &clsid) &&
              SUCCEEDED(CLSIDFromString(clsid.c_str(), &e.clsid));
    e.merit = StoredMerit(key);
    RegCloseKey(key);
    bool shadowed = false;
    // A registered instance of a built-in class is dropped, so the built-in name and merit win.
    for (size_t b = 0; b < builtins; ++b) shadowed |= out[b].clsid == e.clsid;
    if (ok && !shadowed) out.push_back(e);
  }
  RegCloseKey(instances);
  return out;
}

// Sets *phr only on failure, so the caller must give it a success value beforehand.
CUnknown* CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr) {
  auto* m = new (std::nothrow) FilterMapper(outer);
  if (m == nullptr) *phr = E_OUTOFMEMORY;
  return m;
}

CUnknown* CreateDeviceEnumerator(LPUNKNOWN outer, HRESULT* phr) {
  auto* m = new (std::nothrow) DeviceEnumerator(outer);
  if (m == nullptr) *phr = E_OUTOFMEMORY;
  return m;
}

}  // namespace tv::dshow
