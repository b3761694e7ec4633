#include "RGBControlDlg.h"

#include <windows.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

#include "NumericEdit.h"
#include "resource.h"
#include "ui/strings.h"

namespace {

using viewer::RgbChannel;

struct ColourControls {
  RgbChannel channel;
  int slider, edit, spin, zero;
};
constexpr ColourControls kColours[] = {{RgbChannel::kRed, 1110, 1112, 1113, 1120},
                                       {RgbChannel::kGreen, 1111, 1114, 1115, 1125},
                                       {RgbChannel::kBlue, 1116, 1117, 1118, 1126}};
constexpr int kGainEdits[] = {1119, 1121, 1123};

QString Fixed(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

}  // namespace

void CRGBControlDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("RGB Control"));
  // Edits are direct children: they report losing the focus to this window.
  auto* grid = new QGridLayout(this);
  int row = 0;
  grid->addWidget(new QLabel(QStringLiteral("RGB Offset"), this), row++, 0, 1, 4);
  const char* names[] = {"Red", "Green", "Blue"};
  for (int i = 0; i < 3; ++i) {
    const ColourControls& c = kColours[i];
    grid->addWidget(new QLabel(QString::fromLatin1(names[i]), this), row, 0);
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(viewer::kOffsetMin, viewer::kOffsetMax);
    tv::ui::SetDlgCtrlID(slider, c.slider);
    auto* edit = new CNumericEdit(this);
    tv::ui::SetDlgCtrlID(edit, c.edit);
    auto* spin = new QSpinBox(this);
    spin->setRange(viewer::kOffsetMin, viewer::kOffsetMax);
    tv::ui::SetDlgCtrlID(spin, c.spin);
    auto* zero = new QPushButton(QStringLiteral("zero"), this);
    zero->setAutoDefault(false);
    tv::ui::SetDlgCtrlID(zero, c.zero);
    grid->addWidget(slider, row, 1);
    grid->addWidget(edit, row, 2);
    grid->addWidget(spin, row, 3);
    grid->addWidget(zero, row, 4);
    ++row;
    const RgbChannel ch = c.channel;
    connect(slider, &QSlider::valueChanged, this, [this, ch](int v) { OnPosition(ch, v); });
    connect(spin, &QSpinBox::valueChanged, this, [this, ch](int v) { OnPosition(ch, v); });
    connect(zero, &QPushButton::clicked, this, [this, ch, id = c.edit] {
      SetOffset(id, 0);
      OnOffsetEdited(ch);
    });
  }
  auto* link = new QCheckBox(QStringLiteral("Link"), this);
  tv::ui::SetDlgCtrlID(link, 1122);
  grid->addWidget(link, row++, 1);
  connect(link, &QCheckBox::clicked, this, [this](bool on) {
    m_bLink = on;
    if (on) m_Link = viewer::RgbLink::From(Offsets());
  });

  grid->addWidget(new QLabel(QStringLiteral("RGB Gain"), this), row++, 0, 1, 4);
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(names[i]), this), row, 0);
    auto* edit = new CNumericEdit(this);
    tv::ui::SetDlgCtrlID(edit, kGainEdits[i]);
    grid->addWidget(edit, row++, 2);
  }
  auto* unity = new QPushButton(QStringLiteral("Unity"), this);
  unity->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(unity, 1182);
  grid->addWidget(unity, row++, 2);
  connect(unity, &QPushButton::clicked, this, [this] {
    for (int id : kGainEdits) SetGain(id, 1.0);
    NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
  });

  grid->addWidget(new QLabel(QStringLiteral("White balance"), this), row++, 0, 1, 4);
  auto* analyze = new QPushButton(QStringLiteral("Analyze"), this);
  analyze->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(analyze, 1124);
  auto* apply = new QPushButton(QStringLiteral("Apply"), this);
  apply->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(apply, 1055);
  grid->addWidget(analyze, row, 1);
  grid->addWidget(apply, row++, 2);
  connect(analyze, &QPushButton::clicked, this, [this] { NotifyOwner(RGBCONTROL_NOTIFY_ANALYZE); });
  connect(apply, &QPushButton::clicked, this, [this] { OnApply(); });
  auto* mean = new QLabel(QStringLiteral("Mean RGB = {0,0,0}"), this);
  tv::ui::SetDlgCtrlID(mean, 1173);
  grid->addWidget(mean, row++, 0, 1, 4);
  const char* gainNames[] = {"Red gain = ", "Green gain = ", "Blue gain = "};
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(gainNames[i]), this), row, 0);
    auto* value = new QLabel(QStringLiteral("0.000000"), this);
    tv::ui::SetDlgCtrlID(value, 1174 + i);
    grid->addWidget(value, row++, 1);
  }

  ShowOffsets({});
  for (int id : kGainEdits) SetGain(id, 1.0);
}

