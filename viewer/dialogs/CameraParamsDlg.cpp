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

const int kVideoType[] = {1039, 1040, 1042, 1041};  // tab order: Mono, Bayer, RGB, CMYG
const int kMonoDepth[] = {1043, 1044, 1045, 1046, 1047};
const int kRgbDepth[] = {1048, 1049, 1050};
const int kBayerStart[] = {1051, 1052, 1053, 1054};
constexpr int kCustomChoice = 14;

}  // namespace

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
    b->setAutoDefault(false);
    tv::ui::SetDlgCtrlID(b, id);
    return b;
  };
  auto check = [&](int id, const char* text, QWidget* parent) {
    auto* c = new QCheckBox(QString::fromLatin1(text), parent);
    tv::ui::SetDlgCtrlID(c, id);
    return c;
  };
  edit(1013, "Manufacturer");
  edit(1014, "Model");
  edit(1015, "Description");
  edit(1031, "Alias");
  auto* load = button(1016, QStringLiteral("Load..."), this);
  auto* save = button(1017, QStringLiteral("Save..."), this);
  auto* learn = button(1030, QStringLiteral("Learn"), this);
  connect(learn, &QPushButton::clicked, this, [this] { OnLearn(); });
  grid->addWidget(load, row, 1);
  grid->addWidget(save, row, 2);
  grid->addWidget(learn, row, 3);
  ++row;

  const char* geometry[] = {"Width (pre, valid, post)", "Height (pre, valid, post)"};
  for (int line = 0; line < 2; ++line) {
    grid->addWidget(new QLabel(QString::fromLatin1(geometry[line]), this), row, 0);
    for (int k = 0; k < 3; ++k) {
      const int id = 1018 + line * 6 + k * 2;
      auto* e = new QLineEdit(this);
      tv::ui::SetDlgCtrlID(e, id);
      // The arrows step the number in the edit itself.
      QWidget* spin = tv::ui::CreateUpDown(this, id + 1, e);
      tv::ui::SendDlgItemMessageW(this, id + 1, UDM_SETRANGE32, 0, 10000);
      auto* cell = new QHBoxLayout;
      cell->addWidget(e);
      cell->addWidget(spin);
      grid->addLayout(cell, row, 1 + k);
    }
    ++row;
  }

  auto* taps = new QComboBox(this);
  tv::ui::SetDlgCtrlID(taps, 1034);
  for (int i = 0; i < 15; ++i) taps->addItem(tv::ui::LoadQString(IDS_TAP_FIRST + i));
  taps->view()->setMinimumWidth(taps->sizeHint().width());
  grid->addWidget(new QLabel(QStringLiteral("Tap reconstruction"), this), row, 0);
  grid->addWidget(taps, row, 1, 1, 2);
  auto* more = button(1033, QStringLiteral("More >>>"), this);
  grid->addWidget(more, row, 3);
  connect(more, &QPushButton::clicked, this, [this] { OnMoreLess(); });
  connect(taps, &QComboBox::activated, this, [this](int choice) { OnTapChoice(choice); });
  ++row;

  grid->addWidget(check(1168, "Swap taps", this), row, 0);
  grid->addWidget(check(1035, "Ignore DVAL", this), row, 1);
  grid->addWidget(check(1036, "Invert DVAL", this), row, 2);
  ++row;
  grid->addWidget(check(1037, "Invert LVAL", this), row, 1);
  grid->addWidget(check(1038, "Invert FVAL", this), row, 2);
  ++row;

  auto radios = [&](const char* title, const int* ids, const char* const* texts, int n) {
    auto* box = new QGroupBox(QString::fromLatin1(title), this);
    auto* layout = new QHBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < n; ++i) {
      auto* r = new QRadioButton(QString::fromLatin1(texts[i]), box);
      tv::ui::SetDlgCtrlID(r, ids[i]);
      group->addButton(r);
      layout->addWidget(r);
    }
    grid->addWidget(box, row++, 0, 1, 4);
    return group;
  };
  const char* videoTexts[] = {"Monochrome", "Bayer", "RGB", "CMYG"};
  const char* monoTexts[] = {"8", "10", "12", "14", "16"};
  const char* rgbTexts[] = {"RGB24", "RGB30", "RGB36"};
  const char* bayerTexts[] = {"G", "R", "B", "G"};
  auto* video = radios("Video Type", kVideoType, videoTexts, 4);
  tv::ui::GetDlgItem(this, 1041)->setEnabled(false);
  connect(video, &QButtonGroup::buttonClicked, this, [this] { EnableRules(); });
  auto* mono = radios("Bit depth", kMonoDepth, monoTexts, 5);
  connect(mono, &QButtonGroup::buttonClicked, this, [this] { PackedRule(); });
  radios("RGB", kRgbDepth, rgbTexts, 3);
  radios("Bayer start", kBayerStart, bayerTexts, 4);
  grid->addWidget(check(1178, "Packed", this), row++, 0);

  auto* apply = button(1055, QStringLiteral("Apply"), this);
  auto* grab = button(1056, tv::ui::LoadQString(IDS_START_GRAB), this);
  grab->setCheckable(true);
  grid->addWidget(apply, row, 2);
  grid->addWidget(grab, row, 3);

  connect(load, &QPushButton::clicked, this, [this] { NotifyOwner(1); });
  connect(save, &QPushButton::clicked, this, [this] { NotifyOwner(2); });
  connect(apply, &QPushButton::clicked, this, [this] { NotifyOwner(0); });
  connect(grab, &QPushButton::clicked, this, [this] { OnStartGrab(); });

  m_Preview = new CTapReconstrPreview(this);
  grid->addWidget(m_Preview, 0, 4, row + 1, 1);
  taps->setCurrentIndex(0);
  // The window opens narrow, without the preview.
  m_Preview->hide();
  EnableRules();
}

