// The settings page of the lossy compressors: quality and key-frame distance,
// through the compressor's IAMVideoCompression. Values reach the compressor on
// Apply and take effect at its next recording.
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <cmath>

#include "builtin.h"
#include "dshow/proppage.h"
#include "ui/controls.h"

namespace tv::dshow {
namespace {

// The dialog and the title can both be 1 because they are looked up in separate tables, kDialogs
// and kStrings.
enum : int {
  IDD_COMPRESSOR = 1,
  IDS_COMPRESSOR_TITLE = 1,
  IDC_QUALITY = 1001,
  IDC_QUALITY_TEXT = 1002,
  IDC_KEYFRAMES = 1003,
  IDC_KEYFRAMES_SPIN = 1004,
};
// Limits the spin control's range and also what OnReceiveMessage accepts from typed text.
constexpr int kMaxKeyFrameDistance = 1000;

void CreateCompressorDialog(QWidget* d) {
  auto* grid = new QGridLayout(d);
  grid->addWidget(new QLabel(QStringLiteral("Quality:"), d), 0, 0);
  QSlider* quality = ui::CreateTrackBar(d, IDC_QUALITY);
  // The slider spans columns 1 and 2, which the row below divides between the edit and its spin
  // control.
  grid->addWidget(quality, 0, 1, 1, 2);
  grid->addWidget(ui::CreateStatic(d, IDC_QUALITY_TEXT, QStringLiteral("0")), 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("Key frame every"), d), 1, 0);
  QLineEdit* keys = ui::CreateEdit(d, IDC_KEYFRAMES);
  grid->addWidget(keys, 1, 1);
  // The edit must exist first, since the spin control is created for it.
  grid->addWidget(ui::CreateUpDown(d, IDC_KEYFRAMES_SPIN, keys), 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("frames"), d), 1, 3);
  // The empty third row takes up spare height, so the controls stay at the top.
  grid->setRowStretch(2, 1);
}

const DialogTemplate kDialogs[] = {{IDD_COMPRESSOR, 200, 60, CreateCompressorDialog}};
const ui::StringResource kStrings[] = {{IDS_COMPRESSOR_TITLE, u"Compression"}};
const PageResources kResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

