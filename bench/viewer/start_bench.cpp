// Launch to visible window: the time from starting a program until the X server maps
// its main window, for the viewer and for a bare Qt main window on the same display,
// alternated round by round (a device host of its own serves the viewer). The main
// window is the first one mapped that is no other window's transient: the viewer's
// tool windows (the camera parameters window, shown at every start until closed) are
// transients of the frame and may be mapped before it. The first map of any window
// is printed beside it.
//   start_bench [ROUNDS [VIEWER ...]]     (run.sh starts the X server)
// One start of each comes first and is not counted: it makes the viewer's profile and
// channel files, so the counted starts are those of a user starting it again.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../devhost/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct MapTimes {
  double first = -1;  // any window of the root
  double main = -1;   // the first that is no transient of another
};

bool IsTransient(xcb_connection_t* x, xcb_window_t window) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      x, xcb_get_property(x, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool transient = reply && xcb_get_property_value_length(reply) > 0;
  free(reply);
  return transient;
}

// Milliseconds from the spawn of `path` until a window of the root is mapped, and
// until its main window is; the program is then ended. Negative when it maps none
// within 30 s.
MapTimes TimeToMap(xcb_connection_t* x, const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  MapTimes times;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return times;
  const int fd = xcb_get_file_descriptor(x);
  while (times.main < 0 && Clock::now() - start < std::chrono::seconds(30)) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(x)) {
      if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY && times.main < 0) {
        // The time of the event's arrival, before the round trip that asks about it.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (times.first < 0) times.first = ms;
        if (!IsTransient(x, reinterpret_cast<xcb_map_notify_event_t*>(e)->window)) times.main = ms;
      }
      free(e);
    }
    if (times.main >= 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Unmaps of the ended program's windows are not the next program's.
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  while (xcb_generic_event_t* e = xcb_poll_for_event(x)) free(e);
  return times;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  tv::bench::HostProcess host(TV_BENCH_DEVHOST);
  const std::string home = host.dirs.root + "/home";
  std::filesystem::create_directories(home + "/data");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);

  // The bare window, the viewer, then any other viewer builds named on the command line
  // (an earlier one, to see a change in the same minutes), in turn round by round.
  std::vector<const char*> programs = {TV_BENCH_BARE_WINDOW, TV_BENCH_VIEWER};
  for (int i = 2; i < argc; ++i) programs.push_back(argv[i]);
  const size_t n = programs.size();
  for (const char* p : programs) TimeToMap(x, p);
  std::vector<std::vector<double>> times(n), first(n);
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < n; ++i) {
      const size_t which = (size_t(r) + i) % n;  // each takes every place in turn
      const MapTimes t = TimeToMap(x, programs[which]);
      if (t.main >= 0) times[which].push_back(t.main);
      if (t.first >= 0) first[which].push_back(t.first);
    }
  for (size_t i = 0; i < n; ++i) {
    std::sort(times[i].begin(), times[i].end());
    const char* name = i == 0 ? "bare Qt main window" : i == 1 ? "viewer" : programs[i];
    std::printf("%-20s median %7.1f ms, min %7.1f, max %7.1f (%zu starts); first window %7.1f\n",
                name, Median(times[i]), times[i].empty() ? 0 : times[i].front(),
                times[i].empty() ? 0 : times[i].back(), times[i].size(), Median(first[i]));
  }
  for (size_t i = 1; i < n; ++i)
    std::printf("%s / bare window (medians): %.2f (first windows %.2f)\n",
                i == 1 ? "viewer" : programs[i], Median(times[i]) / Median(times[0]),
                Median(first[i]) / Median(first[0]));
  xcb_disconnect(x);
  return 0;
}
