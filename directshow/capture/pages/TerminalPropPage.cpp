// "Terminal": text to and from the camera's serial line.
#include <vector>

#include "CapturePages.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

namespace tv::capture {
namespace {

using ui::SendDlgItemMessageW;

// Sends typed text over a serial line and shows what has arrived, through the connected
// INuvGrbUART. OnActivate opens the line with Init once per connection, and OnDisconnect closes
// it. Commands are only handled after an activation has fully succeeded, which m_usable records.
// Receiving happens on request: Receive replaces m_received with one read and ShowLog displays it.
// The order of kRates is also the order of the rate list, so a list position serves as an index
// into it.
const DWORD kRates[] = {9600, 14400, 19200, 38400, 57600, 115200};
constexpr size_t kMaxLine = 252;  // characters sent before "\r\n"
// A read takes at most this much, whatever the line reports waiting.
constexpr DWORD kMaxRead = 64 * 1024;

class CTVEx_DsPropTerminal final : public CBasePropertyPage {
 public:
  explicit CTVEx_DsPropTerminal(LPUNKNOWN outer)
      : CBasePropertyPage(u"Terminal", outer, 102, 102, &kPageResources) {}
  ~CTVEx_DsPropTerminal() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    if (FAILED(pages::Query(unk, IID_INuvGrbUART, &m_pUart))) return E_NOINTERFACE;
    pages::Query(unk, IID_INuvGrbInternal, &m_pInternal);
    pages::Query(unk, IID_ISpecifyPropertyPages, &m_pSpecify);
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    // Done answers a successful Init and needs the interface, so it comes before Reset. Clearing
    // m_lineOpen lets the destructor call this again without closing twice.
    if (m_lineOpen && m_pUart != nullptr) {
      m_pUart->Flush();
      m_pUart->Done();
    }
    m_lineOpen = false;
    m_pUart.Reset();
    m_pInternal.Reset();
    m_pSpecify.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    QWidget* d = ui::WidgetOf(m_hwnd);
    m_usable = false;
    if (m_pUart == nullptr) return E_UNEXPECTED;
    // The line stays open across activations, so a second one skips Init.
    if (!m_lineOpen) {
      if (FAILED(m_pUart->Init())) return E_FAIL;  // the pin has said why
      m_lineOpen = true;
    }
    SendDlgItemMessageW(d, 1034, EM_SETREADONLY, TRUE, 0);
    ShowLog(d);
    DWORD rate = 0;
    if (FAILED(m_pUart->get_BautRate(&rate))) {
      MessageBoxW(m_hwnd, u"get_BautRate failed", u"Message", MB_ICONERROR);
      return E_FAIL;
    }
    for (DWORD r : kRates) {
      std::u16string text = QString::number(r).toStdU16String();
      SendDlgItemMessageW(d, 1045, CB_ADDSTRING, 0, LPARAM(text.c_str()));
    }
    // A rate missing from kRates leaves -1, which selects nothing.
    int sel = -1;
    for (int i = 0; i < int(std::size(kRates)); ++i)
      if (kRates[i] == rate) sel = i;
    SendDlgItemMessageW(d, 1045, CB_SETCURSEL, WPARAM(sel), 0);
    m_usable = true;
    return S_OK;
  }

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    QWidget* d = ui::WidgetOf(hwnd);
    if (msg == WM_HSCROLL) SetDirty();
    if (msg == WM_COMMAND && m_usable) {
      switch (LOWORD(wParam)) {
        case 1036:
          Send(d);
          return TRUE;
        case 1037:
          Receive(d);
          return TRUE;
        case 1044:
          m_received.clear();
          ui::SetDlgItemTextW(d, 1034, u"");
          return TRUE;
        case 1045: {
          LRESULT sel = SendDlgItemMessageW(d, 1045, CB_GETCURSEL, 0, 0);
          // CB_ERR means nothing is selected and would not be a valid index into kRates.
          if (sel != CB_ERR && FAILED(m_pUart->put_BautRate(kRates[sel])))
            MessageBoxW(hwnd, u"put_BautRate failed", u"Message", MB_ICONERROR);
          return TRUE;
        }
        default:
          break;
      }
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  void Send(QWidget* d) {
    QByteArray line = QString::fromStdU16String(ui::GetDlgItemTextW(d, 1035)).toUtf8();
    // The limit counts UTF-8 bytes, so an "é" uses two. With the line end at most 254 bytes are
    // written; an empty box still sends the line end.
    line.truncate(qsizetype(kMaxLine));
    line += "\r\n";
    DWORD count = DWORD(line.size());
    m_pUart->Write(reinterpret_cast<BYTE*>(line.data()), &count, 100);
    ui::SetDlgItemTextW(d, 1035, u"");
  }

  void Receive(QWidget* d) {
    // Only what the line reported waiting, and never more than the bound.
    DWORD waiting = 0;
    if (FAILED(m_pUart->GetNumBytesAvail(&waiting))) waiting = 0;
    waiting = std::min(waiting, kMaxRead);
    // The extra byte keeps the buffer non-empty when nothing is waiting; the resize below drops
    // it.
    m_received.assign(size_t(waiting) + 1, 0);
    DWORD count = waiting;
    if (waiting == 0 || FAILED(m_pUart->Read(m_received.data(), &count, 100))) count = 0;
    // Keeps only the bytes read and caps a count above the request: 10 waiting and 7 read shrink
    // the 11 bytes to 7. With nothing read the log becomes empty.
    m_received.resize(std::min<size_t>(count, waiting));
    ShowLog(d);
  }

  void ShowLog(QWidget* d) {
    QByteArray bytes(reinterpret_cast<const char*>(m_received.data()),
                     qsizetype(m_received.size()));
    ui::SetDlgItemTextW(d, 1034, QString::fromUtf8(bytes).toStdU16String());
  }

  ComPtr<INuvGrbUART> m_pUart;  // while connected
  ComPtr<INuvGrbInternal> m_pInternal;
  ComPtr<ISpecifyPropertyPages> m_pSpecify;
  bool m_lineOpen = false;
  bool m_usable = false;
  std::vector<BYTE> m_received;  // the last read, shown in the log
};

}  // namespace

CUnknown* CreateTerminalPropPage(LPUNKNOWN outer, HRESULT* phr) {
  return pages::Create<CTVEx_DsPropTerminal>(outer, phr);
}

}  // namespace tv::capture
