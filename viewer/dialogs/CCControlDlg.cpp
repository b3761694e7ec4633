/*
 * Builds the CC Control window in code and turns edits, arrow steps and clicks into cycle counts
 * for the pulse generator. Each timing is kept as a count in a static, and its ns edit is only a
 * view, rewritten whenever the count or the granularity changes. Arrow steps arrive through
 * WindowProc and OnSpin, typed text through OnCommand and OnEditLeave, and both are limited before
 * they are stored. The owner hears of a source click or a start or stop through NotifyOwner and
 * then reads the values with the getters. Granularity has to be set before ns edits are refreshed,
 * because they are computed from it.
 */
#include "CCControlDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "../resource.h"
#include "NumericEdit.h"
#include "ui/controls.h"
#include "ui/strings.h"

namespace {

// Upper end of every count here; the generator's fields are filled through 16-bit casts.
constexpr UINT kMax = 65535;
// Held arrows: one cycle at a time for the first seconds, so a timing can be set
// exactly, then ever faster across the whole 16-bit range.
constexpr UDACCEL kAccel[] = {{3, 1}, {6, 2}, {9, 5}, {12, 10}, {15, 50}, {18, 200}};
// The position in this list is the source number that GetCCState stores and SetCCState expects, so
// the order must not change.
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

// Brings a count into 1 to 65535: 0 becomes 1 and 70000 becomes 65535. The lower end also keeps
// zero out of the frequency's divisor.
UINT Limit(uint64_t v) {
  return v == 0 ? 1 : v > kMax ? kMax : UINT(v);
}

// _wtoi64: blanks, a sign and the digits up to the first other character.
int64_t ParseInt64(const QString& text) {
  const std::string s = text.toStdString();
  long long v = 0;
  // Text that does not start with a number counts as 0, which Limit later raises to 1; "12ab"
  // gives 12.
  if (std::sscanf(s.c_str(), "%lld", &v) != 1) return 0;
  return v;
}

}  // namespace

