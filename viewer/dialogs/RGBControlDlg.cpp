/*
 * Keeps three offsets and three gains in edit controls and tells the owner when to use them. The
 * edits are the store: getters parse their text each time, and sliders and arrows only follow. A
 * slider or arrow goes through OnPosition, a typed offset or "zero" through OnOffsetEdited; both
 * read all three offsets, let the link adjust the others, clamp, show the result through
 * ShowOffsets and then notify. White balance gains arrive through SetWhiteBalance and reach the
 * gain edits in OnApply.
 */
#include "RGBControlDlg.h"

#include <windows.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include "NumericEdit.h"
#include "resource.h"
#include "ui/controls.h"
#include "ui/strings.h"

namespace {

using viewer::RgbChannel;

// The ids of one colour's controls, in RgbChannel order.
struct ColourIds {
  RgbChannel channel;
  int slider, edit, spin, zero, gain, balanceGain;
};
// The order has to match kRed, kGreen and kBlue, since the same index picks an entry here and in
// m_Colours.
constexpr ColourIds kColours[] = {
    {RgbChannel::kRed, IDC_RED_OFFSET_SLIDER, IDC_RED_OFFSET, IDC_RED_OFFSET_SPIN, IDC_RED_ZERO,
     IDC_RED_GAIN, IDC_RED_WB_GAIN},
    {RgbChannel::kGreen, IDC_GREEN_OFFSET_SLIDER, IDC_GREEN_OFFSET, IDC_GREEN_OFFSET_SPIN,
     IDC_GREEN_ZERO, IDC_GREEN_GAIN, IDC_GREEN_WB_GAIN},
    {RgbChannel::kBlue, IDC_BLUE_OFFSET_SLIDER, IDC_BLUE_OFFSET, IDC_BLUE_OFFSET_SPIN,
     IDC_BLUE_ZERO, IDC_BLUE_GAIN, IDC_BLUE_WB_GAIN}};

QString Fixed(double v, int decimals) {
  // 'f' never gives an exponent, so the text of a finite number holds just characters that
  // CNumericEdit lets through.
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
    const ColourIds& c = kColours[i];
    ColourControls& controls = m_Colours[i];
    grid->addWidget(new QLabel(QString::fromLatin1(names[i]), this), row, 0);
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(viewer::kOffsetMin, viewer::kOffsetMax);
    tv::ui::SetDlgCtrlID(slider, c.slider);
    controls.slider = slider;
    auto* edit = new CNumericEdit(this);
    tv::ui::SetDlgCtrlID(edit, c.edit);
    controls.offset = edit;
    // The arrows beside the offset step its number: one field per value.
    QWidget* spin = tv::ui::CreateUpDown(this, c.spin, edit);
    tv::ui::SendDlgItemMessageW(this, c.spin, UDM_SETRANGE32, WPARAM(viewer::kOffsetMin),
                                LPARAM(viewer::kOffsetMax));
    controls.spin = spin;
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
    // SetOffset moves only this colour; OnOffsetEdited then lets linked colours follow and
    // notifies, as if 0 had been typed.
    connect(zero, &QPushButton::clicked, this, [this, ch, i] {
      SetOffset(i, 0);
      OnOffsetEdited(ch);
    });
  }
  auto* link = new QCheckBox(QStringLiteral("Link"), this);
  tv::ui::SetDlgCtrlID(link, IDC_LINK);
  grid->addWidget(link, row++, 1);
  // The link takes its reference from the offsets at the moment it is ticked; ticking it again
  // starts from the offsets of that time.
  connect(link, &QCheckBox::clicked, this, [this](bool on) {
    m_bLink = on;
    if (on) m_Link = viewer::RgbLink::From(Offsets());
  });

  grid->addWidget(new QLabel(QStringLiteral("RGB Gain"), this), row++, 0, 1, 4);
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(names[i]), this), row, 0);
    auto* edit = new CNumericEdit(this);
    tv::ui::SetDlgCtrlID(edit, kColours[i].gain);
    m_Colours[i].gain = edit;
    grid->addWidget(edit, row++, 2);
  }
  auto* unity = new QPushButton(QStringLiteral("Unity"), this);
  unity->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(unity, IDC_UNITY_GAIN);
  grid->addWidget(unity, row++, 2);
  connect(unity, &QPushButton::clicked, this, [this] {
    for (int i = 0; i < 3; ++i) SetGain(i, 1.0);
    NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
  });

  grid->addWidget(new QLabel(QStringLiteral("White balance"), this), row++, 0, 1, 4);
  auto* analyze = new QPushButton(QStringLiteral("Analyze"), this);
  analyze->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(analyze, IDC_ANALYZE);
  auto* apply = new QPushButton(QStringLiteral("Apply"), this);
  apply->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(apply, IDC_APPLY);
  grid->addWidget(analyze, row, 1);
  grid->addWidget(apply, row++, 2);
  connect(analyze, &QPushButton::clicked, this, [this] { NotifyOwner(RGBCONTROL_NOTIFY_ANALYZE); });
  connect(apply, &QPushButton::clicked, this, [this] { OnApply(); });
  m_pMeanRGB = new QLabel(QStringLiteral("Mean RGB = {0,0,0}"), this);
  tv::ui::SetDlgCtrlID(m_pMeanRGB, IDC_MEAN_RGB);
  grid->addWidget(m_pMeanRGB, row++, 0, 1, 4);
  const char* gainNames[] = {"Red gain = ", "Green gain = ", "Blue gain = "};
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(gainNames[i]), this), row, 0);
    auto* value = new QLabel(QStringLiteral("0.000000"), this);
    tv::ui::SetDlgCtrlID(value, kColours[i].balanceGain);
    m_Colours[i].balanceGain = value;
    grid->addWidget(value, row++, 1);
  }

  ShowOffsets({});
  for (int i = 0; i < 3; ++i) SetGain(i, 1.0);
}