void CCameraParamsDlg::OnMoreLess() {
  if (!m_Preview) return;
  const bool show = m_Preview->isHidden();
  m_Preview->setVisible(show);
  tv::ui::SetDlgItemTextW(this, 1033, show ? u"Less <<<" : u"More >>>");
  adjustSize();
}

void CCameraParamsDlg::OnLearn() {
  CAutoLearnDlg learn(this);
  UINT32 measured[2] = {0, 0};
  QWidget* owner = parentWidget() ? parentWidget() : this;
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
    SetTapConfig(&g.taps);
  }
  SwapTapsRule();
}

UINT CCameraParamsDlg::GetUint(int id) const {
  return GetItemUint(id);
}

void CCameraParamsDlg::SetUint(int id, UINT value) {
  SetItemUint(id, value);
}

BOOL CCameraParamsDlg::Checked(int id) const {
  return Exists() && tv::ui::IsDlgButtonChecked(this, id) == BST_CHECKED;
}

void CCameraParamsDlg::Check(int id, BOOL on) {
  if (Exists()) tv::ui::CheckDlgButton(this, id, on ? BST_CHECKED : BST_UNCHECKED);
}

int CCameraParamsDlg::CheckedIndex(const int* ids, int count) const {
  for (int i = 0; i < count; ++i)
    if (tv::ui::IsDlgButtonChecked(this, ids[i]) == BST_CHECKED) return i;
  return -1;
}

void CCameraParamsDlg::CheckIndex(const int* ids, int count, int index) {
  // An exclusive group keeps one button checked: lift that while setting.
  auto* first = tv::ui::DlgItem<QAbstractButton>(this, ids[0]);
  QButtonGroup* group = first ? first->group() : nullptr;
  if (group) group->setExclusive(false);
  for (int i = 0; i < count; ++i)
    tv::ui::CheckDlgButton(this, ids[i], i == index ? BST_CHECKED : BST_UNCHECKED);
  if (group) group->setExclusive(true);
}

UINT CCameraParamsDlg::GetMonoBitDepth() const {
  if (!Exists()) return 8;
  return UINT(8 + 2 * CheckedIndex(kMonoDepth, 5));
}

void CCameraParamsDlg::SetMonoBitDepth(UINT depth) {
  if (!Exists()) return;
  const UINT index = (depth - 8) / 2;
  CheckIndex(kMonoDepth, 5, index < 5 ? int(index) : -1);
}

UINT CCameraParamsDlg::GetRgbBitDepth() const {
  if (!Exists()) return 24;
  return UINT(24 + 6 * CheckedIndex(kRgbDepth, 3));
}

void CCameraParamsDlg::SetRgbBitDepth(UINT depth) {
  if (!Exists()) return;
  const UINT index = (depth / 3 - 8) / 2;
  CheckIndex(kRgbDepth, 3, index < 3 ? int(index) : -1);
}

int CCameraParamsDlg::GetVideoType() const {
  return Exists() ? CheckedIndex(kVideoType, 4) : 0;
}

