/*
 * Lets the user pick one of four Bayer patterns and sends the choice to the connected filter as
 * soon as the list changes. OnConnect takes the interface and the filter's current value, which
 * then stands both as the value to restore and as the page's choice. A list change moves only the
 * choice; OnApplyChanges makes it the value to restore, and OnDisconnect writes that value back,
 * so right after Apply the write back changes nothing. OnConnect has to succeed before the other
 * two, which return E_UNEXPECTED without an interface.
 */
#include "ChromafoldProperties.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/controls.h"

namespace tv::chromafold {
namespace {

enum : int { IDD_BAYER = 101, IDS_BAYER_TITLE = 102, IDC_PATTERN = 1001 };

// The list index is the Bayer start value itself, so the order must follow IChromafold: choosing
// the third entry, "grbg", sends 2.
const char16_t* const kPatterns[] = {u"rggb", u"bggr", u"grbg", u"gbrg"};

void CreateBayerDialog(QWidget* d) {
  auto* row = new QHBoxLayout(d);
  row->addWidget(new QLabel(QStringLiteral("Choose pattern:"), d));
  row->addWidget(ui::CreateComboBox(d, IDC_PATTERN));
  row->addStretch();
}

const DialogTemplate kDialogs[] = {{IDD_BAYER, 224, 92, CreateBayerDialog}};
const ui::StringResource kStrings[] = {{IDS_BAYER_TITLE, u"Bayer Pattern"}};
const PageResources kResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

}  // namespace

ChromafoldProperties::ChromafoldProperties(LPUNKNOWN outer)
    : CBasePropertyPage(u"ZNT Raw to RGB32 converter Property Page", outer, IDD_BAYER,
                        IDS_BAYER_TITLE, &kResources) {}

ChromafoldProperties::~ChromafoldProperties() = default;

CUnknown* ChromafoldProperties::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* page = new (std::nothrow) ChromafoldProperties(outer);
  if (page == nullptr) *phr = E_OUTOFMEMORY;
  return page;
}

HRESULT ChromafoldProperties::OnConnect(IUnknown* pUnknown) {
  if (FAILED(pUnknown->QueryInterface(IID_IChromafold, m_pChromafold.ReleaseAndGetVoidAddressOf())))
    return E_NOINTERFACE;
  m_pChromafold->get_BayerStart(&m_saved);
  m_pending = m_saved;
  return S_OK;
}

HRESULT ChromafoldProperties::OnDisconnect() {
  if (m_pChromafold == nullptr) return E_UNEXPECTED;
  m_pChromafold->put_BayerStart(m_saved);
  m_pChromafold.Reset();
  return S_OK;
}

HRESULT ChromafoldProperties::OnApplyChanges() {
  if (m_pChromafold == nullptr) return E_UNEXPECTED;
  m_pChromafold->put_BayerStart(m_pending);
  m_saved = m_pending;
  return S_OK;
}

INT_PTR ChromafoldProperties::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  QWidget* d = ui::WidgetOf(hwnd);
  if (uMsg == WM_INITDIALOG) {
    // The list shows what the filter uses now, an unapplied choice included; the
    // value to restore stays the one taken at connection or at Apply, so that
    // Cancel after another visit to this tab still restores it.
    LONG current = m_saved;
    if (m_pChromafold != nullptr) m_pChromafold->get_BayerStart(&current);
    for (const char16_t* name : kPatterns)
      ui::SendDlgItemMessageW(d, IDC_PATTERN, CB_ADDSTRING, 0, LPARAM(name));
    ui::SendDlgItemMessageW(d, IDC_PATTERN, CB_SETCURSEL, WPARAM(current), 0);
    return TRUE;
  }
  if (uMsg == WM_COMMAND && LOWORD(wParam) == IDC_PATTERN && HIWORD(wParam) == CBN_SELCHANGE) {
    LRESULT sel = ui::SendDlgItemMessageW(d, IDC_PATTERN, CB_GETCURSEL, 0, 0);
    if (sel == CB_ERR) return TRUE;
    // With m_saved at 0, choosing "grbg" sets m_pending and the filter to 2 while m_saved stays 0;
    // closing then sends 0, whereas Apply first makes m_saved 2.
    m_pending = LONG(sel);
    SetDirty();
    if (m_pChromafold != nullptr) m_pChromafold->put_BayerStart(m_pending);
    return TRUE;
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

}  // namespace tv::chromafold
