// The modal option dialogs of the capture modes: CSingleFrameOpts (template 122),
// CMultipleFrameOpts (124) and the AVI dialog (123). They edit a copy of the
// active capture option record, which the dialog owns; the capture settings
// window copies it back after OK. CCaptureOptions holds all the behaviour and
// handles each control only where the template has it, so one code path serves
// every template. Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "core/CaptureOptions.h"
#include "ui/window.h"

class QAbstractButton;
class QBoxLayout;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLineEdit;

class CCaptureOptions : public tv::ui::MessageWindow<QDialog> {
 public:
  CCaptureOptions(int templateId, QWidget* parent);
  ~CCaptureOptions() override;

  // Template 122, 123 or 124; also selects the behaviour that differs.
  int m_nTemplateID;
  // The record being edited; set before the dialog runs.
  std::unique_ptr<viewer::tagCaptureOptions> m_pOptions;

  // The save type (viewer::SAVE_TYPE_*) whose names this dialog's record gives.
  int SaveType() const;

  // "Accept" (or Enter): closes with OK when every check passes.
  void accept() override { OnOK(); }

 protected:
  // Shows the record in the controls; runs when the dialog is first shown.
  virtual void OnInitDialog();
  virtual void OnOK();
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void showEvent(QShowEvent* e) override;

  // Builders for the templates: the file name row and the overlay group (every
  // template), the "Limit ... to:" rows of a time or a frame count.
  void AddFileNameRow(QBoxLayout* layout, const QString& label);
  void AddOverlayGroup(QBoxLayout* layout);
  // Hours, minutes and seconds edits with their spins at grid row `row`.
  void AddTimeRow(QGridLayout* grid, int row, QWidget* parent, const QString& label,
                  const int (&edits)[3], const int (&spins)[3]);
  void AddCountRow(QGridLayout* grid, int row, QWidget* parent, const QString& label, int edit,
                   int spin);
  void AddButtons(QBoxLayout* layout);

  // Enables the position list when any text is burned in, the message edit when
  // the message is.
  void ApplyOverlayRule();
  // Enables the per-event fields when a capture event is chosen (or in the AVI
  // dialog).
  void ApplyEventRule();

  // The controls of the template, looked up once when the dialog first shows (every
  // template is built by then); nullptr where the template has none.
  void FindControls();
  struct TimeControls {
    QLineEdit* edits[3] = {};  // hours, minutes, seconds
    QWidget* spins[3] = {};
  };
  QLineEdit* m_pFileName = nullptr;
  QAbstractButton* m_pInsertDate = nullptr;
  QAbstractButton* m_pInsertMessage = nullptr;
  QLineEdit* m_pMessage = nullptr;
  QAbstractButton* m_pInsertTimestamp = nullptr;
  QComboBox* m_pPosition = nullptr;
  QLineEdit* m_pFrameRate = nullptr;
  QWidget* m_pFrameRateSpin = nullptr;
  TimeControls m_CaptEvery, m_LimitTime, m_TotalLimitTime;
  QWidget* m_pDuration[3] = {};  // the duration box and its two labels
  QLineEdit* m_pLimitDisk = nullptr;
  QWidget* m_pLimitDiskSpin = nullptr;
  QLineEdit* m_pTotalLimitDisk = nullptr;
  QAbstractButton* m_pBufferFrames = nullptr;
  QAbstractButton* m_pFreezeLive = nullptr;

 private:
  void OnBrowse();
  void ShowTime(const TimeControls& time, const viewer::tagCaptureTime& t);
  // Takes the edits of a time as plain integers; false, with a message and the field
  // focused, when a part or the whole would overflow (the time is then left alone).
  bool ReadTime(const TimeControls& time, viewer::tagCaptureTime* t);
  bool m_bShown = false;
  bool m_bControlsFound = false;
};

class CSingleFrameOpts : public CCaptureOptions {
 public:
  explicit CSingleFrameOpts(QWidget* parent);
};

class CMultipleFrameOpts : public CCaptureOptions {
 public:
  explicit CMultipleFrameOpts(QWidget* parent);
};

namespace viewer {

// A decimal number at the start of the text (leading blanks skipped), 0 when there
// is none; independent of the user's locale.
double ParseDecimal(const std::u16string& text);

}  // namespace viewer
