/*
 * Answers message box, file dialog and beep requests by one of three routes. A replaceable
 * callback held in process-wide state comes first. Without one, a program with a real display gets
 * the Qt dialog, run on the user-interface thread while the caller waits. Otherwise a message box
 * is logged and answered with its default button, a file dialog answers as if cancelled, and a
 * beep is silent. Callers may be on any thread for the boxes and file dialogs, since the callbacks
 * are read under a lock and the Qt work is handed over.
 */
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <cstdio>
#include <vector>

#include "ui/window.h"
#include "win32/debug.h"
#include "win32/thread_safety.h"

namespace tv::ui {
namespace {

// One mutex guards the three callbacks. An empty one means that the built-in behaviour applies.
struct Sinks {
  tv::Mutex mutex;
  MessageBoxSink boxes TV_GUARDED_BY(mutex);
  FileDialogSink files TV_GUARDED_BY(mutex);
  BeepSink beeps TV_GUARDED_BY(mutex);
};

Sinks& TheSinks() {
  static Sinks* s = new Sinks;  // outlives static destructors
  return *s;
}

// The order matters: DefaultButton indexes into this list, and the box adds its buttons in the
// same order. An unlisted type falls back to a lone OK, so the list is never empty and front() is
// valid.
std::vector<int> Buttons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
      return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
      return {IDOK};
  }
}

