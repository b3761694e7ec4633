// The viewer's live view on a real X display: the main frame as the program makes it,
// grabbing one port of a device host in another process, for a number of seconds.
// Reports the processor time of this process (every thread: the SDK's grab thread, the
// frame copy, the unpack, the palette, the painting and the hand-over to the X server)
// per second of wall time, and how many of the frames the camera sent were painted:
// the camera stamps its frame number into each frame, and the view's paints read it.
//   live_view_bench PORT [SECONDS]    (run.sh starts the X server and both ports)
// Port 0 is a 1024 x 768 8-bit mono camera at 30 frames/s, port 1 the same size as an
// 8-bit Bayer (RGGB) camera at 30 frames/s.
#include <windows.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../devhost/bench_support.h"
#include "ChildView.h"
#include "MainFrm.h"
#include "StringTable.h"
#include "core/CameraSetup.h"
#include "resource.h"

namespace {

constexpr uint32_t kWidth = 1024, kHeight = 768, kFps = 30;

// Counts the distinct camera frames the view paints, read from the frame copy the
// view shows (the user-interface thread's own).
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(CMainFrame* frame) : frame_(frame) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Paint || !counting) return false;
    if (const auto* raw = static_cast<const uint8_t*>(frame_->m_Image.pRaw)) {
      const auto number = uint16_t(raw[0] | raw[1] << 8);
      if (numbers.empty()) first = number;
      last = number;
      numbers.insert(number);
    }
    return false;
  }
  bool counting = false;
  std::set<uint16_t> numbers;    // distinct frames painted
  uint16_t first = 0, last = 0;  // the first and the last painted

 private:
  CMainFrame* frame_;
};

void WriteMachine(const std::string& stateDir) {
  std::ofstream out(stateDir + "/machine.ini");
  out << "[card]\ndevice_id = 2\n";
  for (int port = 0; port < 2; ++port)
    out << "[port" << port << "]\nwidth = " << kWidth << "\nheight = " << kHeight
        << "\nfps = " << kFps << "\n"
        << (port == 1 ? "bayer = rggb\n" : "");
}

void WriteChannelFiles() {
  for (int port = 0; port < 2; ++port) {
    NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
    pixels.cameraData.Width = kWidth;
    pixels.cameraData.Height = kHeight;
    pixels.cameraData.BitDepth = 8;
    pixels.BayerPattern = port == 1;
    pixels.BayerStart = 0;
    viewer::CameraSetup().Save(viewer::ChannelFilePath(port), pixels);
  }
}

// Runs the event loop, sleeping between events as the program's loop does.
void Wait(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_view_bench PORT [SECONDS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]) & 1;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  tv::bench::PrivateDirs dirs;
  const std::string home = dirs.root + "/home";
  std::filesystem::create_directories(home + "/data");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  WriteMachine(dirs.root + "/state");
  char* hostArgv[] = {const_cast<char*>(TV_BENCH_DEVHOST), nullptr};
  pid_t host = -1;
  if (posix_spawn(&host, TV_BENCH_DEVHOST, nullptr, nullptr, hostArgv, environ) != 0) return 1;
  for (int i = 0; i < 500 && !std::filesystem::exists(dirs.root + "/run/devhost.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int status = 0;
  {
    QApplication app(argc, argv);
    viewer::RegisterStrings();
    WriteChannelFiles();
    CMainFrame frame;
    if (!frame.OnCreate() || !frame.m_hCard) {
      std::fprintf(stderr, "no card\n");
      status = 1;
    } else {
      frame.resize(kWidth + 200, kHeight + 200);
      frame.show();
      if (port == 1) tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
      PaintCounter counter(&frame);
      frame.View()->viewport()->installEventFilter(&counter);
      tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
      Wait(2);
      const QScreen* screen = QGuiApplication::primaryScreen();
      const uint32_t handled0 = frame.m_nFramesHandled;
      const double cpu0 = tv::bench::ProcessCpuMicroseconds(getpid());
      const auto wall0 = std::chrono::steady_clock::now();
      counter.counting = true;
      Wait(seconds);
      counter.counting = false;
      const double cpu = tv::bench::ProcessCpuMicroseconds(getpid()) - cpu0;
      const double wall =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0)
              .count();
      const uint32_t handled = frame.m_nFramesHandled - handled0;
      tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
      // The camera's numbers wrap at 65536, far beyond a run of seconds.
      const size_t sent =
          counter.numbers.empty() ? 0 : size_t(uint16_t(counter.last - counter.first)) + 1;
      std::printf(
          "port %d (%s %ux%u at %u fps), screen depth %d, display %d bpp, %.1f s: "
          "processor %.1f %% of a core, frames grabbed %u, painted %zu of %zu sent (%.1f %%)\n",
          port, port ? "Bayer" : "mono", kWidth, kHeight, kFps, screen ? screen->depth() : 0,
          frame.View()->m_nDisplayBpp, wall / 1e6, 100.0 * cpu / wall, handled,
          counter.numbers.size(), sent, sent ? 100.0 * double(counter.numbers.size()) / sent : 0.0);
    }
  }
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  return status;
}
