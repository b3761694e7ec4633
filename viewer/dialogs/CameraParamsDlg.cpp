/*
 * Builds the camera parameters window and converts between its controls and the camera data
 * structure. The preview holds the tap configuration of record; the combo box only shows which
 * predefined one it matches. Setters do not raise click signals, so they call the enabling rules
 * themselves: EnableRules follows the video type, PackedRule the depth, and SwapTapsRule the bits
 * per clock. Load, Save, Apply and grabbing are passed to the owner as notifications, while Learn
 * and the custom tap layout run modal dialogs whose results come back through the same setters.
 */
#include "CameraParamsDlg.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "../core/ViewerMath.h"
#include "../resource.h"
#include "AutoLearnDlg.h"
#include "CustomTapConfig.h"
#include "ui/controls.h"
#include "ui/strings.h"

namespace {

// The last of the 15 combo entries; entries 0 to 13 stand for the predefined configurations 1 to
// 14.
constexpr int kCustomChoice = 14;

}  // namespace

// Creates the controls row by row and stores pointers to those the rules and getters need. The
// rules run only at the end, since they reach the depth radios, the packed and swap boxes and the
// preview.
void CCameraParamsDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Camera parameters"));
  auto* grid = new QGridLayout(this);
  int row = 0;
  auto edit = [&](int id, const char* label) {
    auto* e = new QLineEdit(this);
    tv::ui::SetDlgCtrlID(e, id);
    grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
    grid->addWidget(e, row, 1, 1, 3);
    ++row;
    return e;
  };
  auto button = [&](int id, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // Keeps Qt from making the button the dialog's default, which Enter would press.
    b->setAutoDefault(false);
    tv::ui::SetDlgCtrlID(b, id);
    return b;
  };
  auto check = [&](int id, const char* text, QWidget* parent) {
    auto* c = new QCheckBox(QString::fromLatin1(text), parent);
    tv::ui::SetDlgCtrlID(c, id);
    return c;
  };
  // The identity edits are the main frame's: it reads and writes them by id.
  edit(IDC_MANUFACTURER, "Manufacturer");
  edit(IDC_MODEL, "Model");
  edit(IDC_DESCRIPTION, "Description");
  edit(IDC_ALIAS, "Alias");
  auto* load = button(IDC_LOAD, QStringLiteral("Load..."), this);
  auto* save = button(IDC_SAVE, QStringLiteral("Save..."), this);
  auto* learn = button(IDC_LEARN, QStringLiteral("Learn"), this);
  connect(learn, &QPushButton::clicked, this, [this] { OnLearn(); });
  grid->addWidget(load, row, 1);
  grid->addWidget(save, row, 2);
  grid->addWidget(learn, row, 3);
  ++row;

  struct GeometryEdit {
    int id, spinId;
    QLineEdit** edit;
  };
  // Pairs each edit with its arrows and with the member that is to point to it, so one loop can
  // make all six.
  const GeometryEdit geometry[2][3] = {
      {{IDC_WIDTH_PRE_VALID, IDC_WIDTH_PRE_VALID_SPIN, &m_pWidthPreValid},
       {IDC_WIDTH, IDC_WIDTH_SPIN, &m_pWidth},
       {IDC_WIDTH_POST_VALID, IDC_WIDTH_POST_VALID_SPIN, &m_pWidthPostValid}},
      {{IDC_HEIGHT_PRE_VALID, IDC_HEIGHT_PRE_VALID_SPIN, &m_pHeightPreValid},
       {IDC_HEIGHT, IDC_HEIGHT_SPIN, &m_pHeight},
       {IDC_HEIGHT_POST_VALID, IDC_HEIGHT_POST_VALID_SPIN, &m_pHeightPostValid}}};
  const char* geometryLabels[] = {"Width (pre, valid, post)", "Height (pre, valid, post)"};
  for (int line = 0; line < 2; ++line) {
    grid->addWidget(new QLabel(QString::fromLatin1(geometryLabels[line]), this), row, 0);
    for (int k = 0; k < 3; ++k) {
      const GeometryEdit& g = geometry[line][k];
      auto* e = new QLineEdit(this);
      tv::ui::SetDlgCtrlID(e, g.id);
      *g.edit = e;
      // The arrows step the number in the edit itself.
      QWidget* spin = tv::ui::CreateUpDown(this, g.spinId, e);
      tv::ui::SendDlgItemMessageW(this, g.spinId, UDM_SETRANGE32, 0, 10000);
      auto* cell = new QHBoxLayout;
      cell->addWidget(e);
      cell->addWidget(spin);
      // Column 0 holds the label, so the three parts land in columns 1 to 3.
      grid->addLayout(cell, row, 1 + k);
    }
    ++row;
  }

  m_pTaps = new QComboBox(this);
  tv::ui::SetDlgCtrlID(m_pTaps, IDC_TAP_RECONSTRUCTION);
  // The texts are consecutive string resources, in the order of the combo indexes that OnTapChoice
  // and SetTapConfig use.
  for (int i = 0; i < 15; ++i) m_pTaps->addItem(tv::ui::LoadQString(IDS_TAP_FIRST + i));
  // Lets the open list be as wide as the combo would like to be, even where the grid gives the box
  // less room.
  m_pTaps->view()->setMinimumWidth(m_pTaps->sizeHint().width());
  grid->addWidget(new QLabel(QStringLiteral("Tap reconstruction"), this), row, 0);
  grid->addWidget(m_pTaps, row, 1, 1, 2);
  m_pMoreLess = button(IDC_MORE_LESS, QStringLiteral("More >>>"), this);
  grid->addWidget(m_pMoreLess, row, 3);
  connect(m_pMoreLess, &QPushButton::clicked, this, [this] { OnMoreLess(); });
  // Qt emits activated for a user's choice but not for setCurrentIndex, so SetTapConfig can move
  // the combo without starting OnTapChoice again.
  connect(m_pTaps, &QComboBox::activated, this, [this](int choice) { OnTapChoice(choice); });
  ++row;

  m_pSwapTaps = check(IDC_SWAP_TAPS, "Swap taps", this);
  m_pIgnoreDVAL = check(IDC_IGNORE_DVAL, "Ignore DVAL", this);
  m_pInvertDVAL = check(IDC_INVERT_DVAL, "Invert DVAL", this);
  m_pInvertLVAL = check(IDC_INVERT_LVAL, "Invert LVAL", this);
  m_pInvertFVAL = check(IDC_INVERT_FVAL, "Invert FVAL", this);
  grid->addWidget(m_pSwapTaps, row, 0);
  grid->addWidget(m_pIgnoreDVAL, row, 1);
  grid->addWidget(m_pInvertDVAL, row, 2);
  ++row;
  grid->addWidget(m_pInvertLVAL, row, 1);
  grid->addWidget(m_pInvertFVAL, row, 2);
  ++row;

  // Makes one exclusive row of radios. A button's place in the array is the value the getters work
  // with, so the order of the texts carries meaning.
  auto radios = [&](const char* title, const int* ids, const char* const* texts, int n,
                    QAbstractButton** buttons) {
    auto* box = new QGroupBox(QString::fromLatin1(title), this);
    auto* layout = new QHBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < n; ++i) {
      auto* r = new QRadioButton(QString::fromLatin1(texts[i]), box);
      tv::ui::SetDlgCtrlID(r, ids[i]);
      buttons[i] = r;
      group->addButton(r);
      layout->addWidget(r);
    }
    grid->addWidget(box, row++, 0, 1, 4);
    return group;
  };
  const char* videoTexts[] = {"Monochrome", "Bayer", "RGB", "CMYG"};
  const int videoIds[] = {IDC_VIDEO_MONO, IDC_VIDEO_BAYER, IDC_VIDEO_RGB, IDC_VIDEO_CMYG};
  const char* monoTexts[] = {"8", "10", "12", "14", "16"};
  const int monoIds[] = {IDC_MONO_8, IDC_MONO_10, IDC_MONO_12, IDC_MONO_14, IDC_MONO_16};
  const char* rgbTexts[] = {"RGB24", "RGB30", "RGB36"};
  const int rgbIds[] = {IDC_RGB_24, IDC_RGB_30, IDC_RGB_36};
  const char* bayerTexts[] = {"G", "R", "B", "G"};
  const int bayerIds[] = {IDC_BAYER_G_FIRST, IDC_BAYER_R, IDC_BAYER_B, IDC_BAYER_G_LAST};
  auto* video = radios("Video Type", videoIds, videoTexts, 4, m_pVideoType);
  // The user cannot pick this type, but SetVideoType(3) can still check it.
  m_pVideoType[3]->setEnabled(false);  // CMYG
  connect(video, &QButtonGroup::buttonClicked, this, [this] { EnableRules(); });
  auto* mono = radios("Bit depth", monoIds, monoTexts, 5, m_pMonoDepth);
  connect(mono, &QButtonGroup::buttonClicked, this, [this] { PackedRule(); });
  radios("RGB", rgbIds, rgbTexts, 3, m_pRgbDepth);
  radios("Bayer start", bayerIds, bayerTexts, 4, m_pBayerStart);
  m_pPacked = check(IDC_PACKED, "Packed", this);
  grid->addWidget(m_pPacked, row++, 0);

  auto* apply = button(IDC_APPLY, QStringLiteral("Apply"), this);
  auto* grab = button(IDC_START_GRAB, tv::ui::LoadQString(IDS_START_GRAB), this);
  // The button toggles itself before clicked arrives, and OnStartGrab relies on that.
  grab->setCheckable(true);
  m_pStartGrab = grab;
  grid->addWidget(apply, row, 2);
  grid->addWidget(grab, row, 3);

  connect(load, &QPushButton::clicked, this, [this] { NotifyOwner(CAMPARAMS_NOTIFY_LOAD); });
  connect(save, &QPushButton::clicked, this, [this] { NotifyOwner(CAMPARAMS_NOTIFY_SAVE); });
  connect(apply, &QPushButton::clicked, this, [this] { NotifyOwner(CAMPARAMS_NOTIFY_APPLY); });
  connect(grab, &QPushButton::clicked, this, [this] { OnStartGrab(); });

  // Has to exist before EnableRules below, which reads the tap configuration from it by way of
  // SwapTapsRule.
  m_Preview = new CTapReconstrPreview(this);
  grid->addWidget(m_Preview, 0, 4, row + 1, 1);
  m_pTaps->setCurrentIndex(0);
  // The window opens narrow, without the preview.
  m_Preview->hide();
  EnableRules();
}

