#include "CaptureSettingsDlg.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QVBoxLayout>

#include "AVIOptsDlg.h"
#include "CaptureOptionsDlg.h"
#include "ViewerProfile.h"
#include "core/CaptureProfile.h"
#include "resource.h"
#include "ui/controls.h"
#include "ui/strings.h"
#include "win32/shell.h"
#include "win32/winerror.h"

namespace {

constexpr int kImageTypeRadios[] = {1000, 1001, 1002, 1003};
constexpr int kSaveTypeRadios[] = {1006, 1007, 1008};
constexpr int kNormalize = 1004;
constexpr int kQualityBar = 1005;
constexpr int kStartCapture = 1012;
constexpr int kProgressBar = 1169;
constexpr int kProgressText = 1170;
// Option button of a save type: save type + 3.
constexpr int kOptionButtonOffset = 3;

std::u16string DesktopFolder() {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, path)))
    return {};
  return path;
}

}  // namespace

CCaptureSettingsDlg::CCaptureSettingsDlg() : CFloatingDlg(0, 0) {
  viewer::DefaultCaptureRecords(DesktopFolder(), &m_SingleOptions, &m_SeriesOptions, &m_AVIOptions);
}

CCaptureSettingsDlg::~CCaptureSettingsDlg() = default;

viewer::tagCaptureOptions* CCaptureSettingsDlg::RecordOf(int saveType) {
  switch (saveType) {
    case viewer::SAVE_TYPE_SERIES:
      return &m_SeriesOptions;
    case viewer::SAVE_TYPE_AVI:
      return &m_AVIOptions;
    default:
      return &m_SingleOptions;
  }
}

void CCaptureSettingsDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Capture settings"));
  auto* layout = new QVBoxLayout(this);

  auto* format = new QGroupBox(QStringLiteral("Image format"), this);
  auto* formatGrid = new QGridLayout(format);
  const char* formatNames[] = {"BMP", "JPEG", "TIFF", "RAW"};
  for (int i = 0; i < 4; ++i)
    formatGrid->addWidget(tv::ui::CreateRadioButton(this, kImageTypeRadios[i],
                                                    QString::fromLatin1(formatNames[i]), format),
                          0, i);
  formatGrid->addWidget(
      tv::ui::CreateCheckBox(this, kNormalize, QStringLiteral("Normalize"), format), 1, 0, 1, 4);
  auto* quality = new QHBoxLayout;
  quality->addWidget(new QLabel(QStringLiteral("Best"), format));
  QSlider* bar = tv::ui::CreateTrackBar(this, kQualityBar, format);
  bar->setRange(0, viewer::kMaxJPGQuality);
  quality->addWidget(bar);
  quality->addWidget(new QLabel(QStringLiteral("Small"), format));
  formatGrid->addLayout(quality, 2, 0, 1, 4);
  layout->addWidget(format);

  auto* options = new QGroupBox(QStringLiteral("Capture options"), this);
  auto* optionsGrid = new QGridLayout(options);
  const char* buttonNames[] = {"Single Frames...", "Series of frames...", "AVI Video..."};
  for (int i = 0; i < 3; ++i) {
    optionsGrid->addWidget(tv::ui::CreateRadioButton(this, kSaveTypeRadios[i], QString(), options),
                           i, 0);
    optionsGrid->addWidget(tv::ui::CreatePushButton(this, kSaveTypeRadios[i] + kOptionButtonOffset,
                                                    QString::fromLatin1(buttonNames[i]), options),
                           i, 1);
  }
  layout->addWidget(options);

  QAbstractButton* start =
      tv::ui::CreatePushButton(this, kStartCapture, tv::ui::LoadQString(IDS_START_CAPTURE));
  start->setCheckable(true);
  layout->addWidget(start);
  auto* progress = new QProgressBar(this);
  tv::ui::SetDlgCtrlID(progress, kProgressBar);
  progress->setRange(0, 100);
  progress->setValue(0);
  layout->addWidget(progress);
  layout->addWidget(tv::ui::CreateStatic(this, kProgressText,
                                         QStringLiteral("Saving to disk. Please wait..."), this));
  for (int id : {kProgressBar, kProgressText}) {
    tv::ui::ShowDlgItem(this, id, FALSE);
    tv::ui::EnableDlgItem(this, id, FALSE);
  }
  // The saving progress and "Start Capture" take turns: their room stays laid out, so
  // the window keeps its size whichever of them shows.
  for (int id : {kStartCapture, kProgressBar, kProgressText}) {
    QWidget* w = tv::ui::GetDlgItem(this, id);
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
  }

  ReadSettings();
  bar->setValue(m_nJPGQuality);
  tv::ui::CheckDlgButton(this, m_nImageType, BST_CHECKED);
  tv::ui::CheckDlgButton(this, m_nSaveType, BST_CHECKED);
  SetImageType(m_nImageType);
  ApplySaveTypeRules();
  tv::ui::CheckDlgButton(this, kNormalize, m_bNormalize ? BST_CHECKED : BST_UNCHECKED);
}