int CRGBControlDlg::GetOffset(int colour) const {
  if (!Exists()) return 0;
  // Empty text reads as 0 and "12.7" as 12; "300" becomes 127.
  const std::u16string text = m_Colours[colour].offset->text().toStdU16String();
  // Typed values beyond the range stop at its ends rather than wrapping in a byte.
  return viewer::ClampOffset(_wtoi64(text.c_str()));
}

void CRGBControlDlg::SetOffset(int colour, int value) {
  if (!Exists()) return;
  // The text is first written unclamped and then read back by Offsets: 300 becomes 127 in the edit
  // as well as on the slider.
  m_Colours[colour].offset->setText(QString::number(value));
  ShowOffsets(Offsets());
}

double CRGBControlDlg::GetGain(int colour) const {
  if (!Exists()) return 0;
  return _wtof(m_Colours[colour].gain->text().toStdU16String().c_str());
}

void CRGBControlDlg::SetGain(int colour, double value) {
  if (Exists()) m_Colours[colour].gain->setText(Fixed(value, 7));
}

viewer::RgbOffsets CRGBControlDlg::Offsets() const {
  return {GetRedOffset(), GetGreenOffset(), GetBlueOffset()};
}

void CRGBControlDlg::ShowOffsets(const viewer::RgbOffsets& o) {
  const int values[] = {o.red, o.green, o.blue};
  // Has to be set before the first setValue: valueChanged arrives inside that call, while the
  // other colours may still show old offsets.
  m_bMoving = true;
  for (int i = 0; i < 3; ++i) {
    const ColourControls& c = m_Colours[i];
    const QString text = QString::number(values[i]);
    // setText would move the cursor and clear the selection, so an unchanged text is left alone.
    if (c.offset->text() != text) c.offset->setText(text);
    c.slider->setValue(values[i]);
  }
  m_bMoving = false;
}

void CRGBControlDlg::OnPosition(RgbChannel c, int position) {
  // Moving the controls to the offsets reports their own changes: not a user's move.
  if (m_bMoving) return;
  // The edits still hold the offsets from before the move, so the new position replaces this
  // colour's before the link looks at them.
  viewer::RgbOffsets o = Offsets();
  o[c] = position;
  if (m_bLink) m_Link.Follow(c, &o);
  // Clamped after Follow, so that a linked colour cannot leave the range either.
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
  // These calls replace whatever the gain edits held with the gains kept from the last analysis,
  // 1.0 each by default.
  SetRedGain(m_dWBRed);
  SetGreenGain(m_dWBGreen);
  SetBlueGain(m_dWBBlue);
  NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
}

BOOL CRGBControlDlg::OnCommand(WPARAM wParam, LPARAM) {
  // Edits report a loss of focus whether or not the text changed, so the owner may get the same
  // values again.
  const int id = LOWORD(wParam);
  for (const ColourIds& c : kColours)
    if (id == c.edit) {
      OnOffsetEdited(c.channel);
      return TRUE;
    }
  for (const ColourIds& c : kColours)
    if (id == c.gain) {
      NotifyOwner(RGBCONTROL_NOTIFY_APPLY);
      return TRUE;
    }
  return FALSE;
}

LRESULT CRGBControlDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    // Only hdr may be read before the code is known: other notifications carry other structures
    // that begin with it.
    const auto* nm = reinterpret_cast<const NMUPDOWN*>(lParam);
    if (nm->hdr.code != UDN_DELTAPOS) return 0;
    // A nonzero result tells the up-down control not to move its number itself. At 127 a step of
    // +1 gives 128, clamped back to 127; the sum is made in 64 bits so a large delta cannot
    // overflow.
    for (const ColourIds& c : kColours)
      if (int(wParam) == c.spin)
        OnPosition(c.channel, viewer::ClampOffset(int64_t(nm->iPos) + nm->iDelta));
    // The offsets are written here, linked ones too.
    return 1;
  }
  return CFloatingDlg::WindowProc(message, wParam, lParam);
}

void CRGBControlDlg::SetWhiteBalance(const viewer::WhiteBalance& wb) {
  // Kept even without a window, so that a later Apply can use them.
  m_dWBRed = wb.gainRed;
  m_dWBGreen = wb.gainGreen;
  m_dWBBlue = wb.gainBlue;
  if (!Exists()) return;
  WCHAR text[128];
  // The loaded format has to take three ints; the means lose their fraction here.
  swprintf_s(text, 128, tv::ui::LoadStringText(IDS_MEAN_RGB).c_str(), int(wb.meanRed),
             int(wb.meanGreen), int(wb.meanBlue));
  m_pMeanRGB->setText(QString::fromStdU16String(text));
  const double gains[] = {m_dWBRed, m_dWBGreen, m_dWBBlue};
  for (int i = 0; i < 3; ++i) m_Colours[i].balanceGain->setText(Fixed(gains[i], 6));
}