void CCameraParamsDlg::OnMoreLess() {
  if (!m_Preview) return;
  // isHidden tells whether the preview itself was hidden, whereas isVisible would also be false
  // while the whole window is not shown.
  const bool show = m_Preview->isHidden();
  m_Preview->setVisible(show);
  m_pMoreLess->setText(show ? QStringLiteral("Less <<<") : QStringLiteral("More >>>"));
  // Fits the window to its contents after the preview has come or gone.
  adjustSize();
}

// The owner measures first and fills two numbers, clocks per line and lines per frame. The dialog
// opens only after that succeeds, and its values are taken over only on OK.
void CCameraParamsDlg::OnLearn() {
  CAutoLearnDlg learn(this);
  UINT32 measured[2] = {0, 0};
  QWidget* owner = parentWidget() ? parentWidget() : this;
  // SendMessage returns after the owner has handled it, so a local array can take the results. Any
  // answer but 1 ends the action with nothing changed.
  if (tv::ui::SendMessageW(owner, WM_AUTO_LEARN, 0, LPARAM(measured)) != 1) return;
  learn.m_Learn.clocksPerLine = measured[0];
  learn.m_Learn.linesPerFrame = measured[1];
  GetTapConfig(&learn.m_Learn.taps);
  if (learn.exec() == QDialog::Accepted) {
    const viewer::LearnGeometry& g = learn.m_Learn;
    SetWidthPreValid(g.widthPre);
    SetWidth(g.width);
    SetWidthPostValid(g.widthPost);
    SetHeightPreValid(g.heightPre);
    SetHeight(g.height);
    SetHeightPostValid(g.heightPost);
    // Updates the preview, the combo and the swap rule together.
    SetTapConfig(&g.taps);
  }
  SwapTapsRule();
}