// Lays out the generator rows from top to bottom with a shared row counter, then one box per CC
// line. Every control gets its dialog id here, since the arrows and the focus handling find
// controls by id.
void CCCControlDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("CC Control"));
  auto* grid = new QGridLayout(this);
  auto* pulse = new QGroupBox(QStringLiteral("Pulse generator"), this);
  auto* pg = new QGridLayout(pulse);
  auto* modes = new QButtonGroup(pulse);
  const char* modeTexts[] = {"Continuous", "Send only"};
  const int modeIds[] = {IDC_PULSE_CONTINUOUS, IDC_PULSE_SEND_ONLY};
  for (int i = 0; i < 2; ++i) {
    auto* r = new QRadioButton(QString::fromLatin1(modeTexts[i]), pulse);
    tv::ui::SetDlgCtrlID(r, modeIds[i]);
    m_pModes[i] = r;
    modes->addButton(r);
    pg->addWidget(r, 0, i);
    connect(r, &QRadioButton::clicked, this, [this] { CountRule(); });
  }
  int row = 1;
  // Answers the edit; its arrows go to *arrows, its cycle-count static to *cycles.
  auto numberRow = [&](int edit, int spin, const char* label, const char* unit, QWidget** arrows,
                       int cyclesId = 0, QLabel** cycles = nullptr) {
    pg->addWidget(new QLabel(QString::fromLatin1(label), pulse), row, 0);
    auto* e = new CNumericEdit(pulse);
    tv::ui::SetDlgCtrlID(e, edit);
    pg->addWidget(e, row, 1);
    // The arrows step the number the field stands for (see WindowProc).
    *arrows = tv::ui::CreateUpDown(this, spin, e, pulse);
    pg->addWidget(*arrows, row, 2);
    // The range starts at 1, like Limit.
    tv::ui::SendDlgItemMessageW(this, spin, UDM_SETRANGE32, 1, LPARAM(kMax));
    // The message takes the number of entries in wParam and the table itself in lParam.
    tv::ui::SendDlgItemMessageW(this, spin, UDM_SETACCEL, std::size(kAccel), LPARAM(kAccel));
    pg->addWidget(new QLabel(QString::fromLatin1(unit), pulse), row, 3);
    if (cycles) {
      auto* c = new QLabel(QStringLiteral("XXXXX"), pulse);
      tv::ui::SetDlgCtrlID(c, cyclesId);
      // As wide as its widest text from the start: a count growing to five digits
      // would otherwise widen its column and move the arrows under the pointer.
      c->setFixedWidth(std::max(c->fontMetrics().horizontalAdvance(c->text()),
                                c->fontMetrics().horizontalAdvance(QStringLiteral("65535"))));
      c->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      *cycles = c;
      pg->addWidget(new QLabel(QStringLiteral("("), pulse), row, 4);
      pg->addWidget(c, row, 5);
      pg->addWidget(new QLabel(QStringLiteral(" cycles, Max=65535)"), pulse), row, 6);
    }
    ++row;
    return e;
  };
  // The ids come from the initializers of m_Ns in the class; this fills in the three pointers that
  // go with them.
  auto nsRow = [&](NsControls& ns, const char* label) {
    ns.edit = numberRow(ns.editId, ns.spinId, label, "ns", &ns.spin, ns.cyclesId, &ns.cycles);
  };
  m_pPulseCount =
      numberRow(IDC_PULSE_COUNT, IDC_PULSE_COUNT_SPIN, "Count:", "pulses", &m_pPulseCountSpin);
  m_pGranularity = numberRow(IDC_GRANULARITY, IDC_GRANULARITY_SPIN, "Granularity:", "x10 ns",
                             &m_pGranularitySpin);
  nsRow(m_Ns[kMasterWidth], "Master pulse width:");
  nsRow(m_Ns[kPeriod], "Master pulse period:");
  pg->addWidget(new QLabel(QStringLiteral("Frequency:"), pulse), row, 0);
  m_pFrequency = new QLineEdit(pulse);
  m_pFrequency->setReadOnly(true);
  tv::ui::SetDlgCtrlID(m_pFrequency, IDC_FREQUENCY);
  pg->addWidget(m_pFrequency, row, 1);
  pg->addWidget(new QLabel(QStringLiteral("Hz"), pulse), row++, 3);
  nsRow(m_Ns[kSlaveDelay], "Slave pulse delay:");
  nsRow(m_Ns[kSlaveWidth], "Slave pulse width:");
  auto* start = new QPushButton(tv::ui::LoadQString(IDS_CC_START), pulse);
  // A checkable button has already toggled when clicked arrives, so OnStart reads the new state.
  start->setCheckable(true);
  start->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(start, IDC_CC_START);
  m_pStart = start;
  connect(start, &QPushButton::clicked, this, [this] { OnStart(); });
  pg->addWidget(start, row, 0, 1, 2);
  grid->addWidget(pulse, 0, 0, 1, 4);

  for (int line = 0; line < 4; ++line) {
    auto* box = new QGroupBox(QStringLiteral("CC%1").arg(line + 1), this);
    auto* layout = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < 10; ++i) {
      auto* r = new QRadioButton(QString::fromLatin1(kSources[i]), box);
      // Ids run on in steps of ten per line: the third source of CC2 gets IDC_CC_SOURCE_FIRST +
      // 12.
      tv::ui::SetDlgCtrlID(r, IDC_CC_SOURCE_FIRST + line * 10 + i);
      m_pSources[line][i] = r;
      group->addButton(r);
      layout->addWidget(r);
      // Qt emits clicked for user clicks but not for setChecked, so SetCCState fills the radios
      // without notifying the owner.
      connect(r, &QRadioButton::clicked, this, [this] { NotifyOwner(CCCONTROL_NOTIFY_APPLY); });
    }
    grid->addWidget(box, 1, line);
  }
  grid->addWidget(new QLabel(QStringLiteral("* OC = Other channel"), this), 2, 0, 1, 4);
  // No mode is checked yet, which CountRule treats like "Send only": the count stays enabled.
  CountRule();
}

// Matches the edit's id as well as the arrows' id, so a caller that accepts only one of them must
// check which it was.
CCCControlDlg::NsControls* CCCControlDlg::NsOf(int id) {
  for (NsControls& ns : m_Ns)
    if (ns.editId == id || ns.spinId == id) return &ns;
  return nullptr;
}

BYTE CCCControlDlg::GetPulseMode() const {
  if (!Exists()) return 0;
  for (int i = 0; i < 2; ++i)
    if (m_pModes[i]->isChecked()) return BYTE(i);
  return 255;
}

void CCCControlDlg::SetPulseMode(BYTE mode) {
  if (!Exists()) return;
  // A mode of 2 or more leaves the radios as they are. setChecked emits no clicked, so CountRule
  // has to be called by hand.
  if (mode < 2) m_pModes[mode]->setChecked(true);
  CountRule();
}

