// Property pages and the property frame that shows them.
//
// OleCreatePropertyFrame is a modal dialog with a tab per page and the buttons
// OK, Cancel and Apply. Each page gets a site of its own; the frame enables Apply
// when a page reports itself dirty, applies the dirty pages on Apply and OK, and
// on closing deactivates, disconnects and releases every page. Without a user who
// can answer (no screen, or the offscreen platform) the frame closes as Cancel at
// once unless a hook is installed, which then drives it (tests).
//
// Thread-safety: OleCreatePropertyFrame may be called on any thread; the frame
// runs on the user-interface thread, the caller waits for it. The hook is
// thread-safe to install.
#pragma once

#include <functional>

#include "dshow/strmif.h"

class QWidget;

#ifndef TVDSHOW_API
#define TVDSHOW_API __attribute__((visibility("default")))
#endif

#define PROPPAGESTATUS_DIRTY 0x1
#define PROPPAGESTATUS_VALIDATE 0x2
#define PROPPAGESTATUS_CLEAN 0x4

typedef struct tagMSG MSG;
typedef MSG* LPMSG;

typedef struct tagPROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;  // CoTaskMemAlloc'ed, the caller frees it
  SIZE size;          // pixels
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
} PROPPAGEINFO;

struct IPropertyPageSite : public IUnknown {
  STDMETHOD(OnStatusChange)(DWORD dwFlags) PURE;
  STDMETHOD(GetLocaleID)(LCID* pLocaleID) PURE;
  STDMETHOD(GetPageContainer)(IUnknown** ppUnk) PURE;
  STDMETHOD(TranslateAccelerator)(LPMSG pMsg) PURE;
};

struct IPropertyPage : public IUnknown {
  STDMETHOD(SetPageSite)(IPropertyPageSite* pPageSite) PURE;
  STDMETHOD(Activate)(HWND hWndParent, LPCRECT pRect, BOOL bModal) PURE;
  STDMETHOD(Deactivate)() PURE;
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* pPageInfo) PURE;
  STDMETHOD(SetObjects)(ULONG cObjects, IUnknown** ppUnk) PURE;
  STDMETHOD(Show)(UINT nCmdShow) PURE;
  STDMETHOD(Move)(LPCRECT pRect) PURE;
  STDMETHOD(IsPageDirty)() PURE;
  STDMETHOD(Apply)() PURE;
  STDMETHOD(Help)(LPCOLESTR pszHelpDir) PURE;
  STDMETHOD(TranslateAccelerator)(LPMSG pMsg) PURE;
};

// Ids of the frame's own controls: its tabs and its buttons (OK is IDOK, Cancel
// IDCANCEL). The active page's window is inside the tab control.
#define IDC_PROPFRAME_TABS 0x3020
#define IDC_PROPFRAME_APPLY 0x3021

// Answers S_OK once the frame has closed, whichever button closed it; E_POINTER
// for a null array that is counted; E_FAIL when no page could be created or no
// user-interface application can be had; else the failure of the first page.
WINBASEAPI HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption,
                                          ULONG cObjects, LPUNKNOWN* ppUnk, ULONG cPages,
                                          LPCLSID pPageClsID, LCID lcid, DWORD dwReserved,
                                          LPVOID pvReserved);

namespace tv::dshow {

// Called with the frame's dialog once it shows its first page; the frame closes
// as Cancel when the hook returns with it still open. An empty hook removes it.
using PropertyFrameHook = std::function<void(QWidget* frame)>;
TVDSHOW_API PropertyFrameHook SetPropertyFrameHook(PropertyFrameHook hook);

// Installs a hook for a scope (tests).
class ScopedPropertyFrameHook {
 public:
  explicit ScopedPropertyFrameHook(PropertyFrameHook hook)
      : previous_(SetPropertyFrameHook(std::move(hook))) {}
  ~ScopedPropertyFrameHook() { SetPropertyFrameHook(std::move(previous_)); }
  ScopedPropertyFrameHook(const ScopedPropertyFrameHook&) = delete;
  ScopedPropertyFrameHook& operator=(const ScopedPropertyFrameHook&) = delete;

 private:
  PropertyFrameHook previous_;
};

}  // namespace tv::dshow