BOOL CCameraParamsDlg::Checked(const QAbstractButton* box) const {
  return Exists() && box->isChecked();
}

// setChecked emits no clicked, so setting a box from code does not run the click handlers.
void CCameraParamsDlg::Check(QAbstractButton* box, BOOL on) {
  if (Exists()) box->setChecked(on != 0);
}

// Answers -1 when no button is checked, which CheckIndex can bring about.
int CCameraParamsDlg::CheckedIndex(QAbstractButton* const* group, int count) {
  for (int i = 0; i < count; ++i)
    if (group[i]->isChecked()) return i;
  return -1;
}

// An index outside the group, such as the -1 the setters pass for an unknown value, clears every
// button.
void CCameraParamsDlg::CheckIndex(QAbstractButton* const* buttons, int count, int index) {
  // An exclusive group keeps one button checked: lift that while setting.
  QButtonGroup* group = buttons[0]->group();
  if (group) group->setExclusive(false);
  for (int i = 0; i < count; ++i) buttons[i]->setChecked(i == index);
  if (group) group->setExclusive(true);
}

UINT CCameraParamsDlg::GetMonoBitDepth() const {
  if (!Exists()) return 8;
  // The depths go up in twos from 8: the third button, index 2, is 12 bits.
  return UINT(8 + 2 * CheckedIndex(m_pMonoDepth, 5));
}

