#include "tv_qt_test.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "tv_test.h"

namespace tv::test {

QApplication& QtApp() {
  static QApplication* app = [] {
    // The platform's own 800 x 800 screen, and to its right a wide one on which a
    // test can put a window where the screen has room around it.
    const std::string config = MakeTempDir("qpa") + "/screens.json";
    std::ofstream(config) << R"({"screens": [
      {"name": "", "x": 0, "y": 0, "width": 800, "height": 800},
      {"name": "wide", "x": 800, "y": 0, "width": 2400, "height": 1600}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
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
