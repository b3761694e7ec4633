// The capture filter's five property pages: camera configuration (offered by the
// pin), terminal, pulse generator, offset/gain and statistic (offered by the
// filter). Each is a CBasePropertyPage on the dialogs and strings of the capture
// module, talking to the filter only through its INuvGrb* interfaces.
//
// Thread-bound: the user-interface thread, as the property frame calls them.
#pragma once

#include "dshow/proppage.h"
#include "nuvgrb/INuvGrb.h"

namespace tv::capture {

// The module's dialogs (101, 102, 114, 118, 119) and title strings (101 to 105).
extern const PageResources kPageResources;

CUnknown* CreateCameraPropPage(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateTerminalPropPage(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreatePulseGeneratorPropPage(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateOffsetGainPropPage(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateStatisticPropPage(LPUNKNOWN outer, HRESULT* phr);

// The pages' rows of the server's class table, in the order of the table.
#define TVEX_DS_PAGE_TEMPLATES                                                                  \
  {u"Saturation Props", &CLSID_TVEx_CameraPropPage, tv::capture::CreateCameraPropPage, nullptr, \
   nullptr},                                                                                    \
      {u"Terminal", &CLSID_TVEx_TerminalPropPage, tv::capture::CreateTerminalPropPage, nullptr, \
       nullptr},                                                                                \
      {u"Pulse Generator", &CLSID_TVEx_PulseGeneratorPropPage,                                  \
       tv::capture::CreatePulseGeneratorPropPage, nullptr, nullptr},                            \
      {u"Gain/Offset", &CLSID_TVEx_OffsetGainPropPage, tv::capture::CreateOffsetGainPropPage,   \
       nullptr, nullptr},                                                                       \
  {                                                                                             \
    u"Statistic", &CLSID_TVEx_StatisticPropPage, tv::capture::CreateStatisticPropPage, nullptr, \
        nullptr                                                                                 \
  }

// Helpers the pages share.
namespace pages {
// Creates a page of class T, or answers E_OUTOFMEMORY.
template <class T>
CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) {
  auto* page = new (std::nothrow) T(outer);
  if (page == nullptr) *phr = E_OUTOFMEMORY;
  return page;
}
// Queries `iid` into *out (released first when set); answers the query's result.
template <class I>
HRESULT Query(IUnknown* object, REFIID iid, ComPtr<I>* out) {
  return object->QueryInterface(iid, out->ReleaseAndGetVoidAddressOf());
}
}  // namespace pages

}  // namespace tv::capture
