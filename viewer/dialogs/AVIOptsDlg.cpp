/*
 * Builds the AVI settings dialog and keeps its compressor list in step with the main frame's movie
 * writer. Opening the dialog lists the compressors and binds one; a new choice is stored in the
 * options and bound at once. Since the writer changes before the dialog is confirmed, the name
 * bound at opening is remembered and bound again on cancel. The frame rate is handled as decimal
 * text, stepped by the spin or taken from the measured grabbing rate.
 */
#include "AVIOptsDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "MainFrm.h"
#include "MovieWriterLibrary.h"
#include "resource.h"
#include "ui/controls.h"
#include "win32/format.h"

namespace {

// Upper limit for stepping with the spin; a rate taken from the card is shown without it.
constexpr double kMaxFrameRate = 10000.0;

void ShowFrameRate(QLineEdit* edit, double fps) {
  char16_t text[64];
  swprintf_s(text, 64, u"%.2f", fps);
  tv::ui::SetWindowTextW(edit, text);
}

}  // namespace

CAVIOpts::CAVIOpts(QWidget* parent) : CCaptureOptions(viewer::IDD_AVI_OPTS, parent) {
  setWindowTitle(QStringLiteral("AVI Video Clip Settings"));
  auto* layout = new QVBoxLayout(this);
  AddFileNameRow(layout, QStringLiteral("Path/Filename"));

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("Frames per Second:"), this), 0, 0);
  QLineEdit* rate = tv::ui::CreateEdit(this, IDC_CAPTURE_FPS);
  grid->addWidget(rate, 0, 1);
  grid->addWidget(tv::ui::CreateUpDown(this, IDC_CAPTURE_FPS_SPIN, rate), 0, 2);
  grid->addWidget(tv::ui::CreatePushButton(this, IDC_LEARN_FPS, QStringLiteral("Learn from card")),
                  0, 3);
  grid->addWidget(new QLabel(QStringLiteral("Compressor:"), this), 1, 0);
  m_pCompressor = tv::ui::CreateComboBox(this, IDC_COMPRESSOR);
  grid->addWidget(m_pCompressor, 1, 1, 1, 2);
  m_pCompressorOptions =
      tv::ui::CreatePushButton(this, IDC_COMPRESSOR_OPTIONS, QStringLiteral("Options"));
  grid->addWidget(m_pCompressorOptions, 1, 3);
  AddCountRow(grid, 2, this, QStringLiteral("Limit number of frames to:"), IDC_TOTAL_LIMIT_DISK,
              IDC_TOTAL_LIMIT_DISK_SPIN);
  layout->addLayout(grid);
  layout->addWidget(tv::ui::CreateCheckBox(
      this, IDC_FREEZE_LIVE, QStringLiteral("Freeze preview window while capturing")));
  AddOverlayGroup(layout);
  AddButtons(layout);
}

CMainFrame* CAVIOpts::MainFrame() const {
  // Starts at the parent and climbs, so the frame is found even when other widgets lie between it
  // and the dialog.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* frame = dynamic_cast<CMainFrame*>(w)) return frame;
  return nullptr;
}

void CAVIOpts::OnInitDialog() {
  CCaptureOptions::OnInitDialog();
  ListCompressors();
}

void CAVIOpts::ListCompressors() {
  // The list is emptied and "Options" disabled before the first early return, so a failure leaves
  // no stale names and no button for an unbound compressor.
  tv::ui::SendDlgItemMessageW(this, IDC_COMPRESSOR, CB_RESETCONTENT, 0, 0);
  m_pCompressorOptions->setEnabled(false);
  CMainFrame* frame = MainFrame();
  if (!frame) return;
  // Must come before the id is read, because both list calls below work on that id.
  frame->SetUpMovieWriter();
  const uint32_t id = frame->m_AVIWriter.m_nID;
  int count = 0, maxLen = 0;
  // The list is fetched in two calls: this one, without buffers, asks for the number of names and
  // the longest length, and the second fills buffers of that size.
  if (viewer::moviewriter::GetCompressors(id, nullptr, &count, &maxLen) != 0 || count <= 0 ||
      maxLen <= 0)
    return;
  std::vector<std::u16string> buffers(size_t(count), std::u16string(size_t(maxLen), u'\0'));
  std::vector<char16_t*> names;
  // The pointers refer to the strings' own storage, hence the loop by reference: a copy would
  // leave them dangling. The vector of buffers must not be resized while names is in use.
  for (auto& b : buffers) names.push_back(b.data());
  if (viewer::moviewriter::GetCompressors(id, names.data(), &count, &maxLen) != 0 || count <= 0)
    return;
  // Index 0 stands when no name matches the record. If a name is listed twice, the last match is
  // selected.
  int selected = 0;
  for (int i = 0; i < count; ++i) {
    tv::ui::SendDlgItemMessageW(this, IDC_COMPRESSOR, CB_ADDSTRING, 0, LPARAM(names[size_t(i)]));
    if (std::u16string(names[size_t(i)]) == m_pOptions->CompressorName) selected = i;
  }
  tv::ui::SendDlgItemMessageW(this, IDC_COMPRESSOR, CB_SETCURSEL, WPARAM(selected), 0);
  // Remembered here and not updated by later choices, as reject() needs the name from the opening.
  m_strOpenedCompressor = names[size_t(selected)];
  SelectCompressor(names[size_t(selected)]);
}

