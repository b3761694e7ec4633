/*
 * Base class of a COM property page: it builds its window from a DialogTemplate found in
 * PageResources and receives that window's messages through PageDialog. A frame gives the page a
 * site and one object, activates it, has it apply changes and then takes everything back;
 * OnConnect, OnActivate, OnApplyChanges, OnDeactivate and OnDisconnect are called along that path.
 * m_window marks the page as active, while m_bObjectSet, m_bDirty and the site decide what Apply
 * does.
 */
#include "dshow/proppage.h"

#include <cstring>

#include "ui/placement.h"
#include "ui/window.h"

namespace {

// The page's dialog window: every message goes to the page.
class PageDialog final : public tv::ui::MessageWindow<QWidget> {
 public:
  PageDialog(CBasePropertyPage* page, QWidget* parent) : MessageWindow(parent), page_(page) {}

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    return LRESULT(page_->OnReceiveMessage(tv::ui::HwndOf(this), message, wParam, lParam));
  }

 private:
  CBasePropertyPage* page_;
};

// Dialog units of "MS Shell Dlg" 8 at 96 dots per inch: 6 x 13 pixels a
// character, 4 horizontal and 8 vertical units to it.
constexpr int kBaseX = 6;
constexpr int kBaseY = 13;

LPOLESTR CoTaskString(const std::u16string& s) {
  // The extra character is the terminator, so even an empty string gets a block and null means
  // only that memory ran out. The receiver frees it with CoTaskMemFree.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return out;
}

}  // namespace

const DialogTemplate* PageResources::Dialog(int id) const {
  for (size_t i = 0; i < dialogCount; ++i)
    if (dialogs[i].id == id) return &dialogs[i];
  return nullptr;
}

std::u16string PageResources::String(UINT id) const {
  for (size_t i = 0; i < stringCount; ++i)
    if (strings[i].id == id) return strings[i].text ? strings[i].text : u"";
  return {};
}

CBasePropertyPage::CBasePropertyPage(const WCHAR* pName, LPUNKNOWN pUnk, int DialogId, int TitleId,
                                     const PageResources* resources)
    : CUnknown(pName, pUnk), m_TitleId(TitleId), m_DialogId(DialogId), m_resources(resources) {}

CBasePropertyPage::~CBasePropertyPage() {
  DestroyPageWindow();
}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}

void CBasePropertyPage::SetDirty() {
  m_bDirty = TRUE;
  if (m_pPageSite != nullptr) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

std::u16string CBasePropertyPage::LoadPageString(UINT id) const {
  return m_resources != nullptr ? m_resources->String(id) : std::u16string();
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
  if (pPageSite != nullptr) {
    // One site at a time: the old one has to be taken back with null before another is accepted.
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = ComPtr<IPropertyPageSite>(pPageSite);
    return S_OK;
  }
  if (!m_pPageSite) return E_UNEXPECTED;
  m_pPageSite.Reset();
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT prect, BOOL) {
  if (prect == nullptr) return E_POINTER;
  if (m_window) return E_UNEXPECTED;
  const DialogTemplate* t = m_resources != nullptr ? m_resources->Dialog(m_DialogId) : nullptr;
  if (t == nullptr) return E_FAIL;
  auto* dialog = new PageDialog(this, tv::ui::WidgetOf(hwndParent));
  m_window = dialog;
  m_hwnd = m_Dlg = tv::ui::HwndOf(dialog);
  t->create(dialog);
  // Sent after the template has been applied and m_hwnd is set, so a handler can already use both.
  tv::ui::SendMessageW(dialog, WM_INITDIALOG, 0, LPARAM(this));
  // A page whose activation fails keeps its window: it shows what it could and
  // ignores what it cannot serve.
  HRESULT hr = OnActivate();
  Move(prect);
  Show(SW_SHOWNORMAL);
  return hr;
}

void CBasePropertyPage::DestroyPageWindow() {
  delete m_window.data();
  m_window = nullptr;
  m_hwnd = m_Dlg = nullptr;
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
  if (!m_window) return E_UNEXPECTED;
  // Runs before the window is destroyed, so OnDeactivate can still read the controls.
  HRESULT hr = OnDeactivate();
  DestroyPageWindow();
  return hr;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
  if (pPageInfo == nullptr) return E_POINTER;
  const DialogTemplate* t = m_resources != nullptr ? m_resources->Dialog(m_DialogId) : nullptr;
  // Nulls the strings this page does not fill, so a caller may free all of them, even after
  // E_OUTOFMEMORY.
  std::memset(pPageInfo, 0, sizeof *pPageInfo);
  pPageInfo->cb = sizeof(PROPPAGEINFO);
  pPageInfo->pszTitle = CoTaskString(LoadPageString(UINT(m_TitleId)));
  if (pPageInfo->pszTitle == nullptr) return E_OUTOFMEMORY;
  // A template of 200 x 100 units gives 200 * 6 / 4 = 300 by 100 * 13 / 8 = 162 pixels, the
  // fraction dropped. Without a template the size stays 0 x 0.
  if (t != nullptr) pPageInfo->size = {t->cx * kBaseX / 4, t->cy * kBaseY / 8};
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, LPUNKNOWN* ppUnk) {
  // Two or more objects answer E_UNEXPECTED, which makes Frame::AddPages leave the page out.
  if (cObjects == 1) {
    if (ppUnk == nullptr || *ppUnk == nullptr) return E_POINTER;
    HRESULT hr = OnConnect(*ppUnk);
    m_bObjectSet = SUCCEEDED(hr);
    return hr;
  }
  // The frame also sends this to a page whose OnConnect failed or was not called, so OnDisconnect
  // must cope with having no object.
  if (cObjects == 0) {
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
  if (!m_window) return E_UNEXPECTED;
  if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE) return E_INVALIDARG;
  m_window->setVisible(nCmdShow != SW_HIDE);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT prect) {
  if (prect == nullptr) return E_POINTER;
  if (!m_window) return E_UNEXPECTED;
  m_window->setGeometry(prect->left, prect->top, prect->right - prect->left,
                        prect->bottom - prect->top);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Apply() {
  if (!m_bObjectSet || m_pPageSite == nullptr) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  // After a failure the page stays dirty, so a later Apply calls OnApplyChanges again.
  if (SUCCEEDED(hr)) m_bDirty = FALSE;
  return hr;
}