void CCaptureSettingsDlg::ReadSettings() {
  viewer::CaptureFormat format;
  viewer::ReadCaptureProfile(viewer::Profile().Root(), &format, &m_SingleOptions, &m_SeriesOptions,
                             &m_AVIOptions);
  m_nImageType = format.imageType;
  m_nSaveType = format.saveType;
  m_nJPGQuality = format.jpgQuality;
  // Read, but every start begins without normalising.
  m_bNormalize = FALSE;
  m_bSettingsRead = true;
}

void CCaptureSettingsDlg::SaveSettings() {
  if (!m_bSettingsRead) return;
  viewer::CaptureFormat format;
  format.imageType = m_nImageType;
  format.jpgQuality = m_nJPGQuality;
  format.saveType = m_nSaveType;
  format.normalize = m_bNormalize;
  viewer::WriteCaptureProfile(viewer::Profile().Root(), format, *m_pOptions);
}

void CCaptureSettingsDlg::ApplyImageFormatRules() {
  tv::ui::EnableDlgItem(this, kQualityBar, m_nImageType == viewer::IMAGE_TYPE_JPEG);
  tv::ui::EnableDlgItem(
      this, kNormalize,
      m_nImageType == viewer::IMAGE_TYPE_TIFF || m_nImageType == viewer::IMAGE_TYPE_RAW);
}

void CCaptureSettingsDlg::ApplySaveTypeRules() {
  for (int radio : kSaveTypeRadios)
    tv::ui::EnableDlgItem(this, radio + kOptionButtonOffset, radio == m_nSaveType);
  // Only ever written with a new value while no capture runs: the pipeline's
  // threads read it without a lock.
  if (tagCaptureOptions* record = RecordOf(m_nSaveType); m_pOptions != record) m_pOptions = record;
}

void CCaptureSettingsDlg::SetImageType(int imageType) {
  m_nImageType = imageType;
  m_SingleOptions.ImageType = imageType;
  m_SeriesOptions.ImageType = imageType;
  ApplyImageFormatRules();
}

void CCaptureSettingsDlg::UpdateControlStates() {
  const bool capturing = m_bCapturing.load();
  for (QWidget* w : findChildren<QWidget*>()) {
    const int id = tv::ui::GetDlgCtrlID(w);
    if (id != 0 && id != kStartCapture) w->setEnabled(!capturing);
  }
  // The progress form is not the capture form: its bar and text stay as they are.
  for (int id : {kProgressBar, kProgressText})
    tv::ui::EnableDlgItem(this, id, !tv::ui::GetDlgItem(this, id)->isHidden() && !capturing);
  tv::ui::SetDlgItemTextW(this, kStartCapture,
                          tv::ui::LoadStringText(capturing ? IDS_STOP_CAPTURE : IDS_START_CAPTURE));
  if (!capturing) {
    ApplyImageFormatRules();
    ApplySaveTypeRules();
  }
}

