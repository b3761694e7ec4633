#include "NumericEdit.h"

#include <QKeyEvent>

#include "ui/controls.h"

bool CNumericEdit::Accepts(QChar c) const {
  if (c.isDigit() && c.unicode() < 128) return true;
  if (c == QLatin1Char('.') || c == QChar(0x08)) return true;
  if (c == QLatin1Char('-')) {
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    return text().isEmpty() || start == 0;
  }
  return false;
}

void CNumericEdit::keyPressEvent(QKeyEvent* e) {
  // Only typed characters are filtered; editing and navigation keys carry no text.
  const QString typed = e->text();
  if (!typed.isEmpty() && typed.at(0).isPrint() && !Accepts(typed.at(0))) return;
  QLineEdit::keyPressEvent(e);
}

void CNumericEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // To the dialog, also from inside a group box.
  tv::ui::SendMessageW(tv::ui::GetOwnerWindow(this), WM_COMMAND,
                       MAKEWPARAM(tv::ui::GetDlgCtrlID(this), 0), LPARAM(tv::ui::HwndOf(this)));
}
