// Window messages, control ids and window timers on Qt widgets.
//
// A window message is a Qt event carrying {message, wParam, lParam} and the handler's
// result. Windows that take messages derive from MessageWindow<Base>, which routes
// them to WindowProc and from there WM_COMMAND to OnCommand and WM_TIMER to OnTimer.
//
// Threads: SendMessageW, the control-id calls and the timers are thread-bound (the
// thread of the target window, the user-interface thread). PostMessageW is
// thread-safe and never blocks: worker threads use it and nothing else here, and
// the target must outlive them (owners stop their workers before they are destroyed).
#pragma once

#include <QEvent>
#include <QWidget>
#include <string>

#include "win32/windef.h"

namespace tv::ui {

// A window message as a Qt event. Thread-bound to the receiving window's thread.
class WindowMessage : public QEvent {
 public:
  WindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
  static QEvent::Type EventType();
  // The message in `e`, or nullptr when `e` is another kind of event.
  static WindowMessage* From(QEvent* e);

  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
};

// The handle a widget passes as lParam (MFC's window handle), and back.
inline HWND HwndOf(const QWidget* w) {
  return const_cast<QWidget*>(w);
}
inline QWidget* WidgetOf(HWND h) {
  return static_cast<QWidget*>(h);
}

// Delivers the message now and answers the handler's result (0 when the target
// does not handle it). Called on the target's own thread.
LRESULT SendMessageW(QObject* target, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the target's thread and returns at once; FALSE for no target.
BOOL PostMessageW(QObject* target, UINT message, WPARAM wParam, LPARAM lParam);

// A widget class that receives window messages.
template <class Base>
class MessageWindow : public Base {
 public:
  using Base::Base;

  // Window timers keep their ids; tests call this directly.
  virtual void OnTimer(UINT_PTR /*id*/) {}

 protected:
  // wParam: MAKEWPARAM(id, code); lParam: the sender's handle. TRUE when handled.
  virtual BOOL OnCommand(WPARAM /*wParam*/, LPARAM /*lParam*/) { return FALSE; }
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) return OnCommand(wParam, lParam);
    if (message == WM_TIMER) OnTimer(wParam);
    return 0;
  }
  bool event(QEvent* e) override {
    if (WindowMessage* m = WindowMessage::From(e)) {
      m->result = WindowProc(m->message, m->wParam, m->lParam);
      return true;
    }
    return Base::event(e);
  }
};

// Control ids: a control carries its numeric id as its objectName.
void SetDlgCtrlID(QWidget* control, int id);
// The control's id, 0 when it has none.
int GetDlgCtrlID(const QWidget* control);
// The descendant of `dialog` with the id, nullptr when there is none.
QWidget* GetDlgItem(const QWidget* dialog, int id);
template <class T>
T* DlgItem(const QWidget* dialog, int id) {
  return qobject_cast<T*>(GetDlgItem(dialog, id));
}

// Text of edits, labels, buttons, combo boxes (the current text) and windows.
BOOL SetDlgItemTextW(QWidget* dialog, int id, const std::u16string& text);
std::u16string GetDlgItemTextW(const QWidget* dialog, int id);
// Decimal numbers in a control's text, as GetDlgItemInt reads them: leading blanks
// and a sign (when signed) allowed, digits up to the first other character; *ok
// FALSE (and 0) when there is no digit or the value does not fit.
UINT GetDlgItemInt(const QWidget* dialog, int id, BOOL* ok, BOOL isSigned);
BOOL SetDlgItemInt(QWidget* dialog, int id, UINT value, BOOL isSigned);
// The same on a control at hand, for dialogs that keep the controls they use; a
// null control reads as empty (0, *ok FALSE) and takes nothing (FALSE).
BOOL SetWindowTextW(QWidget* control, const std::u16string& text);
std::u16string GetWindowTextW(const QWidget* control);
UINT GetWindowInt(const QWidget* control, BOOL* ok, BOOL isSigned);
BOOL SetWindowInt(QWidget* control, UINT value, BOOL isSigned);
// Check boxes and radio buttons: BST_UNCHECKED 0, BST_CHECKED 1.
UINT IsDlgButtonChecked(const QWidget* dialog, int id);
BOOL CheckDlgButton(QWidget* dialog, int id, UINT check);

// Window timers by id: every elapse ms the window gets WM_TIMER with wParam = id.
// Setting an id again replaces its timer. Answers the id, 0 for no window.
UINT_PTR SetTimer(QObject* window, UINT_PTR id, UINT elapseMs);
BOOL KillTimer(QObject* window, UINT_PTR id);

}  // namespace tv::ui

#define BST_UNCHECKED 0u
#define BST_CHECKED 1u