void CCaptureSettingsDlg::SetCapturing(BOOL capturing) {
  m_bCapturing = capturing != FALSE;
  if (!Exists()) return;
  tv::ui::CheckDlgButton(this, kStartCapture, capturing ? BST_CHECKED : BST_UNCHECKED);
  UpdateControlStates();
}

void CCaptureSettingsDlg::EnableSettings(BOOL enable) {
  if (!Exists()) return;
  for (QWidget* w : findChildren<QWidget*>()) {
    const int id = tv::ui::GetDlgCtrlID(w);
    if (id == 0) continue;
    const bool progress = id == kProgressBar || id == kProgressText;
    w->setEnabled(progress ? !enable : enable != FALSE);
  }
  tv::ui::ShowDlgItem(this, kProgressBar, !enable);
  tv::ui::ShowDlgItem(this, kProgressText, !enable);
  tv::ui::ShowDlgItem(this, kStartCapture, enable);
  if (enable) {
    ApplyImageFormatRules();
    ApplySaveTypeRules();
  }
}

std::unique_ptr<CCaptureOptions> CCaptureSettingsDlg::CreateOptionsDialog(int templateId,
                                                                          QWidget* parent) {
  switch (templateId) {
    case viewer::IDD_SINGLE_FRAME_OPTS:
      return std::make_unique<CSingleFrameOpts>(parent);
    case viewer::IDD_MULTIPLE_FRAME_OPTS:
      return std::make_unique<CMultipleFrameOpts>(parent);
    case viewer::IDD_AVI_OPTS:
      return std::make_unique<CAVIOpts>(parent);
    default:
      return nullptr;
  }
}

void CCaptureSettingsDlg::OnOptions(int templateId) {
  QWidget* parent = parentWidget() ? parentWidget() : this;
  std::unique_ptr<CCaptureOptions> dialog = CreateOptionsDialog(templateId, parent);
  if (!dialog) return;
  dialog->m_pOptions = std::make_unique<tagCaptureOptions>(*m_pOptions);
  if (dialog->exec() != QDialog::Accepted) return;
  *m_pOptions = *dialog->m_pOptions;
  SaveSettings();
  NotifyOwner(CAPSETTINGS_NOTIFY_OPTIONS);
}

BOOL CCaptureSettingsDlg::OnCommand(WPARAM wParam, LPARAM) {
  const int id = LOWORD(wParam);
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (id) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
      SetImageType(id);
      return TRUE;
    case 1006:
    case 1007:
    case 1008:
      m_nSaveType = id;
      ApplySaveTypeRules();
      return TRUE;
    case kNormalize:
      m_bNormalize = tv::ui::IsDlgButtonChecked(this, kNormalize) == BST_CHECKED;
      return TRUE;
    case 1009:
      OnOptions(viewer::IDD_SINGLE_FRAME_OPTS);
      return TRUE;
    case 1010:
      OnOptions(viewer::IDD_MULTIPLE_FRAME_OPTS);
      return TRUE;
    case 1011:
      OnOptions(viewer::IDD_AVI_OPTS);
      return TRUE;
    case kStartCapture:
      m_bCapturing = tv::ui::IsDlgButtonChecked(this, kStartCapture) == BST_CHECKED;
      UpdateControlStates();
      NotifyOwner(CAPSETTINGS_NOTIFY_STARTSTOP);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CCaptureSettingsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_HSCROLL &&
      tv::ui::GetDlgCtrlID(tv::ui::WidgetOf(HWND(lParam))) == kQualityBar) {
    m_nJPGQuality = int(tv::ui::SendDlgItemMessageW(this, kQualityBar, TBM_GETPOS, 0, 0));
    return 0;
  }
  return CFloatingDlg::WindowProc(message, wParam, lParam);
}
