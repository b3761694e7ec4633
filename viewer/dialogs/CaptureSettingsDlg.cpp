/*
 * Builds the capture settings window and keeps its values in step with the profile. A click
 * reaches OnCommand, which stores the new value and then calls an Apply... method to fix the
 * enabled controls and the active record. ReadSettings must run before SaveSettings has any
 * effect, and it works with or without the window. UpdateControlStates and EnableSettings switch
 * all controls in bulk, then run the same rules again to narrow the result. Option dialogs work on
 * a copy of the active record, which is written back and saved on OK.
 */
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

// The radios carry the values the records store.
constexpr int kImageTypes[] = {viewer::IMAGE_TYPE_BMP, viewer::IMAGE_TYPE_JPEG,
                               viewer::IMAGE_TYPE_TIFF, viewer::IMAGE_TYPE_RAW};
// The index in this table is also the row in the window and the index in m_pSaveTypes,
// m_pOptionButtons and kOptionButtons, so the order must change in all of them together.
constexpr int kSaveTypes[] = {viewer::SAVE_TYPE_SINGLE, viewer::SAVE_TYPE_SERIES,
                              viewer::SAVE_TYPE_AVI};
constexpr int kOptionButtons[] = {IDC_SINGLE_OPTIONS, IDC_SERIES_OPTIONS, IDC_AVI_OPTIONS};

// Asks for the current desktop directory and has it created when it is missing. On failure the
// result is an empty string, so the caller always gets a usable object but not always a folder.
std::u16string DesktopFolder() {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, path)))
    return {};
  return path;
}

}  // namespace

CCaptureSettingsDlg::CCaptureSettingsDlg() : CFloatingDlg(0, 0) {
  // Fills the three records in place, so the window has complete records even if the profile is
  // never read.
  viewer::DefaultCaptureRecords(DesktopFolder(), &m_SingleOptions, &m_SeriesOptions, &m_AVIOptions);
}

CCaptureSettingsDlg::~CCaptureSettingsDlg() = default;

// An unknown save type falls back to the single frame record. The result is therefore never null,
// and m_pOptions can be dereferenced whatever number the profile held.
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

// Makes the controls first and fills them afterwards, because ReadSettings and the rule methods
// act on the controls that exist at that moment.
void CCaptureSettingsDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Capture settings"));
  auto* layout = new QVBoxLayout(this);

  auto* format = new QGroupBox(QStringLiteral("Image format"), this);
  auto* formatGrid = new QGridLayout(format);
  const char* formatNames[] = {"BMP", "JPEG", "TIFF", "RAW"};
  for (int i = 0; i < 4; ++i) {
    // The radio's control id is the stored image type itself, which lets OnCommand pass the
    // clicked id straight to SetImageType.
    m_pImageTypes[i] = tv::ui::CreateRadioButton(this, kImageTypes[i],
                                                 QString::fromLatin1(formatNames[i]), format);
    formatGrid->addWidget(m_pImageTypes[i], 0, i);
  }
  m_pNormalize = tv::ui::CreateCheckBox(this, IDC_NORMALIZE, QStringLiteral("Normalize"), format);
  formatGrid->addWidget(m_pNormalize, 1, 0, 1, 4);
  auto* quality = new QHBoxLayout;
  quality->addWidget(new QLabel(QStringLiteral("Best"), format));
  m_pQuality = tv::ui::CreateTrackBar(this, IDC_JPEG_QUALITY, format);
  m_pQuality->setRange(0, viewer::kMaxJPGQuality);
  quality->addWidget(m_pQuality);
  quality->addWidget(new QLabel(QStringLiteral("Small"), format));
  formatGrid->addLayout(quality, 2, 0, 1, 4);
  layout->addWidget(format);

  auto* options = new QGroupBox(QStringLiteral("Capture options"), this);
  auto* optionsGrid = new QGridLayout(options);
  const char* buttonNames[] = {"Single Frames...", "Series of frames...", "AVI Video..."};
  for (int i = 0; i < 3; ++i) {
    // The radio has no caption of its own; the option button beside it in the same row names the
    // mode.
    m_pSaveTypes[i] = tv::ui::CreateRadioButton(this, kSaveTypes[i], QString(), options);
    optionsGrid->addWidget(m_pSaveTypes[i], i, 0);
    m_pOptionButtons[i] = tv::ui::CreatePushButton(this, kOptionButtons[i],
                                                   QString::fromLatin1(buttonNames[i]), options);
    optionsGrid->addWidget(m_pOptionButtons[i], i, 1);
  }
  layout->addWidget(options);

  m_pStartCapture =
      tv::ui::CreatePushButton(this, IDC_START_CAPTURE, tv::ui::LoadQString(IDS_START_CAPTURE));
  // The checked state stands for the wanted capture state: OnCommand reads it after a click and
  // SetCapturing writes it.
  m_pStartCapture->setCheckable(true);
  layout->addWidget(m_pStartCapture);
  m_pProgress = new QProgressBar(this);
  tv::ui::SetDlgCtrlID(m_pProgress, IDC_SAVING_PROGRESS);
  m_pProgress->setRange(0, 100);
  m_pProgress->setValue(0);
  layout->addWidget(m_pProgress);
  m_pProgressText = tv::ui::CreateStatic(this, IDC_SAVING_TEXT,
                                         QStringLiteral("Saving to disk. Please wait..."), this);
  layout->addWidget(m_pProgressText);
  for (QWidget* w : {static_cast<QWidget*>(m_pProgress), static_cast<QWidget*>(m_pProgressText)}) {
    w->setVisible(false);
    w->setEnabled(false);
  }
  // The saving progress and "Start Capture" take turns: their room stays laid out, so
  // the window keeps its size whichever of them shows.
  for (QWidget* w : {static_cast<QWidget*>(m_pStartCapture), static_cast<QWidget*>(m_pProgress),
                     static_cast<QWidget*>(m_pProgressText)}) {
    // sizePolicy() returns a copy, so the changed policy has to be set back on the widget.
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
  }

  // Returns at once if the settings were read before the window existed. The lines below therefore
  // apply the types again, now that there are controls to show them.
  ReadSettings();
  m_pQuality->setValue(m_nJPGQuality);
  // The stored types are the radios' ids.
  tv::ui::CheckDlgButton(this, m_nImageType, BST_CHECKED);
  tv::ui::CheckDlgButton(this, m_nSaveType, BST_CHECKED);
  SetImageType(m_nImageType);
  ApplySaveTypeRules();
  m_pNormalize->setChecked(m_bNormalize != FALSE);
}

