// The classes built into this library and the categories they are listed in.
#pragma once

#include <vector>

#include "dshow/lent_sample.h"
#include "dshow/streams.h"

namespace tv::dshow {

struct BuiltinClass {
  const CLSID* clsid;
  const WCHAR* name;  // friendly name
  LPFNNewCOMObject create;
  const CLSID* category;  // the device category that lists it, or null
  DWORD merit;
};

// Every built-in class; the compressors only when the installed codec library
// has their encoder.
const std::vector<BuiltinClass>& BuiltinClasses();

CUnknown* CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateDeviceEnumerator(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateAviMux(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateFileWriter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateColourConverter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateCompressorPage(LPUNKNOWN outer, HRESULT* phr);

// The compressor classes whose encoders exist here, in a fixed order.
void AppendCompressorClasses(std::vector<BuiltinClass>* out);

// One registered filter as the registry or the built-in table lists it.
struct CategoryEntry {
  CLSID clsid;
  std::u16string friendlyName;
  DWORD merit;
};

// The members of a category: built-in ones first, then HKEY_CLASSES_ROOT
// "CLSID\{category}\Instance\*" in key order.
std::vector<CategoryEntry> CategoryMembers(REFCLSID category);

std::u16string GuidText(REFGUID g);

}  // namespace tv::dshow