void CAVIOpts::SelectCompressor(const char16_t* name) {
  CMainFrame* frame = MainFrame();
  if (!frame) return;
  uint8_t hasDialog = 0;
  frame->m_AVIWriter.SetCompressor(name, &hasDialog);
  m_pCompressorOptions->setEnabled(hasDialog != 0);
}

BOOL CAVIOpts::OnCommand(WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam), code = HIWORD(wParam);
  if (id == IDC_COMPRESSOR && code == CBN_SELCHANGE) {
    const std::u16string name = tv::ui::GetWindowTextW(m_pCompressor);
    WCHAR* field = m_pOptions->CompressorName;
    // Clearing the whole field removes the tail of a longer earlier name, and copying at most one
    // character less than its size keeps a terminator. The writer is then given the stored,
    // possibly shortened name.
    std::fill_n(field, viewer::kCaptureNameChars, u'\0');
    std::copy_n(name.begin(), std::min<size_t>(name.size(), viewer::kCaptureNameChars - 1), field);
    SelectCompressor(field);
    return TRUE;
  }
  if (code == BN_CLICKED && id == IDC_COMPRESSOR_OPTIONS) {
    if (CMainFrame* frame = MainFrame())
      viewer::moviewriter::ShowCompressorDlg(frame->m_AVIWriter.m_nID, tv::ui::HwndOf(this));
    return TRUE;
  }
  if (code == BN_CLICKED && id == IDC_LEARN_FPS) {
    OnLearnFromCard();
    return TRUE;
  }
  return CCaptureOptions::OnCommand(wParam, lParam);
}

LRESULT CAVIOpts::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY && wParam == IDC_CAPTURE_FPS_SPIN) {
    auto* nm = reinterpret_cast<NMUPDOWN*>(lParam);
    // Other notifications from this spin end here and do not reach the base class.
    if (nm->hdr.code != UDN_DELTAPOS) return 0;
    OnDeltaposFrameRate(nm->iDelta);
    return 1;  // the rate is written here, not stepped as an integer by the spin
  }
  return CCaptureOptions::WindowProc(message, wParam, lParam);
}

void CAVIOpts::OnDeltaposFrameRate(int delta) {
  FindControls();
  double fps = viewer::ParseDecimal(tv::ui::GetWindowTextW(m_pFrameRate));
  // The sign of delta alone counts, so a larger step still moves the rate by 1: 29.97 becomes
  // 30.97. Going below zero restarts at 1, so 0.50 stepped down shows 1.00, while 1.00 stepped
  // down shows 0.00.
  fps += delta > 0 ? 1.0 : -1.0;
  fps = std::min(fps, kMaxFrameRate);
  if (fps < 0) fps = 1.0;
  ShowFrameRate(m_pFrameRate, fps);
}

void CAVIOpts::OnLearnFromCard() {
  FindControls();
  CMainFrame* frame = MainFrame();
  if (!frame) return;
  // A rate of 0 leaves the user's entry untouched; 30 is shown as 30.00.
  if (const UINT rate = frame->m_StatisticsDlg.GetGrabbingRate()) ShowFrameRate(m_pFrameRate, rate);
}

void CAVIOpts::reject() {
  // The list chose in the writer as the user went; the record, which Cancel
  // leaves as it was, names the compressor to go back to.
  if (!m_strOpenedCompressor.empty()) SelectCompressor(m_strOpenedCompressor.c_str());
  CCaptureOptions::reject();
}