void CCaptureSettingsDlg::ReadSettings() {
  if (m_bSettingsRead) return;
  viewer::CaptureFormat format;
  viewer::ReadCaptureProfile(viewer::Profile().Root(), &format, &m_SingleOptions, &m_SeriesOptions,
                             &m_AVIOptions);
  m_nImageType = format.imageType;
  m_nSaveType = format.saveType;
  m_nJPGQuality = format.jpgQuality;
  // Read, but every start begins without normalising.
  m_bNormalize = FALSE;
  m_bSettingsRead = true;
  // The records and the active one follow the stored types without any control.
  SetImageType(m_nImageType);
  // Points m_pOptions at the record of the stored mode, so a capture can use it before the window
  // is ever created.
  ApplySaveTypeRules();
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

// The track bar is made after the "Normalize" box, so one null check covers both. With JPEG only
// the track bar is enabled, with TIFF or RAW only "Normalize", with BMP neither.
void CCaptureSettingsDlg::ApplyImageFormatRules() {
  if (!m_pQuality) return;
  m_pQuality->setEnabled(m_nImageType == viewer::IMAGE_TYPE_JPEG);
  m_pNormalize->setEnabled(m_nImageType == viewer::IMAGE_TYPE_TIFF ||
                           m_nImageType == viewer::IMAGE_TYPE_RAW);
}

// Runs without a window too: the buttons are then null and only the record pointer is moved. With
// the series type stored, index 1 matches, so the second button alone is enabled and m_pOptions
// becomes &m_SeriesOptions.
void CCaptureSettingsDlg::ApplySaveTypeRules() {
  for (int i = 0; i < 3; ++i)
    if (m_pOptionButtons[i]) m_pOptionButtons[i]->setEnabled(kSaveTypes[i] == m_nSaveType);
  // Only ever written with a new value while no capture runs: the pipeline's
  // threads read it without a lock.
  if (tagCaptureOptions* record = RecordOf(m_nSaveType); m_pOptions != record) m_pOptions = record;
}

// Copies the type into the single and series records, since each carries its own ImageType field;
// the AVI record is not touched.
void CCaptureSettingsDlg::SetImageType(int imageType) {
  m_nImageType = imageType;
  m_SingleOptions.ImageType = imageType;
  m_SeriesOptions.ImageType = imageType;
  ApplyImageFormatRules();
}

// Takes every control with an id through one pass and then corrects the exceptions. "Start
// Capture" is left out because it must stay clickable to stop a running capture.
void CCaptureSettingsDlg::UpdateControlStates() {
  const bool capturing = m_bCapturing.load();
  for (QWidget* w : findChildren<QWidget*>()) {
    const int id = tv::ui::GetDlgCtrlID(w);
    // Widgets with id 0, such as plain labels and layout helpers, are passed over.
    if (id != 0 && w != m_pStartCapture) w->setEnabled(!capturing);
  }
  // The progress form is not the capture form: its bar and text stay as they are.
  for (QWidget* w : {static_cast<QWidget*>(m_pProgress), static_cast<QWidget*>(m_pProgressText)})
    w->setEnabled(!w->isHidden() && !capturing);
  m_pStartCapture->setText(tv::ui::LoadQString(capturing ? IDS_STOP_CAPTURE : IDS_START_CAPTURE));
  // The pass above enabled all three option buttons and both format controls, so the rules must
  // cut them back. While capturing they are skipped, as they would enable controls again and could
  // move m_pOptions under the pipeline.
  if (!capturing) {
    ApplyImageFormatRules();
    ApplySaveTypeRules();
  }
}

void CCaptureSettingsDlg::SetCapturing(BOOL capturing) {
  // The flag is set even without a window, so IsCapturing is right in either case.
  m_bCapturing = capturing != FALSE;
  if (!Exists()) return;
  // setChecked does not emit clicked(), so the change is not taken for a user's click.
  m_pStartCapture->setChecked(capturing != FALSE);
  UpdateControlStates();
}

// The two forms are opposites: for FALSE the bar and its text are enabled and shown while all
// other controls with an id are disabled, and for TRUE the reverse.
void CCaptureSettingsDlg::EnableSettings(BOOL enable) {
  if (!Exists()) return;
  for (QWidget* w : findChildren<QWidget*>()) {
    const int id = tv::ui::GetDlgCtrlID(w);
    if (id == 0) continue;
    const bool progress = w == m_pProgress || w == m_pProgressText;
    w->setEnabled(progress ? !enable : enable != FALSE);
  }
  m_pProgress->setVisible(!enable);
  m_pProgressText->setVisible(!enable);
  m_pStartCapture->setVisible(enable != FALSE);
  if (enable) {
    // The loop enabled every normal control, so the format and mode rules have to follow it.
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

// Edits the active record, whichever template is asked for. The two belong together because only
// the option button of the active save type is enabled.
void CCaptureSettingsDlg::OnOptions(int templateId) {
  QWidget* parent = parentWidget() ? parentWidget() : this;
  std::unique_ptr<CCaptureOptions> dialog = CreateOptionsDialog(templateId, parent);
  if (!dialog) return;
  // The dialog gets its own copy, so leaving it with Cancel keeps the record as it was.
  dialog->m_pOptions = std::make_unique<tagCaptureOptions>(*m_pOptions);
  if (dialog->exec() != QDialog::Accepted) return;
  *m_pOptions = *dialog->m_pOptions;
  // The record is stored before the owner is told, so the owner finds the profile already up to
  // date.
  SaveSettings();
  NotifyOwner(CAPSETTINGS_NOTIFY_OPTIONS);
}

// Dispatches clicks only; other notification codes return FALSE. Choosing a format, a mode or
// "Normalize" changes the members without writing the profile here.
BOOL CCaptureSettingsDlg::OnCommand(WPARAM wParam, LPARAM) {
  const int id = LOWORD(wParam);
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (id) {
    case viewer::IMAGE_TYPE_BMP:
    case viewer::IMAGE_TYPE_JPEG:
    case viewer::IMAGE_TYPE_TIFF:
    case viewer::IMAGE_TYPE_RAW:
      SetImageType(id);
      return TRUE;
    case viewer::SAVE_TYPE_SINGLE:
    case viewer::SAVE_TYPE_SERIES:
    case viewer::SAVE_TYPE_AVI:
      m_nSaveType = id;
      ApplySaveTypeRules();
      return TRUE;
    case IDC_NORMALIZE:
      m_bNormalize = m_pNormalize->isChecked();
      return TRUE;
    case IDC_SINGLE_OPTIONS:
      OnOptions(viewer::IDD_SINGLE_FRAME_OPTS);
      return TRUE;
    case IDC_SERIES_OPTIONS:
      OnOptions(viewer::IDD_MULTIPLE_FRAME_OPTS);
      return TRUE;
    case IDC_AVI_OPTIONS:
      OnOptions(viewer::IDD_AVI_OPTS);
      return TRUE;
    case IDC_START_CAPTURE:
      // The button has already toggled when the click arrives, so its state is the new wanted one.
      // The controls are locked before the owner is notified, so the settings can no longer change
      // when the capture starts.
      m_bCapturing = m_pStartCapture->isChecked();
      UpdateControlStates();
      NotifyOwner(CAPSETTINGS_NOTIFY_STARTSTOP);
      return TRUE;
    default:
      return FALSE;
  }
}

// The track bar reports its moves as WM_HSCROLL with its handle in lParam. Scroll messages from
// any other source go on to the base class.
LRESULT CCaptureSettingsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_HSCROLL && m_pQuality && tv::ui::WidgetOf(HWND(lParam)) == m_pQuality) {
    m_nJPGQuality = m_pQuality->value();
    return 0;
  }
  return CFloatingDlg::WindowProc(message, wParam, lParam);
}