// RefreshFrequency writes the limited value back, so 0 ends up as 1 in the edit. The ns edits are
// not updated here; callers follow up with RefreshNs.
void CCCControlDlg::SetGranularity(UINT granularity) {
  SetItemUint(m_pGranularity, granularity);
  RefreshFrequency();
}

void CCCControlDlg::SetMasterPeriod(UINT cycles) {
  SetItemUint(m_Ns[kPeriod].cycles, cycles);
  RefreshFrequency();
}

BOOL CCCControlDlg::IsStartChecked() const {
  return Exists() && m_pStart->isChecked();
}

void CCCControlDlg::SetStartChecked(BOOL checked) {
  if (!Exists()) return;
  m_pStart->setChecked(checked != 0);
  // setChecked does not emit clicked, so the handler is called directly.
  OnStart();
}

NUVGRB_PulseGenerator* CCCControlDlg::GetPulseGenerator(NUVGRB_PulseGenerator* g) const {
  *g = NUVGRB_PulseGenerator{};
  if (!Exists()) return g;
  // Any answer but 0 counts as limited, also the 255 for no checked mode.
  g->PulseLimited = GetPulseMode() != 0 ? 1 : 0;
  g->PulseCount = uint16_t(GetPulseCount());
  g->PulseGranularity = uint16_t(GetGranularity());
  g->MasterWidth = uint16_t(GetMasterWidth());
  g->MasterPeriod = uint16_t(GetMasterPeriod());
  g->SlaveWidth = uint16_t(GetSlaveWidth());
  g->SlaveDelay = uint16_t(GetSlaveDelay());
  return g;
}

// Granularity goes in before the timings because each RefreshNs multiplies by it: granularity 5
// and a width of 200 cycles show 10000 ns.
void CCCControlDlg::SetPulseGenerator(const NUVGRB_PulseGenerator* g) {
  if (!Exists()) return;
  SetPulseMode(g->PulseLimited);
  SetPulseCount(g->PulseCount);
  SetGranularity(g->PulseGranularity);
  SetMasterPeriod(g->MasterPeriod);
  RefreshNs(m_Ns[kPeriod]);
  SetMasterWidth(g->MasterWidth);
  RefreshNs(m_Ns[kMasterWidth]);
  SetSlaveDelay(g->SlaveDelay);
  RefreshNs(m_Ns[kSlaveDelay]);
  SetSlaveWidth(g->SlaveWidth);
  RefreshNs(m_Ns[kSlaveWidth]);
}

// Without the window the caller's strobes come back untouched.
NUVGRB_CCStrobes* CCCControlDlg::GetCCState(NUVGRB_CCStrobes* strobes) const {
  if (!Exists()) return strobes;
  for (int line = 0; line < 4; ++line)
    for (int i = 0; i < 10; ++i)
      if (m_pSources[line][i]->isChecked()) {
        strobes->Strobe[line] = uint32_t(i);
        break;
      }
  return strobes;
}

void CCCControlDlg::SetCCState(const NUVGRB_CCStrobes* strobes) {
  if (!Exists()) return;
  for (int line = 0; line < 4; ++line) {
    // Only the low byte selects the source: 0x103 checks number 3, and 255 checks none.
    const uint32_t index = strobes->Strobe[line] & 0xFF;
    QButtonGroup* group = m_pSources[line][0]->group();
    if (!group) continue;
    // A source outside the ten leaves the group with nothing checked.
    group->setExclusive(false);
    for (int i = 0; i < 10; ++i) m_pSources[line][i]->setChecked(UINT(i) == index);
    group->setExclusive(true);
  }
}

// One cycle lasts granularity x 10 ns, so a period of 1000 cycles at granularity 1 is 10000 ns and
// shows 100000.00 Hz. The limited period and granularity are written back, so the controls match
// the figure.
void CCCControlDlg::RefreshFrequency() {
  if (!Exists()) return;
  const UINT period = Limit(GetMasterPeriod());
  const UINT granularity = Limit(GetGranularity());
  SetItemUint(m_Ns[kPeriod].cycles, period);
  SetItemUint(m_pGranularity, granularity);
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", 1e9 / (double(period) * granularity * 10.0));
  m_pFrequency->setText(QString::fromLatin1(text));
}

void CCCControlDlg::RefreshNs(const NsControls& ns) {
  if (!Exists()) return;
  // Computed in 64 bits: 65535 cycles at granularity 65535 make 42948362250 ns, too much for 32
  // bits.
  const int64_t cycles = int64_t(GetItemUint(ns.cycles)) * GetGranularity() * 10;
  ns.edit->setText(QString::number(cycles));
  ns.edit->repaint();
}

