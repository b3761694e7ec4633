#include "tv_qt_test.h"

#include <cstdlib>

namespace tv::test {

QApplication& QtApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tvtest";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace tv::test

// Qt's font lookup keeps fontconfig's caches for the life of the process; the
// leak checker reports them at exit. Only the sanitizer build calls this.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
