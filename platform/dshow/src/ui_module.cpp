// The property frame and the built-in property pages are widgets: they live in
// libtvdshow_ui.so, beside this library, which loads it the first time a frame or
// a page is asked for. A process that only builds and runs graphs (the movie
// writer and its C clients) never loads the widget toolkit.
#include <iterator>
#include <mutex>
#include <string>

#include "builtin.h"
#include "dshow/olectl.h"
#include "win32/lasterror.h"
#include "win32/module.h"

namespace tv::dshow {
namespace {

constexpr char16_t kUiModule[] = u"libtvdshow_ui.so";

// Null when the module is not there or does not load; it stays loaded once it has.
HMODULE UiModule() {
  static HMODULE module = [] {
    WCHAR self[4096];
    const DWORD n =
        GetModuleFileNameW(tv::win32::ModuleFromAddress(&kUiModule), self, DWORD(std::size(self)));
    if (n == 0 || n >= std::size(self)) return HMODULE(nullptr);
    std::u16string path(self, n);
    path = path.substr(0, path.find_last_of(u'/') + 1) + kUiModule;
    return LoadLibraryW(path.c_str());
  }();
  return module;
}

template <typename Fn>
Fn UiEntry(const char* name) {
  HMODULE module = UiModule();
  return module ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

CUnknown* CreateCompressorPage(LPUNKNOWN outer, HRESULT* phr) {
  auto create = UiEntry<CUnknown* (*)(LPUNKNOWN, HRESULT*)>("TvCreateCompressorPage");
  if (!create) {
    *phr = E_FAIL;
    return nullptr;
  }
  return create(outer, phr);
}

}  // namespace tv::dshow

HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption,
                               ULONG cObjects, LPUNKNOWN* ppUnk, ULONG cPages, LPCLSID pPageClsID,
                               LCID lcid, DWORD dwReserved, LPVOID pvReserved) {
  using Frame = HRESULT (*)(HWND, UINT, UINT, LPCOLESTR, ULONG, LPUNKNOWN*, ULONG, LPCLSID, LCID,
                            DWORD, LPVOID);
  auto frame = tv::dshow::UiEntry<Frame>("TvOleCreatePropertyFrame");
  if (!frame) return E_FAIL;
  return frame(hwndOwner, x, y, lpszCaption, cObjects, ppUnk, cPages, pPageClsID, lcid, dwReserved,
               pvReserved);
}
