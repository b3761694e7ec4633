// "Offset/Gain": colour offsets (linked on request) and gains, and a white-balance
// proposal from the last colour frame.
#include <algorithm>
#include <cmath>

#include "CapturePages.h"
#include "ui/controls.h"
#include "win32/format.h"

namespace tv::capture {
namespace {

using ui::SendDlgItemMessageW;

// Lets the user edit an offset and a gain for red, green and blue and passes them to the connected
// INuvGrbOffsetGain. OnConnect must have found that interface before OnActivate can read the
// current values into m_offsets and m_gains and fill the controls. OnReceiveMessage then routes
// control messages: typed offsets go through OffsetEdited, which sends them at once, while typed
// gains only change m_gains and wait for OnApplyChanges. Analyze fills m_proposed, which reaches
// m_gains only on a separate command. The id tables and the value arrays share one index, the
// colour.
enum Colour { kRed, kGreen, kBlue };
const int kBars[] = {1110, 1115, 1119};
const int kEdits[] = {1111, 1116, 1120};
const int kSpins[] = {1112, 1117, 1121};
const int kZeros[] = {1114, 1118, 1122};
const int kGainEdits[] = {1124, 1125, 1126};
constexpr int kMaxOffset = 127;
constexpr size_t kGainChars = 19;

// Turns a control id into its colour index, so one handler serves three controls: 1116 in kEdits
// gives 1, which is kGreen. An id outside the table gives -1, which callers rule out with c >= 0.
int IndexOf(const int* ids, int id) {
  for (int i = 0; i < 3; ++i)
    if (ids[i] == id) return i;
  return -1;
}

std::u16string Fixed(double v) {
  char16_t text[64] = {};
  // %f prints six decimals. The largest float takes 39 digits, a point and 6 decimals, 46
  // characters, so text[64] has room for the gains shown here.
  swprintf_s(text, std::size(text), u"%f", v);
  return text;
}

class CTVEx_DsPropOffsetGain final : public CBasePropertyPage {
 public:
  explicit CTVEx_DsPropOffsetGain(LPUNKNOWN outer)
      : CBasePropertyPage(u"Gain/Offset", outer, 118, 104, &kPageResources) {}
  ~CTVEx_DsPropOffsetGain() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    if (FAILED(pages::Query(unk, IID_INuvGrbOffsetGain, &m_pOffsetGain))) return E_NOINTERFACE;
    // Optional: a failed query here does not refuse the connection.
    pages::Query(unk, IID_ISpecifyPropertyPages, &m_pSpecify);
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    m_pOffsetGain.Reset();
    m_pSpecify.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    if (m_pOffsetGain == nullptr) return E_UNEXPECTED;
    QWidget* d = ui::WidgetOf(m_hwnd);
    // Filling the controls can raise change messages. While m_loading is set OnReceiveMessage
    // hands them to the base class, so half-loaded values are not taken as edits and sent back.
    m_loading = true;
    std::fill(std::begin(m_proposed), std::end(m_proposed), 0.0f);
    // Linking starts off at each activation, because the differences are only measured when box
    // 1123 is ticked.
    m_link = false;
    ui::CheckDlgButton(d, 1123, BST_UNCHECKED);
    m_pOffsetGain->get_RedOffset(&m_offsets[kRed]);
    m_pOffsetGain->get_GreenOffset(&m_offsets[kGreen]);
    m_pOffsetGain->get_BlueOffset(&m_offsets[kBlue]);
    for (int c = 0; c < 3; ++c) {
      SendDlgItemMessageW(d, kBars[c], TBM_SETRANGEMIN, FALSE, -kMaxOffset);
      SendDlgItemMessageW(d, kBars[c], TBM_SETRANGEMAX, FALSE, kMaxOffset);
      SendDlgItemMessageW(d, kBars[c], TBM_SETTICFREQ, 25, 0);
      SendDlgItemMessageW(d, kBars[c], TBM_SETPOS, TRUE, m_offsets[c]);
      SendDlgItemMessageW(d, kSpins[c], UDM_SETRANGE32, WPARAM(-kMaxOffset), kMaxOffset);
      ui::SetDlgItemInt(d, kEdits[c], UINT(int(m_offsets[c])), TRUE);
    }
    m_pOffsetGain->get_RedGain(&m_gains[kRed]);
    m_pOffsetGain->get_GreenGain(&m_gains[kGreen]);
    m_pOffsetGain->get_BlueGain(&m_gains[kBlue]);
    ShowGains(d);
    m_loading = false;
    return S_OK;
  }

