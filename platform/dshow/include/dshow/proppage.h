// The property page base of filters: a COM object with IPropertyPage whose page
// is a dialog of its module's resources. Activate makes the dialog window inside
// the frame's window, sends it WM_INITDIALOG and calls OnActivate; from then on
// every window message of the dialog and its controls (WM_COMMAND with the
// control's notification, WM_HSCROLL from track bars, see ui/controls.h) reaches
// OnReceiveMessage. Deactivate destroys the window, so each activation starts
// from a fresh dialog.
//
// Thread-bound: the user-interface thread, as the frame calls it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstddef>

#include "dshow/olectl.h"
#include "dshow/streams.h"
#include "ui/strings.h"

// A dialog among a module's resources: its size in dialog units of its font
// ("MS Shell Dlg" 8) and the code that makes its controls, each with its id, on
// the empty dialog window.
struct DialogTemplate {
  int id;
  int cx;
  int cy;
  void (*create)(QWidget* dialog);
};

// The resources of one module that its pages load: dialogs and string table.
// Ids are the module's own, as they are per module on Windows.
struct PageResources {
  const DialogTemplate* dialogs;
  size_t dialogCount;
  const tv::ui::StringResource* strings;
  size_t stringCount;

  const DialogTemplate* Dialog(int id) const;
  // Empty when the table has no such id.
  std::u16string String(UINT id) const;
};

class TVDSHOW_API CBasePropertyPage : public CUnknown, public IPropertyPage {
 public:
  CBasePropertyPage(const WCHAR* pName, LPUNKNOWN pUnk, int DialogId, int TitleId,
                    const PageResources* resources);
  ~CBasePropertyPage() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  virtual HRESULT OnConnect(IUnknown*) { return NOERROR; }
  virtual HRESULT OnDisconnect() { return NOERROR; }
  virtual HRESULT OnActivate() { return NOERROR; }
  virtual HRESULT OnDeactivate() { return NOERROR; }
  virtual HRESULT OnApplyChanges() { return NOERROR; }
  // Messages of the dialog window; what a page does not handle comes here.
  virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  STDMETHODIMP SetPageSite(IPropertyPageSite* pPageSite) override;
  STDMETHODIMP Activate(HWND hwndParent, LPCRECT prect, BOOL fModal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* pPageInfo) override;
  STDMETHODIMP SetObjects(ULONG cObjects, LPUNKNOWN* ppUnk) override;
  STDMETHODIMP Show(UINT nCmdShow) override;
  STDMETHODIMP Move(LPCRECT prect) override;
  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(LPMSG) override { return E_NOTIMPL; }

  // The dialog window while the page is active (tests).
  QWidget* PageWindow() const { return m_window; }

 protected:
  // Sets the dirty flag and tells the page site.
  void SetDirty();
  // The page's string by id from its module's table.
  std::u16string LoadPageString(UINT id) const;

  HWND m_hwnd = nullptr;  // the dialog window while active
  HWND m_Dlg = nullptr;   // the same, as the dialog procedure sees it
  ComPtr<IPropertyPageSite> m_pPageSite;
  BOOL m_bDirty = FALSE;
  int m_TitleId;
  int m_DialogId;
  BOOL m_bObjectSet = FALSE;
  const PageResources* m_resources;

 private:
  void DestroyPageWindow();
  QPointer<QWidget> m_window;
};