// Runs `fn` on the user-interface thread and waits for it.
template <class Fn>
void OnUiThread(Fn fn) {
  QCoreApplication* app = QCoreApplication::instance();
  // A blocking queued call to the current thread would deadlock, so there fn runs directly. In
  // both cases fn has finished on return, which lets callers capture their locals by reference.
  if (QThread::currentThread() == app->thread())
    fn();
  else
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

int InteractiveBox(const MessageBoxCall& call) {
  // The default button's id stands unless a clicked button replaces it below; it also selects the
  // button that Enter presses.
  int answer = DefaultButton(call.type);
  OnUiThread([&] {
    QMessageBox box(WidgetOf(call.owner));
    box.setWindowTitle(call.caption.empty() ? QStringLiteral("Error") : Q(call.caption));
    box.setText(Q(call.text));
    switch (call.type & MB_ICONMASK) {
      case MB_ICONHAND:
        box.setIcon(QMessageBox::Critical);
        break;
      case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
      case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
      case MB_ICONASTERISK:
        box.setIcon(QMessageBox::Information);
        break;
      default:
        break;
    }
    static const std::pair<int, const char*> kLabels[] = {
        {IDOK, "OK"},        {IDCANCEL, "Cancel"},       {IDABORT, "&Abort"},
        {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"},      {IDYES, "&Yes"},
        {IDNO, "&No"},       {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}};
    std::vector<std::pair<QAbstractButton*, int>> ids;
    for (int id : Buttons(call.type)) {
      const char* label = "";
      for (const auto& [k, l] : kLabels)
        if (k == id) label = l;
      // Qt ties Escape to the reject role, so only Cancel gets it.
      QPushButton* b =
          box.addButton(QString::fromLatin1(label),
                        id == IDCANCEL ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
      ids.push_back({b, id});
      if (id == answer) box.setDefaultButton(b);
    }
    box.exec();
    // The buttons are custom ones, for which exec() returns no usable id, so the clicked button is
    // matched by pointer.
    for (const auto& [b, id] : ids)
      if (box.clickedButton() == b) answer = id;
  });
  return answer;
}

int QuietBox(const MessageBoxCall& call) {
  std::u16string line = call.caption + u": " + call.text + u"\n";
  OutputDebugStringW(reinterpret_cast<LPCWSTR>(line.c_str()));
  std::fprintf(stderr, "%s", Q(line).toUtf8().constData());
  return DefaultButton(call.type);
}

// "Text (*.a, *.b)|*.a; *.b|" becomes "Text (*.a *.b)", as Qt reads its filters.
QString QtFilter(const std::u16string& filter) {
  // The parts alternate between label and patterns. The example above splits into three, the last
  // one empty, and the loop stops after the first pair because i + 1 must be a valid index.
  QStringList parts = Q(filter).split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString label = parts[i];
    // The label's own pattern list is cut off, as Qt would otherwise see two: "Text (*.a, *.b)"
    // has its parenthesis at 5 and leaves "Text". A label that starts with the parenthesis is kept
    // whole.
    if (int open = label.lastIndexOf(QLatin1Char('(')); open > 0)
      label = label.left(open).trimmed();
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (auto& p : patterns) p = p.trimmed();
    out << label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out.join(QStringLiteral(";;"));
}

std::optional<std::u16string> InteractiveFileDialog(const FileDialogCall& call) {
  std::optional<std::u16string> answer;
  OnUiThread([&] {
    QWidget* owner = WidgetOf(call.owner);
    QString dir = Q(call.initialDir);
    if (!call.fileName.empty())
      dir = dir.isEmpty() ? Q(call.fileName) : dir + QLatin1Char('/') + Q(call.fileName);
    QString path;
    switch (call.kind) {
      case FileDialogKind::Open:
        path = QFileDialog::getOpenFileName(owner, Q(call.title), dir, QtFilter(call.filter));
        break;
      case FileDialogKind::Save: {
        QFileDialog::Options options;
        // Qt asks before overwriting unless told not to, so the missing flag is what sets an
        // option.
        if (!(call.flags & OFN_OVERWRITEPROMPT)) options |= QFileDialog::DontConfirmOverwrite;
        path = QFileDialog::getSaveFileName(owner, Q(call.title), dir, QtFilter(call.filter),
                                            nullptr, options);
        if (!path.isEmpty() && !call.defExt.empty() && QFileInfo(path).suffix().isEmpty())
          path += QLatin1Char('.') + Q(call.defExt);
        break;
      }
      case FileDialogKind::Folder:
        path = QFileDialog::getExistingDirectory(owner, Q(call.title), dir);
        break;
    }
    // Qt reports a cancelled dialog as an empty path, which leaves the answer at nullopt.
    if (!path.isEmpty()) answer = path.toStdU16String();
  });
  return answer;
}

}  // namespace

bool HaveUserInterface() {
  // The cast also fails when there is no application object, so OnUiThread is not reached with a
  // null one.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int DefaultButton(UINT type) {
  std::vector<int> buttons = Buttons(type);
  // The default button's number sits in bits 8 and up: MB_YESNO with MB_DEFBUTTON2 (0x100) gives
  // index 1, IDNO. An index past the list, such as 2 for a lone OK, falls back to the first
  // button.
  size_t index = (type & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

MessageBoxSink SetMessageBoxSink(MessageBoxSink sink) {
  Sinks& s = TheSinks();
  tv::MutexLock g(s.mutex);
  // After the swap the parameter holds the previous callback, which the caller can keep and put
  // back later.
  std::swap(s.boxes, sink);
  return sink;
}

FileDialogSink SetFileDialogSink(FileDialogSink sink) {
  Sinks& s = TheSinks();
  tv::MutexLock g(s.mutex);
  std::swap(s.files, sink);
  return sink;
}

std::optional<std::u16string> ShowFileDialog(const FileDialogCall& call) {
  FileDialogSink sink;
  {
    Sinks& s = TheSinks();
    tv::MutexLock g(s.mutex);
    // Copied under the lock but called after its release, so a callback may itself open dialogs or
    // replace callbacks without blocking on this mutex.
    sink = s.files;
  }
  if (sink) return sink(call);
  if (!HaveUserInterface()) return std::nullopt;
  return InteractiveFileDialog(call);
}

BeepSink SetBeepSink(BeepSink sink) {
  Sinks& s = TheSinks();
  tv::MutexLock g(s.mutex);
  std::swap(s.beeps, sink);
  return sink;
}

// Installs both callbacks and keeps the previous ones for the destructor. Nested scopes must end
// in reverse order, or an outer callback is restored too late. The beep callback is left alone.
ScopedDialogSinks::ScopedDialogSinks(MessageBoxSink boxes, FileDialogSink files)
    : boxes_(SetMessageBoxSink(std::move(boxes))), files_(SetFileDialogSink(std::move(files))) {}

ScopedDialogSinks::~ScopedDialogSinks() {
  SetMessageBoxSink(std::move(boxes_));
  SetFileDialogSink(std::move(files_));
}

}  // namespace tv::ui

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  tv::ui::MessageBoxCall call{hWnd, lpText ? lpText : u"", lpCaption ? lpCaption : u"Error", uType};
  tv::ui::MessageBoxSink sink;
  {
    auto& s = tv::ui::TheSinks();
    tv::MutexLock g(s.mutex);
    sink = s.boxes;
  }
  if (sink) return sink(call);
  return tv::ui::HaveUserInterface() ? tv::ui::InteractiveBox(call) : tv::ui::QuietBox(call);
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  std::u16string text = QString::fromUtf8(lpText ? lpText : "").toStdU16String();
  // The null caption is replaced here because MessageBoxW would receive a valid pointer to an
  // empty string and not apply its own default. Both texts are read as UTF-8.
  std::u16string caption = QString::fromUtf8(lpCaption ? lpCaption : "Error").toStdU16String();
  return MessageBoxW(hWnd, text.c_str(), caption.c_str(), uType);
}

BOOL MessageBeep(UINT uType) {
  tv::ui::BeepSink sink;
  {
    auto& s = tv::ui::TheSinks();
    tv::MutexLock g(s.mutex);
    sink = s.beeps;
  }
  if (sink)
    sink(uType);
  else if (tv::ui::HaveUserInterface())
    QApplication::beep();
  // TRUE even when nothing sounded; uType reaches only the callback.
  return TRUE;
}