void CCameraParamsDlg::SetMonoBitDepth(UINT depth) {
  if (!Exists()) return;
  // Unsigned on purpose of the check below: a depth under 8 wraps to a huge index and clears the
  // group. 12 gives index 2, and an odd depth such as 9 falls to the one below, 8.
  const UINT index = (depth - 8) / 2;
  CheckIndex(m_pMonoDepth, 5, index < 5 ? int(index) : -1);
}

UINT CCameraParamsDlg::GetRgbBitDepth() const {
  if (!Exists()) return 24;
  return UINT(24 + 6 * CheckedIndex(m_pRgbDepth, 3));
}

void CCameraParamsDlg::SetRgbBitDepth(UINT depth) {
  if (!Exists()) return;
  // The depth covers all three colours: 30 / 3 = 10 bits each, and (10 - 8) / 2 = 1 picks RGB30.
  const UINT index = (depth / 3 - 8) / 2;
  CheckIndex(m_pRgbDepth, 3, index < 3 ? int(index) : -1);
}

int CCameraParamsDlg::GetVideoType() const {
  return Exists() ? CheckedIndex(m_pVideoType, 4) : 0;
}

void CCameraParamsDlg::SetVideoType(int type) {
  if (!Exists()) return;
  CheckIndex(m_pVideoType, 4, type >= 0 && type < 4 ? type : -1);
  // Needed here because checking a radio from code does not raise buttonClicked.
  EnableRules();
}

int CCameraParamsDlg::GetBayerStart() const {
  return Exists() ? CheckedIndex(m_pBayerStart, 4) : 0;
}

void CCameraParamsDlg::SetBayerStart(int start) {
  if (Exists()) CheckIndex(m_pBayerStart, 4, start >= 0 && start < 4 ? start : -1);
}

// The video type decides which depth group counts; 2 is RGB, and all other types use the mono
// depths.
UINT CCameraParamsDlg::GetBitDepth() const {
  if (!Exists()) return 0;
  return GetVideoType() == 2 ? GetRgbBitDepth() : GetMonoBitDepth();
}

