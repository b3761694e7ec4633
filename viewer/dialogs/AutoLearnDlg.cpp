#include "AutoLearnDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>

#include "CustomTapConfig.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

constexpr int kCustomChoice = 14;
// Pre-valid and post-valid edits, each with its spin at id + 1.
constexpr int kPartEdits[] = {1018, 1022, 1024, 1028};

int ChoiceOf(const NUVGRB_TapConfig& taps) {
  const uint32_t k = NUVGRB_IsTapConfigPredefined(&taps);
  return k >= 1 && k <= 14 ? int(k - 1) : kCustomChoice;
}

}  // namespace

CAutoLearnDlg::CAutoLearnDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Auto learn"));
  tv::ui::SetDlgCtrlID(this, 116);
  auto* layout = new QGridLayout(this);

  auto* delivering = new QGroupBox(QStringLiteral("Attached camera is delivering"), this);
  auto* d = new QGridLayout(delivering);
  for (auto [id, label] : {std::pair{1105, "clocks/line"}, std::pair{1106, "lines/frame"}}) {
    auto* e = new QLineEdit(delivering);
    e->setReadOnly(true);
    tv::ui::SetDlgCtrlID(e, id);
    d->addWidget(e, id - 1105, 0);
    d->addWidget(new QLabel(QString::fromLatin1(label), delivering), id - 1105, 1);
  }
  layout->addWidget(delivering, 0, 0);

  auto* mode = new QGroupBox(QStringLiteral("Select camera operating mode"), this);
  auto* m = new QVBoxLayout(mode);
  auto* list = new QComboBox(mode);
  tv::ui::SetDlgCtrlID(list, 1034);
  for (int i = 0; i < 15; ++i) list->addItem(tv::ui::LoadQString(IDS_TAP_FIRST + i));
  m->addWidget(list);
  connect(list, &QComboBox::activated, this, [this](int choice) { OnModeChoice(choice); });
  layout->addWidget(mode, 1, 0);

  auto* resolution = new QGroupBox(QStringLiteral("Camera resolution"), this);
  auto* r = new QGridLayout(resolution);
  r->addWidget(new QLabel(QStringLiteral("Width"), resolution), 0, 0);
  r->addWidget(new QLabel(QStringLiteral("Height"), resolution), 1, 0);
  for (int line = 0; line < 2; ++line) {
    for (int k = 0; k < 3; ++k) {
      const int id = 1018 + line * 6 + k * 2;
      auto* e = new QLineEdit(resolution);
      tv::ui::SetDlgCtrlID(e, id);
      r->addWidget(e, line, 1 + 2 * k);
      if (k == 1) {
        e->setReadOnly(true);
        continue;
      }
      auto* spin = new QSpinBox(resolution);
      tv::ui::SetDlgCtrlID(spin, id + 1);
      r->addWidget(spin, line, 2 + 2 * k);
      connect(e, &QLineEdit::textEdited, this, [this, id] { OnPartEdited(id); });
      connect(spin, &QSpinBox::valueChanged, this, [this, id](int v) { OnSpin(id, v); });
    }
  }
  layout->addWidget(resolution, 2, 0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons, 3, 0);
}

UINT viewer::LearnGeometry::*CAutoLearnDlg::Part(int id) const {
  switch (id) {
    case 1018:
      return &viewer::LearnGeometry::widthPre;
    case 1022:
      return &viewer::LearnGeometry::widthPost;
    case 1024:
      return &viewer::LearnGeometry::heightPre;
    default:
      return &viewer::LearnGeometry::heightPost;
  }
}

void CAutoLearnDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (m_bShown) return;
  m_bShown = true;
  tv::ui::SetDlgItemInt(this, 1105, m_Learn.clocksPerLine, FALSE);
  tv::ui::SetDlgItemInt(this, 1106, m_Learn.linesPerFrame, FALSE);
  tv::ui::DlgItem<QComboBox>(this, 1034)->setCurrentIndex(ChoiceOf(m_Learn.taps));
  m_Learn.Recalculate();
  ShowGeometry();
}

void CAutoLearnDlg::ShowGeometry(int typing) {
  const std::pair<int, UINT> values[] = {{1018, m_Learn.widthPre},  {1020, m_Learn.width},
                                         {1022, m_Learn.widthPost}, {1024, m_Learn.heightPre},
                                         {1026, m_Learn.height},    {1028, m_Learn.heightPost}};
  for (auto [id, value] : values) {
    if (id == typing) continue;
    auto* e = tv::ui::DlgItem<QLineEdit>(this, id);
    // An edit being typed in keeps its caret.
    if (e->text() != QString::number(value)) {
      const int caret = e->cursorPosition();
      tv::ui::SetDlgItemInt(this, id, value, FALSE);
      e->setCursorPosition(caret);
    }
  }
  for (int id : kPartEdits) {
    auto* spin = tv::ui::DlgItem<QSpinBox>(this, id + 1);
    const QSignalBlocker quiet(spin);
    const UINT total = id < 1024 ? m_Learn.totalWidth : m_Learn.totalHeight;
    spin->setRange(0, int(std::min<UINT>(total, INT32_MAX)));
    spin->setValue(int(m_Learn.*Part(id)));
  }
}

void CAutoLearnDlg::OnPartEdited(int id) {
  BOOL ok = FALSE;
  const UINT value = tv::ui::GetDlgItemInt(this, id, &ok, FALSE);
  const bool clamped = m_Learn.Edit(Part(id), value);
  if (clamped) MessageBeep(0xFFFFFFFFu);
  // The text being typed stays as it is unless it had to be corrected.
  ShowGeometry(clamped ? 0 : id);
}

void CAutoLearnDlg::OnSpin(int id, int position) {
  m_Learn.Edit(Part(id), UINT(position));
  ShowGeometry();
}

void CAutoLearnDlg::OnModeChoice(int choice) {
  NUVGRB_TapConfig taps = m_Learn.taps;
  if (choice == kCustomChoice) {
    CCustomTapConfig custom(this);
    custom.m_tapConfig = taps;
    if (custom.exec() == QDialog::Accepted) {
      taps = custom.m_tapConfig;
      tv::ui::DlgItem<QComboBox>(this, 1034)->setCurrentIndex(ChoiceOf(taps));
    }
  } else if (choice >= 0) {
    NUVGRB_GetPredefinedTapConfig(uint32_t(choice + 1), &taps);
  }
  m_Learn.SetMode(taps);
  ShowGeometry();
}

void CAutoLearnDlg::accept() {
  for (int id : {1018, 1020, 1022, 1024, 1026, 1028}) {
    BOOL ok = FALSE;
    tv::ui::GetDlgItemInt(this, id, &ok, FALSE);
    if (!ok) {
      MessageBoxW(tv::ui::HwndOf(this), u"Please enter an integer.", u"Tessaview Express",
                  MB_OK | MB_ICONEXCLAMATION);
      tv::ui::GetDlgItem(this, id)->setFocus();
      return;
    }
  }
  QDialog::accept();
}