int CRGBControlDlg::GetOffset(int id) const {
  if (!Exists()) return 0;
  const std::u16string text = tv::ui::GetDlgItemTextW(this, id);
  // Typed values beyond the range stop at its ends rather than wrapping in a byte.
  return viewer::ClampOffset(_wtoi64(text.c_str()));
}

void CRGBControlDlg::SetOffset(int id, int value) {
  if (!Exists()) return;
  tv::ui::SetDlgItemTextW(this, id, QString::number(value).toStdU16String());
  ShowOffsets(Offsets());
}

double CRGBControlDlg::GetGain(int id) const {
  if (!Exists()) return 0;
  return _wtof(tv::ui::GetDlgItemTextW(this, id).c_str());
}

void CRGBControlDlg::SetGain(int id, double value) {
  if (Exists()) tv::ui::SetDlgItemTextW(this, id, Fixed(value, 7).toStdU16String());
}

viewer::RgbOffsets CRGBControlDlg::Offsets() const {
  return {GetRedOffset(), GetGreenOffset(), GetBlueOffset()};
}

void CRGBControlDlg::ShowOffsets(const viewer::RgbOffsets& o) {
  const int values[] = {o.red, o.green, o.blue};
  m_bMoving = true;
  for (int i = 0; i < 3; ++i) {
    const ColourControls& c = kColours[i];
    const QString text = QString::number(values[i]);
    if (tv::ui::GetDlgItemTextW(this, c.edit) != text.toStdU16String())
      tv::ui::SetDlgItemTextW(this, c.edit, text.toStdU16String());
    tv::ui::DlgItem<QSlider>(this, c.slider)->setValue(values[i]);
    tv::ui::DlgItem<QSpinBox>(this, c.spin)->setValue(values[i]);
  }
  m_bMoving = false;
}

void CRGBControlDlg::OnPosition(RgbChannel c, int position) {
  // Moving the controls to the offsets reports their own changes: not a user's move.
  if (m_bMoving) return;
  viewer::RgbOffsets o = Offsets();
  o[c] = position;
  if (m_bLink) m_Link.Follow(c, &o);
  for (int* v : {&o.red, &o.green, &o.blue}) *v = viewer::ClampOffset(*v);
  ShowOffsets(o);
  OnApply();
}

void CRGBControlDlg::OnOffsetEdited(RgbChannel c) {
  viewer::RgbOffsets o = Offsets();
  if (m_bLink) m_Link.Follow(c, &o);
  for (int* v : {&o.red, &o.green, &o.blue}) *v = viewer::ClampOffset(*v);
  ShowOffsets(o);
  NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
}

void CRGBControlDlg::OnApply() {
  SetRedGain(m_dWBRed);
  SetGreenGain(m_dWBGreen);
  SetBlueGain(m_dWBBlue);
  NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
}

BOOL CRGBControlDlg::OnCommand(WPARAM wParam, LPARAM) {
  const int id = LOWORD(wParam);
  for (const ColourControls& c : kColours)
    if (id == c.edit) {
      OnOffsetEdited(c.channel);
      return TRUE;
    }
  for (int gain : kGainEdits)
    if (id == gain) {
      NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
      return TRUE;
    }
  return FALSE;
}

void CRGBControlDlg::SetWhiteBalance(const viewer::WhiteBalance& wb) {
  m_dWBRed = wb.gainRed;
  m_dWBGreen = wb.gainGreen;
  m_dWBBlue = wb.gainBlue;
  if (!Exists()) return;
  WCHAR text[128];
  swprintf_s(text, 128, tv::ui::LoadStringText(IDS_MEAN_RGB).c_str(), int(wb.meanRed),
             int(wb.meanGreen), int(wb.meanBlue));
  tv::ui::SetDlgItemTextW(this, 1173, text);
  const double gains[] = {m_dWBRed, m_dWBGreen, m_dWBBlue};
  for (int i = 0; i < 3; ++i)
    tv::ui::SetDlgItemTextW(this, 1174 + i, Fixed(gains[i], 6).toStdU16String());
}
