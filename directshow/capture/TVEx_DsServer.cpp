// The server's class table and its registration: the base classes' entries of
// every class and the filter in the DirectShow filters category, then the filter
// in the video input device category and the capture category.
#include "CapturePages.h"
#include "TVEx_Ds.h"

namespace {

const WCHAR kName[] = u"Tessaview Express Streaming";

// A null minor type stands for any subtype, since the pin offers RGB32 or, for the raw stream,
// other ones.
const REGPINTYPES kPinTypes = {&MEDIATYPE_Video, &GUID_NULL};

WCHAR kPinName[] = u"Capture 1";

// One output pin that is not rendered, has to exist and exists once.
const REGFILTERPINS kPins[] = {
    {kPinName, FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Output 1", 1, &kPinTypes},
};

// This merit keeps automatic graph building from picking the filter out of the general filters
// category.
const AMOVIESETUP_FILTER kSetup = {&CLSID_TVEx_Ds, kName, MERIT_DO_NOT_USE, 1, kPins};

// The record for the two device categories, where applications look the device up.
const REGFILTER2 kMapperRecord = {1, MERIT_NORMAL, 1, kPins};

}  // namespace

// The base classes find this table and its count by these exact names; both the class factory and
// the registration walk it.
CFactoryTemplate g_Templates[] = {
    {kName, &CLSID_TVEx_Ds, tv::capture::CTVEx_Ds::CreateInstance, nullptr, &kSetup},
    TVEX_DS_PAGE_TEMPLATES,
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// C linkage keeps the names unmangled, so that a loader can find them by name.
#define TV_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

TV_SERVER_EXPORT HRESULT DllRegisterServer() {
  // Class entries come first: if they fail, no category is left pointing at a class that cannot be
  // created.
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) return hr;
  ComPtr<IFilterMapper2> mapper;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        mapper.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  mapper->RegisterFilter(CLSID_TVEx_Ds, kName, nullptr, &CLSID_VideoInputDeviceCategory, kName,
                         &kMapperRecord);
  hr = mapper->RegisterFilter(CLSID_TVEx_Ds, kName, nullptr, &AM_KSCATEGORY_CAPTURE, kName,
                              &kMapperRecord);
  return hr;
}

TV_SERVER_EXPORT HRESULT DllUnregisterServer() {
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  // The reverse order of registration: categories first, then the class entries, which stay if the
  // capture category could not be cleared.
  mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kName, CLSID_TVEx_Ds);
  hr = mapper->UnregisterFilter(&AM_KSCATEGORY_CAPTURE, kName, CLSID_TVEx_Ds);
  if (SUCCEEDED(hr)) hr = AMovieDllRegisterServer2(FALSE);
  return hr;
}