  HRESULT OnApplyChanges() override {
    if (m_pOffsetGain == nullptr) return E_UNEXPECTED;
    PutOffsets();
    m_pOffsetGain->put_RedGain(m_gains[kRed]);
    m_pOffsetGain->put_GreenGain(m_gains[kGreen]);
    m_pOffsetGain->put_BlueGain(m_gains[kBlue]);
    return S_OK;
  }

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    QWidget* d = ui::WidgetOf(hwnd);
    if (m_pOffsetGain == nullptr || m_loading)
      return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
    if (msg == WM_HSCROLL) {
      int code = LOWORD(wParam);
      if (code == TB_PAGEUP || code == TB_PAGEDOWN || code == TB_THUMBTRACK) {
        // The three bars are read before the first spin is set: a spin's edit change can enter
        // OffsetEdited, which moves the other bars while linking is on.
        for (int c = 0; c < 3; ++c)
          m_offsets[c] = CHAR(SendDlgItemMessageW(d, kBars[c], TBM_GETPOS, 0, 0));
        for (int c = 0; c < 3; ++c)
          SendDlgItemMessageW(d, kSpins[c], UDM_SETPOS32, 0, m_offsets[c]);
        SetDirty();
      }
    } else if (msg == WM_COMMAND) {
      int id = LOWORD(wParam);
      if (int c = IndexOf(kEdits, id); c >= 0) {
        OffsetEdited(d, c);
        return TRUE;
      }
      if (int c = IndexOf(kZeros, id); c >= 0) {
        m_offsets[c] = 0;
        SendDlgItemMessageW(d, kSpins[c], UDM_SETPOS32, 0, 0);
        SendDlgItemMessageW(d, kBars[c], TBM_SETPOS, TRUE, 0);
        SetDirty();
        return TRUE;
      }
      if (int c = IndexOf(kGainEdits, id); c >= 0) {
        GainEdited(d, c);
        return TRUE;
      }
      switch (id) {
        case 1127:
          Analyze(d);
          return TRUE;
        case 1055:
          std::copy(std::begin(m_proposed), std::end(m_proposed), std::begin(m_gains));
          ShowGains(d);
          SetDirty();
          return TRUE;
        case 1123:
          m_link = ui::IsDlgButtonChecked(d, 1123) != 0;
          // The distances are frozen at the moment of linking. Offsets 10, 4 and -6 give 6, 16 and
          // 10, and OffsetEdited works with these until the box is ticked again.
          if (m_link) {
            m_redMinusGreen = m_offsets[kRed] - m_offsets[kGreen];
            m_redMinusBlue = m_offsets[kRed] - m_offsets[kBlue];
            m_greenMinusBlue = m_offsets[kGreen] - m_offsets[kBlue];
          }
          return TRUE;
        case 1059:
          std::fill(std::begin(m_gains), std::end(m_gains), 1.0f);
          ShowGains(d);
          return TRUE;
        default:
          break;
      }
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  void OffsetEdited(QWidget* d, int c) {
    BOOL ok = FALSE;
    int v = int(ui::GetDlgItemInt(d, kEdits[c], &ok, TRUE));
    if (!ok) return;  // a sign alone, or nothing yet: no number to take
    // Out-of-range numbers are pulled to the limit, 200 to 127, before the narrowing cast, which
    // would otherwise change their value.
    m_offsets[c] = CHAR(std::clamp(v, -kMaxOffset, kMaxOffset));
    SendDlgItemMessageW(d, kBars[c], TBM_SETPOS, TRUE, m_offsets[c]);
    if (m_link && !m_linking) {
      m_linking = true;
      int r = m_offsets[kRed], g = m_offsets[kGreen], b = m_offsets[kBlue];
      // The edited colour leads and the other two follow at their stored distances. With distances
      // 6, 16 and 10, red set to 20 gives green 14 and blue 4; green set to 0 gives red 6 and blue
      // -10.
      if (c == kRed) {
        g = r - m_redMinusGreen;
        b = r - m_redMinusBlue;
      } else if (c == kGreen) {
        r = g + m_redMinusGreen;
        b = g - m_greenMinusBlue;
      } else {
        g = b + m_greenMinusBlue;
        r = b + m_redMinusBlue;
      }
      const int follow[3] = {r, g, b};
      for (int o = 0; o < 3; ++o) {
        if (o == c) continue;
        // A follower stops at the limit but the distances stay as they were, so it returns to its
        // place when the leader moves back.
        m_offsets[o] = CHAR(std::clamp(follow[o], -kMaxOffset, kMaxOffset));
        SendDlgItemMessageW(d, kBars[o], TBM_SETPOS, TRUE, m_offsets[o]);
        SendDlgItemMessageW(d, kSpins[o], UDM_SETPOS32, 0, m_offsets[o]);
      }
      m_linking = false;
    }
    PutOffsets();
    SetDirty();
  }

  // Only a finite, non-negative number becomes the gain; other text keeps it.
  void GainEdited(QWidget* d, int c) {
    std::u16string text = ui::GetDlgItemTextW(d, kGainEdits[c]).substr(0, kGainChars);
    bool ok = false;
    double v = QString::fromStdU16String(text).trimmed().toDouble(&ok);
    // The bound lies just under the largest FLOAT, so the cast cannot overflow. Text such as "abc"
    // or "-1" leaves the old gain in place.
    if (ok && std::isfinite(v) && v >= 0 && v <= 3.4e38) m_gains[c] = FLOAT(v);
    SetDirty();
  }

  void Analyze(QWidget* d) {
    USHORT means[3] = {};
    DOUBLE gains[3] = {};
    // On failure the earlier proposal and its texts stay.
    if (FAILED(m_pOffsetGain->AnalyzeWhiteBalance(means, gains))) return;
    char16_t text[64] = {};
    swprintf_s(text, std::size(text), u"Mean RGB = {%d,%d,%d}", int(means[0]), int(means[1]),
               int(means[2]));
    ui::SetDlgItemTextW(d, 1173, text);
    for (int c = 0; c < 3; ++c) {
      m_proposed[c] = FLOAT(gains[c]);
      ui::SetDlgItemTextW(d, 1174 + c, Fixed(m_proposed[c]));
    }
  }

  void ShowGains(QWidget* d) {
    for (int c = 0; c < 3; ++c) ui::SetDlgItemTextW(d, kGainEdits[c], Fixed(m_gains[c]));
  }

  void PutOffsets() {
    m_pOffsetGain->put_RedOffset(m_offsets[kRed]);
    m_pOffsetGain->put_GreenOffset(m_offsets[kGreen]);
    m_pOffsetGain->put_BlueOffset(m_offsets[kBlue]);
  }

  ComPtr<INuvGrbOffsetGain> m_pOffsetGain;  // while connected
  ComPtr<ISpecifyPropertyPages> m_pSpecify;
  CHAR m_offsets[3] = {};
  FLOAT m_gains[3] = {};
  FLOAT m_proposed[3] = {};
  bool m_link = false;
  int m_redMinusGreen = 0, m_redMinusBlue = 0, m_greenMinusBlue = 0;
  bool m_linking = false;  // the linked offsets are being moved: their edits do not link again
  bool m_loading = false;
};

}  // namespace

CUnknown* CreateOffsetGainPropPage(LPUNKNOWN outer, HRESULT* phr) {
  return pages::Create<CTVEx_DsPropOffsetGain>(outer, phr);
}

}  // namespace tv::capture
