#include "CCControlDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cinttypes>
#include <cstdio>

#include "../resource.h"
#include "NumericEdit.h"
#include "ui/controls.h"
#include "ui/strings.h"

namespace {

constexpr UINT kMax = 65535;
const int kModeRadios[] = {1200, 1201};
// ns edit -> the static holding its cycle count.
struct NsEdit {
  int edit, cycles, spin;
};
constexpr NsEdit kNsEdits[] = {
    {1210, 1212, 1211}, {1207, 1209, 1208}, {1214, 1216, 1215}, {1217, 1219, 1218}};
const char* const kSources[] = {"'0'",
                                "'1'",
                                "Master pulse",
                                "Inv. master pulse",
                                "Slave pulse",
                                "Inv. slave pulse",
                                "OC Master pulse *",
                                "OC Inv. master pulse *",
                                "OC Slave pulse *",
                                "OC Inv. slave pulse *"};
constexpr int kFirstSource = 1220;

UINT Limit(uint64_t v) {
  return v == 0 ? 1 : v > kMax ? kMax : UINT(v);
}

const NsEdit* NsEditOf(int id) {
  for (const NsEdit& e : kNsEdits)
    if (e.edit == id || e.spin == id) return &e;
  return nullptr;
}

// _wtoi64: blanks, a sign and the digits up to the first other character.
int64_t ParseInt64(const QString& text) {
  const std::string s = text.toStdString();
  long long v = 0;
  if (std::sscanf(s.c_str(), "%lld", &v) != 1) return 0;
  return v;
}

}  // namespace

void CCCControlDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("CC Control"));
  auto* grid = new QGridLayout(this);
  auto* pulse = new QGroupBox(QStringLiteral("Pulse generator"), this);
  auto* pg = new QGridLayout(pulse);
  auto* modes = new QButtonGroup(pulse);
  const char* modeTexts[] = {"Continuous", "Send only"};
  for (int i = 0; i < 2; ++i) {
    auto* r = new QRadioButton(QString::fromLatin1(modeTexts[i]), pulse);
    tv::ui::SetDlgCtrlID(r, kModeRadios[i]);
    modes->addButton(r);
    pg->addWidget(r, 0, i);
    connect(r, &QRadioButton::clicked, this, [this] { CountRule(); });
  }
  int row = 1;
  auto numberRow = [&](int edit, int spin, const char* label, const char* unit, int cycles) {
    pg->addWidget(new QLabel(QString::fromLatin1(label), pulse), row, 0);
    auto* e = new CNumericEdit(pulse);
    tv::ui::SetDlgCtrlID(e, edit);
    pg->addWidget(e, row, 1);
    // The arrows step the number the field stands for (see WindowProc).
    pg->addWidget(tv::ui::CreateUpDown(this, spin, e, pulse), row, 2);
    tv::ui::SendDlgItemMessageW(this, spin, UDM_SETRANGE32, 1, LPARAM(kMax));
    pg->addWidget(new QLabel(QString::fromLatin1(unit), pulse), row, 3);
    if (cycles) {
      auto* c = new QLabel(QStringLiteral("XXXXX"), pulse);
      tv::ui::SetDlgCtrlID(c, cycles);
      pg->addWidget(new QLabel(QStringLiteral("("), pulse), row, 4);
      pg->addWidget(c, row, 5);
      pg->addWidget(new QLabel(QStringLiteral(" cycles, Max=65535)"), pulse), row, 6);
    }
    ++row;
  };
  numberRow(1202, 1203, "Count:", "pulses", 0);
  numberRow(1205, 1206, "Granularity:", "x10 ns", 0);
  numberRow(1207, 1208, "Master pulse width:", "ns", 1209);
  numberRow(1210, 1211, "Master pulse period:", "ns", 1212);
  pg->addWidget(new QLabel(QStringLiteral("Frequency:"), pulse), row, 0);
  auto* freq = new QLineEdit(pulse);
  freq->setReadOnly(true);
  tv::ui::SetDlgCtrlID(freq, 1213);
  pg->addWidget(freq, row, 1);
  pg->addWidget(new QLabel(QStringLiteral("Hz"), pulse), row++, 3);
  numberRow(1214, 1215, "Slave pulse delay:", "ns", 1216);
  numberRow(1217, 1218, "Slave pulse width:", "ns", 1219);
  auto* start = new QPushButton(tv::ui::LoadQString(IDS_CC_START), pulse);
  start->setCheckable(true);
  start->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(start, 1204);
  connect(start, &QPushButton::clicked, this, [this] { OnStart(); });
  pg->addWidget(start, row, 0, 1, 2);
  grid->addWidget(pulse, 0, 0, 1, 4);

  for (int line = 0; line < 4; ++line) {
    auto* box = new QGroupBox(QStringLiteral("CC%1").arg(line + 1), this);
    auto* layout = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < 10; ++i) {
      auto* r = new QRadioButton(QString::fromLatin1(kSources[i]), box);
      tv::ui::SetDlgCtrlID(r, kFirstSource + line * 10 + i);
      group->addButton(r);
      layout->addWidget(r);
      connect(r, &QRadioButton::clicked, this, [this] { NotifyOwner(CCCONTROL_NOTIFY_APPLY); });
    }
    grid->addWidget(box, 1, line);
  }
  grid->addWidget(new QLabel(QStringLiteral("* OC = Other channel"), this), 2, 0, 1, 4);
  CountRule();
}