void CCameraParamsDlg::SetVideoType(int type) {
  if (!Exists()) return;
  CheckIndex(kVideoType, 4, type >= 0 && type < 4 ? type : -1);
  EnableRules();
}

int CCameraParamsDlg::GetBayerStart() const {
  return Exists() ? CheckedIndex(kBayerStart, 4) : 0;
}

void CCameraParamsDlg::SetBayerStart(int start) {
  if (Exists()) CheckIndex(kBayerStart, 4, start >= 0 && start < 4 ? start : -1);
}

UINT CCameraParamsDlg::GetBitDepth() const {
  if (!Exists()) return 0;
  return GetVideoType() == 2 ? GetRgbBitDepth() : GetMonoBitDepth();
}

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

void CCameraParamsDlg::GetTapConfig(NUVGRB_TapConfig* taps) const {
  if (!taps) return;
  *taps = NUVGRB_TapConfig{};
  if (Exists()) m_Preview->GetTapConfig(taps);
}

void CCameraParamsDlg::SetTapConfig(const NUVGRB_TapConfig* taps) {
  if (!Exists() || !taps) return;
  m_Preview->SetTapConfig(taps);
  const uint32_t k = NUVGRB_IsTapConfigPredefined(taps);
  if (auto* list = tv::ui::DlgItem<QComboBox>(this, 1034))
    list->setCurrentIndex(k >= 1 && k <= 14 ? int(k - 1) : kCustomChoice);
  SwapTapsRule();
}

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

void CCameraParamsDlg::SetStartGrabChecked(BOOL checked) {
  if (!Exists()) return;
  Check(1056, checked);
  tv::ui::SetDlgItemTextW(this, 1056,
                          tv::ui::LoadStringText(checked ? IDS_STOP_GRAB : IDS_START_GRAB));
}

BOOL CCameraParamsDlg::IsStartGrabEnabled() const {
  QWidget* w = Exists() ? tv::ui::GetDlgItem(this, 1056) : nullptr;
  return w && w->isEnabled();
}

void CCameraParamsDlg::EnableStartGrab(BOOL enable) {
  if (QWidget* w = Exists() ? tv::ui::GetDlgItem(this, 1056) : nullptr) w->setEnabled(enable != 0);
}

BOOL CCameraParamsDlg::IsSwapTapsDisabled() const {
  QWidget* w = Exists() ? tv::ui::GetDlgItem(this, 1168) : nullptr;
  return w && !w->isEnabled();
}

void CCameraParamsDlg::DisableSwapTaps(BOOL disable) {
  if (QWidget* w = Exists() ? tv::ui::GetDlgItem(this, 1168) : nullptr) w->setEnabled(!disable);
}

void CCameraParamsDlg::EnableRules() {
  const int type = CheckedIndex(kVideoType, 4);
  for (int id : kMonoDepth) tv::ui::GetDlgItem(this, id)->setEnabled(type != 2);
  for (int id : kRgbDepth) tv::ui::GetDlgItem(this, id)->setEnabled(type == 2);
  for (int id : kBayerStart) tv::ui::GetDlgItem(this, id)->setEnabled(type == 1);
  PackedRule();
}

void CCameraParamsDlg::PackedRule() {
  QWidget* packed = tv::ui::GetDlgItem(this, 1178);
  if (m_bPackedDisabled) {
    packed->setEnabled(false);
    return;
  }
  if (CheckedIndex(kVideoType, 4) == 2) {
    packed->setEnabled(true);
  } else {
    const int depth = CheckedIndex(kMonoDepth, 5);  // 8, 14 and 16 bits cannot be packed
    packed->setEnabled(!(depth == 0 || depth == 3 || depth == 4));
  }
  SwapTapsRule();
}

void CCameraParamsDlg::SwapTapsRule() {
  // One Camera Link base clock carries 24 bits.
  NUVGRB_TapConfig taps{};
  GetTapConfig(&taps);
  DisableSwapTaps(viewer::BitsPerClock(taps, GetBitDepth()) > 24);
}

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
  SetTapConfig(&taps);
}

void CCameraParamsDlg::OnStartGrab() {
  const BOOL checked = Checked(1056);
  tv::ui::SetDlgItemTextW(this, 1056,
                          tv::ui::LoadStringText(checked ? IDS_STOP_GRAB : IDS_START_GRAB));
  NotifyOwner(CAMPARAMS_NOTIFY_STARTGRAB);
}