// Keeps both depth groups in step, whichever the video type uses: 30 checks RGB30 and 10, while 12
// checks 12 and RGB36. A depth without a partner clears the other group, as 16 does, since 48 has
// no RGB button. The video type itself is not changed.
void CCameraParamsDlg::SetBitDepth(UINT depth) {
  if (!Exists()) return;
  if (depth > 16) {
    SetRgbBitDepth(depth);
    SetMonoBitDepth(depth / 3);
  } else {
    SetMonoBitDepth(depth);
    SetRgbBitDepth(3 * depth);
  }
  SwapTapsRule();
}

// The preview is the source, not the combo, so a custom layout is returned in full. Without the
// window the result is all zeros.
void CCameraParamsDlg::GetTapConfig(NUVGRB_TapConfig* taps) const {
  if (!taps) return;
  *taps = NUVGRB_TapConfig{};
  if (Exists()) m_Preview->GetTapConfig(taps);
}

void CCameraParamsDlg::SetTapConfig(const NUVGRB_TapConfig* taps) {
  if (!Exists() || !taps) return;
  // Must come before SwapTapsRule, which reads the configuration back from the preview.
  m_Preview->SetTapConfig(taps);
  const uint32_t k = NUVGRB_IsTapConfigPredefined(taps);
  // Predefined numbers start at 1 and combo entries at 0, so number 3 selects entry 2. Any number
  // outside 1 to 14 selects the custom entry.
  m_pTaps->setCurrentIndex(k >= 1 && k <= 14 ? int(k - 1) : kCustomChoice);
  SwapTapsRule();
}

// Gives a zeroed structure when the window does not exist. Video type and Bayer start are not
// stored in it as such; the type only decides which depth is read.
NUVGRB_CameraDataEx* CCameraParamsDlg::GetCameraData(NUVGRB_CameraDataEx* c) const {
  if (!c) return c;
  *c = {};
  if (!Exists()) return c;
  c->WidthPreValid = GetWidthPreValid();
  c->Width = GetWidth();
  c->WidthPostValid = GetWidthPostValid();
  c->HeightPreValid = GetHeightPreValid();
  c->Height = GetHeight();
  c->HeightPostValid = GetHeightPostValid();
  c->BitDepth = GetBitDepth();
  // Packing applies to depths such as 10, 12 or 30. The box can stay checked while it is disabled,
  // so the depth is tested here again.
  const bool unpackable = c->BitDepth == 8 || c->BitDepth == 14 || c->BitDepth == 16;
  c->Packed = unpackable || m_bPackedDisabled ? 0 : (GetPacked() ? 1 : 0);
  GetTapConfig(&c->TapConfig);
  c->SwapTaps = GetSwapTaps() ? 1 : 0;
  c->IgnoreDVAL = GetIgnoreDVAL() ? 1 : 0;
  c->InvertDVAL = GetInvertDVAL() ? 1 : 0;
  c->InvertLVAL = GetInvertLVAL() ? 1 : 0;
  c->InvertFVAL = GetInvertFVAL() ? 1 : 0;
  return c;
}

// The depth is set before the taps, so the swap rule at the end of SetTapConfig works with both
// new values. The video type is left alone, and GetBitDepth depends on it.
void CCameraParamsDlg::SetCameraData(const NUVGRB_CameraDataEx* c) {
  if (!Exists() || !c) return;
  SetWidthPreValid(c->WidthPreValid);
  SetWidth(c->Width);
  SetWidthPostValid(c->WidthPostValid);
  SetHeightPreValid(c->HeightPreValid);
  SetHeight(c->Height);
  SetHeightPostValid(c->HeightPostValid);
  SetBitDepth(c->BitDepth);
  SetPacked(c->Packed && !m_bPackedDisabled);
  SetTapConfig(&c->TapConfig);
  SetSwapTaps(c->SwapTaps != 0);
  SetIgnoreDVAL(c->IgnoreDVAL != 0);
  SetInvertDVAL(c->InvertDVAL != 0);
  SetInvertLVAL(c->InvertLVAL != 0);
  SetInvertFVAL(c->InvertFVAL != 0);
}