// The count matters only outside "Continuous". There is no Exists check here, so the controls must
// have been made before the call.
void CCCControlDlg::CountRule() {
  const bool counted = !m_pModes[0]->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(m_pPulseCount), m_pPulseCountSpin})
    w->setEnabled(counted);
}

// Steps are added to the cycle count, not to the ns shown. The sum is signed and cut at 0 before
// it becomes unsigned: a count of 3 with a step of -5 gives -2, then 0, and Limit makes it 1.
void CCCControlDlg::OnSpin(int spinId, int step) {
  if (!Exists()) return;
  if (spinId == IDC_GRANULARITY_SPIN) {
    SetGranularity(UINT(Limit(uint64_t(std::max<int64_t>(0, int64_t(GetGranularity()) + step)))));
    // The cycle counts stay as they are; the times they stand for change with the granularity.
    for (const NsControls& ns : m_Ns) RefreshNs(ns);
    return;
  }
  if (spinId == IDC_PULSE_COUNT_SPIN) {
    SetPulseCount(Limit(uint64_t(std::max<int64_t>(0, int64_t(GetPulseCount()) + step))));
    return;
  }
  NsControls* ns = NsOf(spinId);
  if (!ns) return;
  const UINT cycles =
      Limit(uint64_t(std::max<int64_t>(0, int64_t(GetItemUint(ns->cycles)) + step)));
  // The period goes through its setter because the frequency depends on it.
  if (ns == &m_Ns[kPeriod])
    SetMasterPeriod(cycles);
  else
    SetItemUint(ns->cycles, cycles);
  RefreshNs(*ns);
}

// A typed time is cut down to whole cycles and the edit is rewritten with what they amount to. At
// granularity 3, 100 ns gives 100 / 3 = 33, then 33 / 10 = 3 cycles, and the edit shows 90.
void CCCControlDlg::OnEditLeave(int editId) {
  if (!Exists()) return;
  if (editId == IDC_PULSE_COUNT) {
    SetPulseCount(Limit(GetPulseCount()));
    return;
  }
  if (editId == IDC_GRANULARITY) {
    SetGranularity(Limit(GetGranularity()));
    for (const NsControls& ns : m_Ns) RefreshNs(ns);
    RefreshFrequency();
    return;
  }
  NsControls* ns = NsOf(editId);
  // NsOf also answers to the arrows' ids; those are turned away here.
  if (!ns || ns->editId != editId) return;
  const int64_t typed = ParseInt64(ns->edit->text());
  // Signed by the granularity, then unsigned by 10: a negative entry wraps to the top.
  const int64_t granularity = std::max<UINT>(1, GetGranularity());
  const UINT cycles = Limit(uint64_t(typed / granularity) / 10u);
  if (ns == &m_Ns[kPeriod])
    SetMasterPeriod(cycles);
  else
    SetItemUint(ns->cycles, cycles);
  RefreshNs(*ns);
}

void CCCControlDlg::OnOK() {
  // The focused edit has to be noted before setFocus takes the focus away from it.
  QWidget* focused = focusWidget();
  const int id = focused ? tv::ui::GetDlgCtrlID(focused) : 0;
  setFocus();
  // Applying the rule a second time does no harm: an edit already rewritten from its cycles gives
  // the same cycles again.
  if (id) OnEditLeave(id);
}

LRESULT CCCControlDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    const auto* nm = reinterpret_cast<const NMUPDOWN*>(lParam);
    if (nm->hdr.code != UDN_DELTAPOS) return 0;
    // For WM_NOTIFY, wParam carries the id of the arrows that sent it.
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

// Locks the generator's settings while it runs; the CC source radios stay usable.
void CCCControlDlg::OnStart() {
  const bool started = IsStartChecked();
  QWidget* const locked[] = {m_pModes[0],       m_pModes[1],    m_pPulseCount,
                             m_pPulseCountSpin, m_pGranularity, m_pGranularitySpin};
  for (QWidget* w : locked) w->setEnabled(!started);
  for (const NsControls& ns : m_Ns)
    for (QWidget* w : {static_cast<QWidget*>(ns.edit), ns.spin}) w->setEnabled(!started);
  // Must follow the loops above, which enable the count in any mode; this disables it again for
  // "Continuous".
  if (!started) CountRule();
  m_pStart->setText(tv::ui::LoadQString(started ? IDS_CC_STOP : IDS_CC_START));
  // Comes last, so the owner finds the controls already in their new state.
  NotifyOwner(CCCONTROL_NOTIFY_START);
}
