// A plug-in with one filter, registered in the video input device category.
#include "dshow/streams.h"

// {5C2E6D10-7A4B-4E55-9C3B-2B8D6F1E4A01}
TV_DEFINE_GUID(CLSID_TestPluginFilter, 0x5C2E6D10, 0x7A4B, 0x4E55, 0x9C, 0x3B, 0x2B, 0x8D, 0x6F,
               0x1E, 0x4A, 0x01);

namespace {

const WCHAR kName[] = u"Test Plug-in Source";

class PluginFilter final : public CBaseFilter {
 public:
  explicit PluginFilter(LPUNKNOWN outer)
      : CBaseFilter(kName, outer, &m_lock, CLSID_TestPluginFilter) {}
  int GetPinCount() override { return 0; }
  // No index is valid, because GetPinCount reports zero pins.
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  // The base constructor receives this lock's address before the lock itself is constructed, so
  // only the pointer may be used at that stage.
  CCritSec m_lock;
};

// On allocation failure the result is null and *phr becomes E_OUTOFMEMORY; on success *phr is left
// untouched.
CUnknown* CreatePluginFilter(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) PluginFilter(outer);
  if (f == nullptr) *phr = E_OUTOFMEMORY;
  return f;
}

const AMOVIESETUP_FILTER kSetup = {&CLSID_TestPluginFilter, kName, MERIT_DO_NOT_USE, 0, nullptr};

HRESULT Mapper(IFilterMapper2** mapper) {
  return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(mapper));
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kName, &CLSID_TestPluginFilter, CreatePluginFilter, nullptr, &kSetup}};
// Must equal the number of entries in g_Templates, because the base classes' factory and
// registration code walks the array by this count.
int g_cTemplates = 1;

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) return hr;
  IFilterMapper2* mapper = nullptr;
  hr = Mapper(&mapper);
  if (FAILED(hr)) return hr;
  // Version 1 with zero pins, matching GetPinCount; the merit here applies to the category entry,
  // while kSetup carries MERIT_DO_NOT_USE.
  REGFILTER2 rf{1, MERIT_NORMAL, 0, nullptr};
  hr = mapper->RegisterFilter(CLSID_TestPluginFilter, kName, nullptr,
                              &CLSID_VideoInputDeviceCategory, kName, &rf);
  mapper->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = Mapper(&mapper);
  if (FAILED(hr)) return hr;
  // The instance name must match the one given to RegisterFilter. If this fails, the function
  // returns before the class registration is removed.
  hr = mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kName, CLSID_TestPluginFilter);
  mapper->Release();
  if (FAILED(hr)) return hr;
  return AMovieDllRegisterServer2(FALSE);
}
