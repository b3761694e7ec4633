// Dialog controls that speak the Win32 notification protocol. Each control carries
// its id and tells its dialog window what the user did, synchronously, as
// WM_COMMAND(MAKEWPARAM(id, code), control) or, from a track bar,
// WM_HSCROLL(MAKEWPARAM(code, position), control), or from an up-down control,
// WM_NOTIFY(id, NMUPDOWN*) before an arrow moves it. Changes made by a program
// notify as Windows' controls do: new text in an edit sends EN_CHANGE (whoever set
// it), a selection, check state or position set by message sends nothing.
//
// Radio buttons follow BS_AUTORADIOBUTTON: a click checks the button and clears the
// other radio buttons of the same parent; CheckDlgButton touches only its own.
//
// Thread-bound: the user-interface thread.
#pragma once

#include <QWidget>
#include <string>

#include "ui/window.h"

// Notification codes.
#define BN_CLICKED 0
#define CBN_SELCHANGE 1
#define EN_CHANGE 0x0300
// Track-bar scroll codes (the low word of WM_HSCROLL's wParam).
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// Up-down notification (WM_NOTIFY): an arrow is about to move the position by
// iDelta. The dialog may change iDelta, or answer nonzero to keep the position.
// An arrow steps when pressed and again while held; the step is the acceleration
// table's nInc of the last entry whose nSec have passed since the press (the first
// entry's from the press on). The table starts as {0 s, 1}, {2 s, 5}, {5 s, 20}.
// A held arrow repeats on the up-down control's window timer UPDOWN_REPEAT_TIMER
// (first after 500 ms, then every 50 ms); the time held is read from the process
// clock, so a test that holds the clock delivers WM_TIMER itself.
#define UDN_DELTAPOS (0u - 721u - 1u)
#define UPDOWN_REPEAT_TIMER 1u
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
struct NMUPDOWN {
  NMHDR hdr;
  int iPos;
  int iDelta;
};
struct UDACCEL {
  UINT nSec;
  UINT nInc;
};

// Control messages (SendDlgItemMessageW).
#define EM_LIMITTEXT 0x00C5u
#define EM_SETREADONLY 0x00CFu
#define CB_ERR (-1)
#define CB_ADDSTRING 0x0143u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_FINDSTRINGEXACT 0x0158u
#define TBM_GETPOS 0x0400u
#define TBM_GETRANGEMIN 0x0401u
#define TBM_GETRANGEMAX 0x0402u
#define TBM_SETPOS 0x0405u
#define TBM_SETRANGEMIN 0x0407u
#define TBM_SETRANGEMAX 0x0408u
#define TBM_SETTICFREQ 0x0414u
// UDM_SETACCEL(count, const UDACCEL*): TRUE, or FALSE (table kept) for no entries.
// UDM_GETACCEL(room, UDACCEL*): copies up to `room` entries; answers how many are set.
#define UDM_SETACCEL 0x046Bu
#define UDM_GETACCEL 0x046Cu
#define UDM_SETRANGE32 0x046Fu
#define UDM_GETRANGE32 0x0470u
#define UDM_SETPOS32 0x0471u
#define UDM_GETPOS32 0x0472u

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSlider;

namespace tv::ui {

// Each control is made a child of `parent` (the dialog when null) and notifies
// `dialog`, of which it must be a descendant.
QLineEdit* CreateEdit(QWidget* dialog, int id, QWidget* parent = nullptr);
// A multi-line edit.
QPlainTextEdit* CreateMultiLineEdit(QWidget* dialog, int id, QWidget* parent = nullptr);
QAbstractButton* CreatePushButton(QWidget* dialog, int id, const QString& text,
                                  QWidget* parent = nullptr);
QAbstractButton* CreateCheckBox(QWidget* dialog, int id, const QString& text,
                                QWidget* parent = nullptr);
QAbstractButton* CreateRadioButton(QWidget* dialog, int id, const QString& text,
                                   QWidget* parent = nullptr);
// A drop-down list; `sorted` (CBS_SORT) makes CB_ADDSTRING insert in order.
QComboBox* CreateComboBox(QWidget* dialog, int id, QWidget* parent = nullptr, bool sorted = false);
// A horizontal track bar, range 0..100.
QSlider* CreateTrackBar(QWidget* dialog, int id, QWidget* parent = nullptr);
// An up-down control over `buddy` (UDS_SETBUDDYINT): its position is the buddy's
// number, and a new position (arrow or UDM_SETPOS32) rewrites the buddy's text.
// Range 0..100.
QWidget* CreateUpDown(QWidget* dialog, int id, QLineEdit* buddy, QWidget* parent = nullptr);
// A static text; it sends nothing.
QLabel* CreateStatic(QWidget* dialog, int id, const QString& text, QWidget* parent = nullptr);

// The window a control notifies: its nearest ancestor that takes window messages
// (its dialog, however deep in group boxes the control sits), else its top-level
// window; nullptr for no control. Controls made by hand notify this window.
QWidget* GetOwnerWindow(const QWidget* control);

// The control's answer to a control message, as Windows' control of that kind
// answers it; 0 for a missing control or a message its kind does not take.
LRESULT SendDlgItemMessageW(QWidget* dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

// EnableWindow and ShowWindow(SW_SHOW / SW_HIDE) on a control by id; FALSE when
// there is no such control.
BOOL EnableDlgItem(QWidget* dialog, int id, BOOL enable);
BOOL ShowDlgItem(QWidget* dialog, int id, BOOL show);

}  // namespace tv::ui
