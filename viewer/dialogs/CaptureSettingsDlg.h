// Tool window 112 "Capture settings": the image format of saved frames, the
// capture mode with its option dialog, and "Start Capture". It owns one capture
// option record per mode, points m_pOptions at the active one and keeps all of it
// in the profile key "Settings".
//
// Threads: the window and its controls are thread-bound (the user-interface
// thread). The capture pipeline reads m_pOptions, the records and the format
// members from its threads without a lock: no control that could change them is
// enabled while a capture runs or frames are flushed. Worker threads end a run by
// clearing m_bCapturing (atomic) and leave the controls to the user-interface
// thread (SetCapturing).
#pragma once

#include <atomic>
#include <memory>

#include "FloatingDlg.h"
#include "core/CaptureOptions.h"
#include "resource.h"

// Notification codes of window 112.
#define CAPSETTINGS_NOTIFY_STARTSTOP 0  // the user toggled "Start Capture"
#define CAPSETTINGS_NOTIFY_OPTIONS 1    // an option dialog was accepted and saved

class CCaptureOptions;
class QAbstractButton;
class QLabel;
class QProgressBar;
class QSlider;

class CCaptureSettingsDlg : public CFloatingDlg {
 public:
  using tagCaptureOptions = viewer::tagCaptureOptions;

  // All three records start zeroed with file names in the user's desktop folder;
  // the profile is read by ReadSettings, at the latest when the window is created.
  CCaptureSettingsDlg();
  ~CCaptureSettingsDlg() override;

  UINT GetTemplateID() const override { return IDD_CAPTURE_SETTINGS; }
  const char16_t* ClassName() const override { return u"CCaptureSettingsDlg"; }

  virtual BOOL IsCapturing() const { return m_bCapturing.load() ? TRUE : FALSE; }
  // Sets the flag; with a window, "Start Capture" follows and the control states
  // are brought up to date. Sends no notification. User-interface thread.
  virtual void SetCapturing(BOOL capturing);

  // Reads the format, the mode and the three records from the profile, once: later
  // calls keep what was chosen since. The window need not exist.
  void ReadSettings();
  // Writes the four "Settings" values and the subkey of the active mode only;
  // nothing before the profile was read, so the stored settings are not replaced
  // by the blank ones of construction.
  void SaveSettings();
  // FALSE: the progress form while queued frames are flushed (every control but
  // the saving progress bar and its text disabled, "Start Capture" hidden); TRUE:
  // back to the normal form.
  void EnableSettings(BOOL enable);
  // The saving progress bar; nullptr while the window does not exist.
  QProgressBar* SavingProgress() const { return Exists() ? m_pProgress : nullptr; }

  tagCaptureOptions m_AVIOptions{};
  tagCaptureOptions m_SeriesOptions{};
  tagCaptureOptions m_SingleOptions{};
  // The record of the active mode, always one of the three.
  tagCaptureOptions* m_pOptions = &m_SingleOptions;
  int m_nSaveType = 0;   // viewer::SAVE_TYPE_*
  int m_nImageType = 0;  // viewer::IMAGE_TYPE_*
  BOOL m_bNormalize = FALSE;
  // JPEG quality step 0 ("Best") .. 10 ("Small"), the position of the track bar.
  int m_nJPGQuality = 0;
  std::atomic<bool> m_bCapturing{false};

 protected:
  void OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // The option dialog of a template (122, 123, 124) on `parent`, or nullptr when
  // this build has none for it.
  virtual std::unique_ptr<CCaptureOptions> CreateOptionsDialog(int templateId, QWidget* parent);

 private:
  tagCaptureOptions* RecordOf(int saveType);
  // Enables the track bar and "Normalize" as the image format allows.
  void ApplyImageFormatRules();
  // Enables only the option button of the save type and points m_pOptions at its
  // record.
  void ApplySaveTypeRules();
  void SetImageType(int imageType);
  void UpdateControlStates();
  void OnOptions(int templateId);

  bool m_bSettingsRead = false;

  // The controls, made with the window; each button at the index of its type in
  // kImageTypes and kSaveTypes.
  QAbstractButton* m_pImageTypes[4] = {};
  QAbstractButton* m_pNormalize = nullptr;
  QSlider* m_pQuality = nullptr;
  QAbstractButton* m_pSaveTypes[3] = {};
  QAbstractButton* m_pOptionButtons[3] = {};
  QAbstractButton* m_pStartCapture = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QLabel* m_pProgressText = nullptr;
};
