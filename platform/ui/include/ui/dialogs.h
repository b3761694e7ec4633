// Message boxes and the common file and folder dialogs, through sinks that tests
// replace. Without a user interface (no QApplication, the offscreen or minimal
// platform) nothing ever waits for a user: a message box is written to the debug
// output and stderr and answers its default button, a file dialog is cancelled.
//
// Thread-safe: the sinks are called on the calling thread. The built-in interactive
// sink runs the dialog on the user-interface thread; a worker that calls it waits
// for the answer, as a worker's message box does on Windows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win32/windef.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_CREATEPROMPT 0x00002000u
#define OFN_EXPLORER 0x00080000u

namespace tv::ui {

struct MessageBoxCall {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT type;  // MB_* flags
};
// Answers IDOK, IDCANCEL, IDYES ...
using MessageBoxSink = std::function<int(const MessageBoxCall&)>;
// Installs `sink` (an empty one restores the built-in sink); answers the previous one.
MessageBoxSink SetMessageBoxSink(MessageBoxSink sink);
// The id of the button that MB_DEFBUTTONn selects among the buttons of the type.
int DefaultButton(UINT type);

enum class FileDialogKind { Open, Save, Folder };
struct FileDialogCall {
  FileDialogKind kind;
  HWND owner;
  std::u16string title;
  std::u16string initialDir;
  std::u16string fileName;
  // "Text|pattern;pattern|Text|pattern||" as the class library takes it.
  std::u16string filter;
  std::u16string defExt;
  DWORD flags;  // OFN_*
};
// The chosen path, nullopt when the user cancelled.
using FileDialogSink = std::function<std::optional<std::u16string>(const FileDialogCall&)>;
FileDialogSink SetFileDialogSink(FileDialogSink sink);
std::optional<std::u16string> ShowFileDialog(const FileDialogCall& call);

// A user can answer: a QApplication runs on a real screen (not the offscreen or
// minimal platform).
bool HaveUserInterface();

// The system's sounds (MessageBeep); the built-in sink beeps only with a user interface.
using BeepSink = std::function<void(UINT type)>;
BeepSink SetBeepSink(BeepSink sink);

// Replaces both sinks for a scope (tests).
class ScopedDialogSinks {
 public:
  ScopedDialogSinks(MessageBoxSink boxes, FileDialogSink files = {});
  ~ScopedDialogSinks();
  ScopedDialogSinks(const ScopedDialogSinks&) = delete;
  ScopedDialogSinks& operator=(const ScopedDialogSinks&) = delete;

 private:
  MessageBoxSink boxes_;
  FileDialogSink files_;
};

}  // namespace tv::ui

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// 0xFFFFFFFF is the simple beep; MB_ICON* types name the system's sounds.
BOOL MessageBeep(UINT uType);