UINT CCCControlDlg::GetUint(int id) const {
  return GetItemUint(id);
}

void CCCControlDlg::SetUint(int id, UINT value) {
  SetItemUint(id, value);
}

BYTE CCCControlDlg::GetPulseMode() const {
  if (!Exists()) return 0;
  for (int i = 0; i < 2; ++i)
    if (tv::ui::IsDlgButtonChecked(this, kModeRadios[i])) return BYTE(i);
  return 255;
}

void CCCControlDlg::SetPulseMode(BYTE mode) {
  if (!Exists()) return;
  if (mode < 2) tv::ui::CheckDlgButton(this, kModeRadios[mode], BST_CHECKED);
  CountRule();
}

void CCCControlDlg::SetGranularity(UINT granularity) {
  SetUint(1205, granularity);
  RefreshFrequency();
}

void CCCControlDlg::SetMasterPeriod(UINT cycles) {
  SetUint(1212, cycles);
  RefreshFrequency();
}

BOOL CCCControlDlg::IsStartChecked() const {
  return Exists() && tv::ui::IsDlgButtonChecked(this, 1204);
}

void CCCControlDlg::SetStartChecked(BOOL checked) {
  if (!Exists()) return;
  tv::ui::CheckDlgButton(this, 1204, checked ? BST_CHECKED : BST_UNCHECKED);
  OnStart();
}

NUVGRB_PulseGenerator* CCCControlDlg::GetPulseGenerator(NUVGRB_PulseGenerator* g) const {
  *g = NUVGRB_PulseGenerator{};
  if (!Exists()) return g;
  g->PulseLimited = GetPulseMode() != 0 ? 1 : 0;
  g->PulseCount = uint16_t(GetPulseCount());
  g->PulseGranularity = uint16_t(GetGranularity());
  g->MasterWidth = uint16_t(GetMasterWidth());
  g->MasterPeriod = uint16_t(GetMasterPeriod());
  g->SlaveWidth = uint16_t(GetSlaveWidth());
  g->SlaveDelay = uint16_t(GetSlaveDelay());
  return g;
}

void CCCControlDlg::SetPulseGenerator(const NUVGRB_PulseGenerator* g) {
  if (!Exists()) return;
  SetPulseMode(g->PulseLimited);
  SetPulseCount(g->PulseCount);
  SetGranularity(g->PulseGranularity);
  SetMasterPeriod(g->MasterPeriod);
  RefreshNs(1210);
  SetMasterWidth(g->MasterWidth);
  RefreshNs(1207);
  SetSlaveDelay(g->SlaveDelay);
  RefreshNs(1214);
  SetSlaveWidth(g->SlaveWidth);
  RefreshNs(1217);
}

NUVGRB_CCStrobes* CCCControlDlg::GetCCState(NUVGRB_CCStrobes* strobes) const {
  if (!Exists()) return strobes;
  for (int line = 0; line < 4; ++line)
    for (int i = 0; i < 10; ++i)
      if (tv::ui::IsDlgButtonChecked(this, kFirstSource + line * 10 + i)) {
        strobes->Strobe[line] = uint32_t(i);
        break;
      }
  return strobes;
}

void CCCControlDlg::SetCCState(const NUVGRB_CCStrobes* strobes) {
  if (!Exists()) return;
  for (int line = 0; line < 4; ++line) {
    const uint32_t index = strobes->Strobe[line] & 0xFF;
    auto* first = tv::ui::DlgItem<QRadioButton>(this, kFirstSource + line * 10);
    QButtonGroup* group = first ? first->group() : nullptr;
    if (!group) continue;
    // A source outside the ten leaves the group with nothing checked.
    group->setExclusive(false);
    for (int i = 0; i < 10; ++i)
      tv::ui::CheckDlgButton(this, kFirstSource + line * 10 + i,
                             UINT(i) == index ? BST_CHECKED : BST_UNCHECKED);
    group->setExclusive(true);
  }
}

