/*
 * Carries Win32-style messages, dialog-control access and timers over to Qt objects. A message
 * travels as a WindowMessage event, either sent at once or posted to the target's queue, and a
 * timer tick is sent the same way as WM_TIMER. A control's id is kept as a decimal number in its
 * object name, so that name must be set before GetDlgItem can find the control. Integer access is
 * built on the text functions.
 */
#include "ui/window.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdint>
#include <limits>

namespace tv::ui {

WindowMessage::WindowMessage(UINT m, WPARAM w, LPARAM l)
    : QEvent(EventType()), message(m), wParam(w), lParam(l) {}

QEvent::Type WindowMessage::EventType() {
  // The static registers the event type once per process, so the constructor and From() agree on
  // it.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

WindowMessage* WindowMessage::From(QEvent* e) {
  return e && e->type() == EventType() ? static_cast<WindowMessage*>(e) : nullptr;
}

LRESULT SendMessageW(QObject* target, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!target) return 0;
  // sendEvent() runs the handler before it returns and does not take ownership, so the event can
  // live on the stack and its result be read afterwards.
  WindowMessage m(message, wParam, lParam);
  QCoreApplication::sendEvent(target, &m);
  return m.result;
}

BOOL PostMessageW(QObject* target, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!target) return FALSE;
  // The event must be on the heap because Qt's queue owns it and deletes it after delivery. The
  // handler's result does not reach the poster.
  QCoreApplication::postEvent(target, new WindowMessage(message, wParam, lParam));
  return TRUE;
}

void SetDlgCtrlID(QWidget* control, int id) {
  if (control) control->setObjectName(QString::number(id));
}

int GetDlgCtrlID(const QWidget* control) {
  if (!control) return 0;
  bool ok = false;
  int id = control->objectName().toInt(&ok);
  return ok ? id : 0;
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
  if (!dialog) return nullptr;
  // findChild() searches the whole subtree by default, so controls inside nested containers are
  // found too.
  return dialog->findChild<QWidget*>(QString::number(id));
}

BOOL SetDlgItemTextW(QWidget* dialog, int id, const std::u16string& text) {
  return SetWindowTextW(GetDlgItem(dialog, id), text);
}

BOOL SetWindowTextW(QWidget* w, const std::u16string& text) {
  QString s = QString::fromStdU16String(text);
  // qobject_cast gives null for a null widget, so a null w fails each test and ends in the FALSE
  // branch.
  if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(s);
  else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
    p->setPlainText(s);
  else if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(s);
  else if (auto* b = qobject_cast<QAbstractButton*>(w))
    b->setText(s);
  else if (auto* c = qobject_cast<QComboBox*>(w); c && c->isEditable())
    c->setEditText(s);
  else if (w)
    w->setWindowTitle(s);
  else
    return FALSE;
  return TRUE;
}

std::u16string GetDlgItemTextW(const QWidget* dialog, int id) {
  return GetWindowTextW(GetDlgItem(dialog, id));
}

std::u16string GetWindowTextW(const QWidget* w) {
  QString s;
  if (auto* e = qobject_cast<const QLineEdit*>(w))
    s = e->text();
  else if (auto* p = qobject_cast<const QPlainTextEdit*>(w))
    s = p->toPlainText();
  else if (auto* l = qobject_cast<const QLabel*>(w))
    s = l->text();
  else if (auto* b = qobject_cast<const QAbstractButton*>(w))
    s = b->text();
  else if (auto* c = qobject_cast<const QComboBox*>(w))
    s = c->currentText();
  else if (w)
    s = w->windowTitle();
  return s.toStdU16String();
}

UINT GetDlgItemInt(const QWidget* dialog, int id, BOOL* ok, BOOL isSigned) {
  return GetWindowInt(GetDlgItem(dialog, id), ok, isSigned);
}

UINT GetWindowInt(const QWidget* control, BOOL* ok, BOOL isSigned) {
  // Cleared first so that each early return below reports failure; a returned 0 alone is
  // ambiguous.
  if (ok) *ok = FALSE;
  std::u16string t = GetWindowTextW(control);
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || t[i] == u'\t')) ++i;
  bool negative = false;
  // Without isSigned the minus sign is not consumed, so "-5" has no digits and fails. Text after
  // the digits is ignored: "12ab" gives 12.
  if (isSigned && i < t.size() && t[i] == u'-') {
    negative = true;
    ++i;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i, ++digits) {
    value = value * 10 + (t[i] - u'0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow.
    if (value > 0xFFFFFFFFull) return 0;
  }
  if (digits == 0) return 0;
  if (isSigned) {
    // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not.
    uint64_t limit = negative ? uint64_t(std::numeric_limits<int32_t>::max()) + 1
                              : uint64_t(std::numeric_limits<int32_t>::max());
    if (value > limit) return 0;
    if (ok) *ok = TRUE;
    return negative ? UINT(-int64_t(value)) : UINT(value);
  }
  if (ok) *ok = TRUE;
  return UINT(value);
}

BOOL SetDlgItemInt(QWidget* dialog, int id, UINT value, BOOL isSigned) {
  return SetWindowInt(GetDlgItem(dialog, id), value, isSigned);
}

BOOL SetWindowInt(QWidget* control, UINT value, BOOL isSigned) {
  // The same bits print differently: 0xFFFFFFFF becomes "-1" when signed and "4294967295"
  // otherwise.
  QString s = isSigned ? QString::number(int32_t(value)) : QString::number(value);
  return SetWindowTextW(control, s.toStdU16String());
}

UINT IsDlgButtonChecked(const QWidget* dialog, int id) {
  auto* b = DlgItem<QAbstractButton>(dialog, id);
  return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

BOOL CheckDlgButton(QWidget* dialog, int id, UINT check) {
  auto* b = DlgItem<QAbstractButton>(dialog, id);
  if (!b) return FALSE;
  b->setChecked(check == BST_CHECKED);
  return TRUE;
}

namespace {

QString TimerName(UINT_PTR id) {
  // The prefix keeps timer names apart from control ids, which are bare numbers.
  return QStringLiteral("tv.timer.") + QString::number(id);
}

}  // namespace

UINT_PTR SetTimer(QObject* window, UINT_PTR id, UINT elapseMs) {
  if (!window) return 0;
  auto* timer = window->findChild<QTimer*>(TimerName(id), Qt::FindDirectChildrenOnly);
  // A known id reuses its timer, so a repeated call restarts it with the new interval and adds no
  // second connection.
  if (!timer) {
    timer = new QTimer(window);
    timer->setObjectName(TimerName(id));
    QObject::connect(timer, &QTimer::timeout, window,
                     [window, id] { SendMessageW(window, WM_TIMER, id, 0); });
  }
  // QTimer takes an int; longer spans are capped at 2147483647 ms instead of turning negative.
  timer->start(int(std::min<UINT>(elapseMs, std::numeric_limits<int>::max())));
  return id;
}

BOOL KillTimer(QObject* window, UINT_PTR id) {
  if (!window) return FALSE;
  auto* timer = window->findChild<QTimer*>(TimerName(id), Qt::FindDirectChildrenOnly);
  if (!timer) return FALSE;
  delete timer;
  return TRUE;
}

}  // namespace tv::ui
