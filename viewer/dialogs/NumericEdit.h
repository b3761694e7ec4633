// An edit for signed decimal numbers: digits, backspace and '.' pass, '-' only at
// the start; losing the focus sends WM_COMMAND(MAKEWPARAM(id, 0), handle) to the
// owner (the dialog), which re-reads the value. Thread-bound.
#pragma once

#include <QLineEdit>

class CNumericEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

  // Whether a typed character reaches the control.
  bool Accepts(QChar c) const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
};