void CCCControlDlg::RefreshFrequency() {
  if (!Exists()) return;
  const UINT period = Limit(GetMasterPeriod());
  const UINT granularity = Limit(GetGranularity());
  SetUint(1212, period);
  SetUint(1205, granularity);
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", 1e9 / (double(period) * granularity * 10.0));
  tv::ui::SetDlgItemTextW(this, 1213, QString::fromLatin1(text).toStdU16String());
}

void CCCControlDlg::RefreshNs(int editId) {
  const NsEdit* e = NsEditOf(editId);
  if (!e || !Exists()) return;
  const int64_t ns = int64_t(GetUint(e->cycles)) * GetGranularity() * 10;
  tv::ui::SetDlgItemTextW(this, editId, QString::number(ns).toStdU16String());
  if (QWidget* w = tv::ui::GetDlgItem(this, editId)) w->repaint();
}

void CCCControlDlg::CountRule() {
  const bool counted = !tv::ui::IsDlgButtonChecked(this, 1200);
  for (int id : {1202, 1203})
    if (QWidget* w = tv::ui::GetDlgItem(this, id)) w->setEnabled(counted);
}

void CCCControlDlg::OnSpin(int spinId, int step) {
  if (!Exists()) return;
  if (spinId == 1206) {
    SetGranularity(UINT(Limit(uint64_t(std::max<int64_t>(0, int64_t(GetGranularity()) + step)))));
    for (const NsEdit& e : kNsEdits) RefreshNs(e.edit);
    return;
  }
  if (spinId == 1203) {
    SetPulseCount(Limit(uint64_t(std::max<int64_t>(0, int64_t(GetPulseCount()) + step))));
    return;
  }
  const NsEdit* e = NsEditOf(spinId);
  if (!e) return;
  const UINT cycles = Limit(uint64_t(std::max<int64_t>(0, int64_t(GetUint(e->cycles)) + step)));
  if (e->cycles == 1212)
    SetMasterPeriod(cycles);
  else
    SetUint(e->cycles, cycles);
  RefreshNs(e->edit);
}

void CCCControlDlg::OnEditLeave(int editId) {
  if (!Exists()) return;
  if (editId == 1202) {
    SetPulseCount(Limit(GetPulseCount()));
    return;
  }
  if (editId == 1205) {
    SetGranularity(Limit(GetGranularity()));
    for (const NsEdit& e : kNsEdits) RefreshNs(e.edit);
    RefreshFrequency();
    return;
  }
  const NsEdit* e = NsEditOf(editId);
  if (!e || e->edit != editId) return;
  const int64_t ns = ParseInt64(QString::fromStdU16String(tv::ui::GetDlgItemTextW(this, editId)));
  // Signed by the granularity, then unsigned by 10: a negative entry wraps to the top.
  const int64_t granularity = std::max<UINT>(1, GetGranularity());
  const UINT cycles = Limit(uint64_t(ns / granularity) / 10u);
  if (e->cycles == 1212)
    SetMasterPeriod(cycles);
  else
    SetUint(e->cycles, cycles);
  RefreshNs(editId);
}

void CCCControlDlg::OnOK() {
  QWidget* focused = focusWidget();
  const int id = focused ? tv::ui::GetDlgCtrlID(focused) : 0;
  setFocus();
  if (id) OnEditLeave(id);
}

LRESULT CCCControlDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    const auto* nm = reinterpret_cast<const NMUPDOWN*>(lParam);
    if (nm->hdr.code != UDN_DELTAPOS) return 0;
    OnSpin(int(wParam), nm->iDelta);
    // The step is written to the field here: a ns edit shows its cycles' ns, not the
    // count the arrows step.
    return 1;
  }
  return CFloatingDlg::WindowProc(message, wParam, lParam);
}

BOOL CCCControlDlg::OnCommand(WPARAM wParam, LPARAM) {
  // The number edits report losing the focus with their id.
  OnEditLeave(LOWORD(wParam));
  return TRUE;
}

void CCCControlDlg::OnStart() {
  const bool started = IsStartChecked();
  for (int id :
       {1200, 1201, 1202, 1203, 1205, 1206, 1207, 1208, 1210, 1211, 1214, 1215, 1217, 1218})
    if (QWidget* w = tv::ui::GetDlgItem(this, id)) w->setEnabled(!started);
  if (!started) CountRule();
  tv::ui::SetDlgItemTextW(this, 1204, tv::ui::LoadStringText(started ? IDS_CC_STOP : IDS_CC_START));
  NotifyOwner(CCCONTROL_NOTIFY_START);
}
