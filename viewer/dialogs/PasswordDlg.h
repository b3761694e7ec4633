// Modal dialog 45112 "Enter password": tells the main frame whether the access code
// of the card tester was typed. Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>
#include <string>

#include "win32/windef.h"

class QLineEdit;

class CPasswordDlg : public QDialog {
 public:
  explicit CPasswordDlg(QWidget* parent);

  // OK: grants when the edit holds the access code exactly (case-sensitive), then
  // closes with OK in every case.
  virtual void OnOK();

  BYTE m_bGranted = 0;

 protected:
  void accept() override { OnOK(); }

 private:
  QLineEdit* m_pPassword = nullptr;
};

namespace viewer {

// The access code: the profile's "Settings"/"DebugAccessCode" when present, else the
// default "9rotamex".
std::u16string AccessCode();

}  // namespace viewer
