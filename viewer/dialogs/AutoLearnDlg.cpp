/*
 * Shows the measured camera timing and lets the user split it into valid and surrounding parts for
 * a chosen tap mode. m_Learn holds the values, and the controls are a view of it: typing, spin
 * arrows and mode choices change m_Learn first, then ShowGeometry writes the results back. The
 * table kGeometry ties the edits, spins and fields together by a common part index. The first show
 * fills the controls, so m_Learn must be set before then.
 */
#include "AutoLearnDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <algorithm>
#include <cstdint>

#include "CustomTapConfig.h"
#include "StringTable.h"
#include "resource.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

// Last entry of the mode list, after the 14 predefined modes at 0 to 13.
constexpr int kCustomChoice = 14;

// The member pointer lets one loop or handler serve all the parts by index.
struct GeometryPart {
  int id, spinId;  // spinId 0: a valid part, computed from the others
  UINT viewer::LearnGeometry::*value;
};
// The order carries meaning: part / 3 gives the row (width, then height) and part % 3 the place in
// it (before, valid, after). Layout and spin ranges rely on this, so entries cannot be moved
// freely.
constexpr GeometryPart kGeometry[] = {
    {IDC_WIDTH_PRE_VALID, IDC_WIDTH_PRE_VALID_SPIN, &viewer::LearnGeometry::widthPre},
    {IDC_WIDTH, 0, &viewer::LearnGeometry::width},
    {IDC_WIDTH_POST_VALID, IDC_WIDTH_POST_VALID_SPIN, &viewer::LearnGeometry::widthPost},
    {IDC_HEIGHT_PRE_VALID, IDC_HEIGHT_PRE_VALID_SPIN, &viewer::LearnGeometry::heightPre},
    {IDC_HEIGHT, 0, &viewer::LearnGeometry::height},
    {IDC_HEIGHT_POST_VALID, IDC_HEIGHT_POST_VALID_SPIN, &viewer::LearnGeometry::heightPost}};

// Predefined modes are numbered from 1 and list entries from 0: mode 1 is entry 0 and mode 14
// entry 13. A result outside 1 to 14 selects the custom entry.
int ChoiceOf(const NUVGRB_TapConfig& taps) {
  const uint32_t k = NUVGRB_IsTapConfigPredefined(&taps);
  return k >= 1 && k <= 14 ? int(k - 1) : kCustomChoice;
}

}  // namespace

CAutoLearnDlg::CAutoLearnDlg(QWidget* parent) : MessageWindow<QDialog>(parent) {
  setWindowTitle(QStringLiteral("Auto learn"));
  tv::ui::SetDlgCtrlID(this, IDD_AUTO_LEARN);
  auto* layout = new QGridLayout(this);

  auto* delivering = new QGroupBox(QStringLiteral("Attached camera is delivering"), this);
  auto* d = new QGridLayout(delivering);
  struct Measured {
    int id;
    const char* label;
    QLineEdit** edit;
  };
  const Measured measured[] = {{IDC_LEARNED_CLOCKS, "clocks/line", &m_pLearnedClocks},
                               {IDC_LEARNED_LINES, "lines/frame", &m_pLearnedLines}};
  for (int i = 0; i < 2; ++i) {
    auto* e = new QLineEdit(delivering);
    e->setReadOnly(true);
    tv::ui::SetDlgCtrlID(e, measured[i].id);
    *measured[i].edit = e;
    d->addWidget(e, i, 0);
    d->addWidget(new QLabel(QString::fromLatin1(measured[i].label), delivering), i, 1);
  }
  layout->addWidget(delivering, 0, 0);

  auto* mode = new QGroupBox(QStringLiteral("Select camera operating mode"), this);
  auto* m = new QVBoxLayout(mode);
  m_pTaps = new QComboBox(mode);
  tv::ui::SetDlgCtrlID(m_pTaps, IDC_TAP_RECONSTRUCTION);
  // The strings must have consecutive ids in the order of the modes, with the custom entry last,
  // because the index alone decides the mode.
  for (int i = 0; i < 15; ++i) m_pTaps->addItem(tv::ui::LoadQString(IDS_TAP_FIRST + i));
  m->addWidget(m_pTaps);
  // activated comes from the user's choice, not from setCurrentIndex, so selecting an entry in
  // code does not run OnModeChoice again. It also comes when the current entry is picked again,
  // which lets the custom dialog be reopened.
  connect(m_pTaps, &QComboBox::activated, this, [this](int choice) { OnModeChoice(choice); });
  layout->addWidget(mode, 1, 0);

  auto* resolution = new QGroupBox(QStringLiteral("Camera resolution"), this);
  auto* r = new QGridLayout(resolution);
  r->addWidget(new QLabel(QStringLiteral("Width"), resolution), 0, 0);
  r->addWidget(new QLabel(QStringLiteral("Height"), resolution), 1, 0);
  for (int part = 0; part < kParts; ++part) {
    const GeometryPart& g = kGeometry[part];
    const int line = part / 3, k = part % 3;
    auto* e = new QLineEdit(resolution);
    tv::ui::SetDlgCtrlID(e, g.id);
    m_pParts[part] = e;
    // Edits take columns 1, 3 and 5; the column after each is left for its spin.
    r->addWidget(e, line, 1 + 2 * k);
    if (!g.spinId) {
      e->setReadOnly(true);
      continue;
    }
    // The arrows step the number in the edit itself: one field per value.
    QWidget* spin = tv::ui::CreateUpDown(this, g.spinId, e, resolution);
    m_pSpins[part] = spin;
    r->addWidget(spin, line, 2 + 2 * k);
    // textEdited is sent for typing but not for text set by the program, so the values
    // ShowGeometry writes do not come back as edits.
    connect(e, &QLineEdit::textEdited, this, [this, part] { OnPartEdited(part); });
  }
  layout->addWidget(resolution, 2, 0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons, 3, 0);
}

void CAutoLearnDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A dialog can get further show events, for instance when shown again after hiding; refilling
  // then would reset the mode selection.
  if (m_bShown) return;
  m_bShown = true;
  tv::ui::SetWindowInt(m_pLearnedClocks, m_Learn.clocksPerLine, FALSE);
  tv::ui::SetWindowInt(m_pLearnedLines, m_Learn.linesPerFrame, FALSE);
  m_pTaps->setCurrentIndex(ChoiceOf(m_Learn.taps));
  // The derived parts must be up to date before they are displayed.
  m_Learn.Recalculate();
  ShowGeometry();
}

// `typing` is the part whose edit is left alone, or -1 to refresh them all. Edits that already
// show the right number are not rewritten.
void CAutoLearnDlg::ShowGeometry(int typing) {
  for (int part = 0; part < kParts; ++part) {
    if (part == typing) continue;
    const UINT value = m_Learn.*kGeometry[part].value;
    QLineEdit* e = m_pParts[part];
    // An edit being typed in keeps its caret.
    if (e->text() != QString::number(value)) {
      const int caret = e->cursorPosition();
      tv::ui::SetWindowInt(e, value, FALSE);
      e->setCursorPosition(caret);
    }
  }
  // The spins' upper limits follow the current totals, so they are renewed along with the values.
  // The range is signed 32-bit, hence the cap. Valid parts have no spin and are skipped.
  for (int part = 0; part < kParts; ++part) {
    if (!m_pSpins[part]) continue;
    const UINT total = part < 3 ? m_Learn.totalWidth : m_Learn.totalHeight;
    tv::ui::SendDlgItemMessageW(this, kGeometry[part].spinId, UDM_SETRANGE32, 0,
                                LPARAM(std::min<UINT>(total, INT32_MAX)));
  }
}

LRESULT CAutoLearnDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_NOTIFY) return MessageWindow<QDialog>::WindowProc(message, wParam, lParam);
  const auto* nm = reinterpret_cast<const NMUPDOWN*>(lParam);
  // Notifications are consumed here whatever their code, so the base class sees none. The new
  // position is summed in 64 bits and then clamped: position 0 with a step of -1 stays 0 instead
  // of wrapping to a huge unsigned value.
  if (nm->hdr.code != UDN_DELTAPOS) return 0;
  for (int part = 0; part < kParts; ++part)
    if (m_pSpins[part] && int(wParam) == kGeometry[part].spinId)
      OnSpin(part, int(std::clamp<int64_t>(int64_t(nm->iPos) + nm->iDelta, 0, INT32_MAX)));
  // The parts are written here, clamped to what fits beside their partners.
  return 1;
}

void CAutoLearnDlg::OnPartEdited(int part) {
  BOOL ok = FALSE;
  // ok is not looked at while typing, since an edit may be empty for a moment; accept() makes that
  // check.
  const UINT value = tv::ui::GetWindowInt(m_pParts[part], &ok, FALSE);
  // Edit reports whether the value had to be corrected. In that case the beep tells the user and
  // the typed edit is rewritten too.
  const bool clamped = m_Learn.Edit(kGeometry[part].value, value);
  if (clamped) MessageBeep(0xFFFFFFFFu);
  // The text being typed stays as it is unless it had to be corrected.
  ShowGeometry(clamped ? -1 : part);
}

void CAutoLearnDlg::OnSpin(int part, int position) {
  // The result is ignored: an arrow step that hits a limit gives no beep, and the refresh shows
  // the value that was kept.
  m_Learn.Edit(kGeometry[part].value, UINT(position));
  ShowGeometry();
}

void CAutoLearnDlg::OnModeChoice(int choice) {
  // Starting from the current mode means that a cancelled custom dialog or a negative choice
  // passes the same taps on to SetMode.
  NUVGRB_TapConfig taps = m_Learn.taps;
  if (choice == kCustomChoice) {
    CCustomTapConfig custom(this);
    custom.m_tapConfig = taps;
    if (custom.exec() == QDialog::Accepted) {
      taps = custom.m_tapConfig;
      // A custom configuration can equal a predefined one; the list then moves to that entry.
      m_pTaps->setCurrentIndex(ChoiceOf(taps));
    }
  } else if (choice >= 0) {
    NUVGRB_GetPredefinedTapConfig(uint32_t(choice + 1), &taps);
  }
  m_Learn.SetMode(taps);
  ShowGeometry();
}

void CAutoLearnDlg::accept() {
  // Checks the edits in table order and stops at the first without a valid number, giving it the
  // focus and leaving the dialog open. The numbers themselves are not stored here, as editing has
  // already put them in m_Learn.
  for (QLineEdit* e : m_pParts) {
    BOOL ok = FALSE;
    tv::ui::GetWindowInt(e, &ok, FALSE);
    if (!ok) {
      viewer::AppMessageBox(this, u"Please enter an integer.");
      e->setFocus();
      return;
    }
  }
  QDialog::accept();
}