// Thread-bound (the user-interface thread).
class CompressorPage final : public CBasePropertyPage {
 public:
  explicit CompressorPage(LPUNKNOWN outer)
      : CBasePropertyPage(u"Compressor settings", outer, IDD_COMPRESSOR, IDS_COMPRESSOR_TITLE,
                          &kResources) {}
  ~CompressorPage() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    // Lets go of the former object first. If the new one lacks the interface, m_settings stays
    // null and OnApplyChanges answers E_UNEXPECTED.
    OnDisconnect();
    HRESULT hr =
        unk->QueryInterface(IID_IAMVideoCompression, m_settings.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return E_NOINTERFACE;
    long caps = 0;
    // Only the capability bits are wanted, so the other outputs are null. If nothing is written,
    // caps stays 0 and the page's controls end up disabled.
    m_settings->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &caps);
    m_caps = caps;
    double q = 0;
    // The interface counts quality from 0.0 to 1.0, the page in percent. Rounding matters: 0.29 *
    // 100 falls just under 29 in a double, and cutting it off would give 28.
    m_quality = SUCCEEDED(m_settings->get_Quality(&q)) ? int(std::lround(q * 100)) : 0;
    long keys = 0;
    m_keyFrames = SUCCEEDED(m_settings->get_KeyFrameRate(&keys)) ? keys : 0;
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    m_settings.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    QWidget* d = ui::WidgetOf(m_hwnd);
    // Filling the controls can raise the same messages as the user's input. The flag keeps those
    // from marking the page dirty, so it must be set before the first of them and cleared after
    // the last.
    m_loading = true;
    ui::SendDlgItemMessageW(d, IDC_QUALITY, TBM_SETRANGEMIN, FALSE, 0);
    ui::SendDlgItemMessageW(d, IDC_QUALITY, TBM_SETRANGEMAX, FALSE, 100);
    ui::SendDlgItemMessageW(d, IDC_QUALITY, TBM_SETTICFREQ, 10, 0);
    // The range has to be set before this, because a track bar clamps its position to the range it
    // has.
    ui::SendDlgItemMessageW(d, IDC_QUALITY, TBM_SETPOS, TRUE, m_quality);
    ui::SetDlgItemInt(d, IDC_QUALITY_TEXT, UINT(m_quality), FALSE);
    ui::SendDlgItemMessageW(d, IDC_KEYFRAMES_SPIN, UDM_SETRANGE32, 0, kMaxKeyFrameDistance);
    ui::SendDlgItemMessageW(d, IDC_KEYFRAMES_SPIN, UDM_SETPOS32, 0, m_keyFrames);
    ui::EnableDlgItem(d, IDC_QUALITY, (m_caps & CompressionCaps_CanQuality) != 0);
    BOOL keys = (m_caps & CompressionCaps_CanKeyFrame) != 0;
    ui::EnableDlgItem(d, IDC_KEYFRAMES, keys);
    ui::EnableDlgItem(d, IDC_KEYFRAMES_SPIN, keys);
    m_loading = false;
    return S_OK;
  }

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    QWidget* d = ui::WidgetOf(hwnd);
    // A track bar passes its own window in lParam, which tells the quality slider from other
    // senders.
    if (msg == WM_HSCROLL && ui::GetDlgCtrlID(ui::WidgetOf(HWND(lParam))) == IDC_QUALITY) {
      // The position is asked for because wParam carries it only for some scroll codes.
      m_quality = int(ui::SendDlgItemMessageW(d, IDC_QUALITY, TBM_GETPOS, 0, 0));
      ui::SetDlgItemInt(d, IDC_QUALITY_TEXT, UINT(m_quality), FALSE);
      if (!m_loading) SetDirty();
      return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDC_KEYFRAMES && HIWORD(wParam) == EN_CHANGE) {
      BOOL ok = FALSE;
      UINT n = ui::GetDlgItemInt(d, IDC_KEYFRAMES, &ok, FALSE);
      // Empty text, text that is no number and values over the limit leave the last good value in
      // place: typing 1500 digit by digit stores 1, 15 and 150, and 150 remains.
      if (ok && n <= UINT(kMaxKeyFrameDistance)) m_keyFrames = long(n);
      if (!m_loading) SetDirty();
      return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

  HRESULT OnApplyChanges() override {
    if (m_settings == nullptr) return E_UNEXPECTED;
    // Turns percent back into the interface's scale, 75 into 0.75; the divisor must be a double,
    // or everything below 100 would become 0. A setting the compressor does not claim to support
    // is not sent.
    if (m_caps & CompressionCaps_CanQuality) m_settings->put_Quality(m_quality / 100.0);
    if (m_caps & CompressionCaps_CanKeyFrame) m_settings->put_KeyFrameRate(m_keyFrames);
    return S_OK;
  }

 private:
  ComPtr<IAMVideoCompression> m_settings;  // while connected
  // Bits read in OnConnect; they decide which controls are enabled and which values Apply sends.
  long m_caps = 0;
  int m_quality = 0;  // percent
  // Kept here between notices, so Apply does not read the edit again.
  long m_keyFrames = 0;
  bool m_loading = false;  // controls are being filled: their notices are not the user's
};

}  // namespace

}  // namespace tv::dshow

// The built-in class's factory in libtvdshow.so creates the page through this.
extern "C" TVDSHOW_API CUnknown* TvCreateCompressorPage(LPUNKNOWN outer, HRESULT* phr) {
  auto* page = new (std::nothrow) tv::dshow::CompressorPage(outer);
  // *phr is written only on this failure, so the caller sets it to a success code beforehand.
  if (page == nullptr) *phr = E_OUTOFMEMORY;
  return page;
}