// Shows the state only: unlike OnStartGrab, it sends no notification, so the owner can call it to
// mirror its own state.
void CCameraParamsDlg::SetStartGrabChecked(BOOL checked) {
  if (!Exists()) return;
  Check(m_pStartGrab, checked);
  m_pStartGrab->setText(tv::ui::LoadQString(checked ? IDS_STOP_GRAB : IDS_START_GRAB));
}

BOOL CCameraParamsDlg::IsStartGrabEnabled() const {
  return Exists() && m_pStartGrab->isEnabled();
}

void CCameraParamsDlg::EnableStartGrab(BOOL enable) {
  if (Exists()) m_pStartGrab->setEnabled(enable != 0);
}

BOOL CCameraParamsDlg::IsSwapTapsDisabled() const {
  return Exists() && !m_pSwapTaps->isEnabled();
}

void CCameraParamsDlg::DisableSwapTaps(BOOL disable) {
  if (Exists()) m_pSwapTaps->setEnabled(!disable);
}

// Changes only what can be clicked; the checked depths and Bayer start are kept for when their
// type returns. With no type checked, the mono depths are enabled.
void CCameraParamsDlg::EnableRules() {
  const int type = CheckedIndex(m_pVideoType, 4);
  for (QAbstractButton* b : m_pMonoDepth) b->setEnabled(type != 2);
  for (QAbstractButton* b : m_pRgbDepth) b->setEnabled(type == 2);
  for (QAbstractButton* b : m_pBayerStart) b->setEnabled(type == 1);
  PackedRule();
}

void CCameraParamsDlg::PackedRule() {
  QAbstractButton* packed = m_pPacked;
  // m_bPackedDisabled overrides every depth and video type.
  if (m_bPackedDisabled) {
    packed->setEnabled(false);
    return;
  }
  // Type 2 is RGB, where packing is offered at each depth.
  if (CheckedIndex(m_pVideoType, 4) == 2) {
    packed->setEnabled(true);
  } else {
    const int depth = CheckedIndex(m_pMonoDepth, 5);  // 8, 14 and 16 bits cannot be packed
    packed->setEnabled(!(depth == 0 || depth == 3 || depth == 4));
  }
  SwapTapsRule();
}

void CCameraParamsDlg::SwapTapsRule() {
  // One Camera Link base clock carries 24 bits.
  NUVGRB_TapConfig taps{};
  GetTapConfig(&taps);
  // Exactly 24 bits still leaves the box usable. Only its enabled state changes, not its check
  // mark.
  DisableSwapTaps(viewer::BitsPerClock(taps, GetBitDepth()) > 24);
}

// Starts from the current configuration, so the custom dialog opens with it and Cancel leaves it
// as it was. Entry 0 fetches predefined configuration 1.
void CCameraParamsDlg::OnTapChoice(int choice) {
  NUVGRB_TapConfig taps{};
  GetTapConfig(&taps);
  if (choice == kCustomChoice) {
    CCustomTapConfig custom(this);
    custom.m_tapConfig = taps;
    if (custom.exec() == QDialog::Accepted) taps = custom.m_tapConfig;
  } else if (choice >= 0) {
    NUVGRB_GetPredefinedTapConfig(uint32_t(choice + 1), &taps);
  }
  // Runs after Cancel too: the combo already stands on the custom entry then and has to return to
  // the one that matches the configuration.
  SetTapConfig(&taps);
}

void CCameraParamsDlg::OnStartGrab() {
  const BOOL checked = Checked(m_pStartGrab);
  m_pStartGrab->setText(tv::ui::LoadQString(checked ? IDS_STOP_GRAB : IDS_START_GRAB));
  NotifyOwner(CAMPARAMS_NOTIFY_STARTGRAB);
}
