// SDK programs beside programs whose other threads are busy with the Win32 layer:
// workers forked by a grabbing program, and a program stopped while it holds the
// named-object table when the card is pulled and put back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "named_table.h"
#include "nuvgrb/NUVGRB.h"

namespace tv::devclient {
std::string HostControl(const std::string& command, bool* ok);
}

namespace hostile {
namespace {

// Counts the frames of the grab in `frames`, and writes the count into `fd` (when
// one is given), for a test in another process to read.
struct FrameCount {
  std::atomic<int> frames{0};
  int fd = -1;
};

void CountFrame(void* user, NUVGRB_FrameInfo*) {
  auto* count = static_cast<FrameCount*>(user);
  const int n = ++count->frames;
  if (count->fd >= 0) (void)!pwrite(count->fd, &n, sizeof n, 0);
}

constexpr int kWorkers = 30;

// Grabs with a callback and, meanwhile, forks workers that open the card and close
// it again. The exit code: the workers still running after the bound (killed then,
// hung), or 100 + a worker's failure.
TV_CHILD_MAIN(grabbing_forker) {
  FrameCount count;
  hNUVGRB h = GrabPort0(&CountFrame, &count);
  if (h == nullptr) return 2;
  while (count.frames < 3) Sleep(10);
  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; ++i) {
    const pid_t worker = fork();
    if (worker == 0) {
      hNUVGRB mine = NUVGRB_Init();
      if (mine == nullptr) _exit(3);
      NUVGRB_Done(mine);
      _exit(0);
    }
    workers.push_back(worker);
    Sleep(20);
  }
  const int end = tv::test::WaitForked(workers, std::chrono::seconds(60));
  NUVGRB_StopGrabEx(h, 0);
  NUVGRB_Done(h);
  return end;
}

TEST(ForkedWorkersOfAGrabbingProgram, OpenAndCloseTheCard) {
  HostProgram host(tv::test::PrivateFile("devhost.log"));
  ASSERT_TRUE(host.Serves());
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("grabbing_forker"), std::chrono::seconds(180)),
            0);
}

// args: {count file}. Grabs port 0 with a callback that writes the frame count into
// the file, until killed.
TV_CHILD_MAIN(grabbing_counter) {
  FrameCount count;
  count.fd = open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (count.fd < 0 || GrabPort0(&CountFrame, &count) == nullptr) return 2;
  for (;;) pause();
}

int ReadCount(const std::string& path) {
  int n = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &n, sizeof n, 0) != ssize_t(sizeof n)) n = 0;
    close(fd);
  }
  return n;
}

// A program stopped for 8 s inside the named-object table beside a grabbing SDK
// program: the grab goes on meanwhile, and its hot-plug watch stays, so that the
// card pulled and put back afterwards brings its frames back.
TEST(StoppedHolderOfTheTable, LeavesAGrabAndItsHotPlugWatchGoing) {
  HostProgram host(tv::test::PrivateFile("devhost.log"));
  ASSERT_TRUE(host.Serves());
  auto control = [](const std::string& command) {
    bool ok = false;
    return tv::devclient::HostControl(command, &ok);
  };
  const std::string counted = tv::test::PrivateFile("frames");
  const pid_t grabber = tv::test::StartChild("grabbing_counter", {counted});
  const std::string busyReady = tv::test::PrivateFile("busy-ready");
  const pid_t busy = tv::test::StartChild("named_busy", {busyReady});
  struct Reaper {
    pid_t pids[2];
    ~Reaper() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{{busy, grabber}};
  ASSERT_TRUE(tv::test::WaitFor([&] { return ReadCount(counted) >= 3; }));
  ASSERT_TRUE(tv::test::WaitFor([&] { return access(busyReady.c_str(), F_OK) == 0; }));

  ASSERT_TRUE(tv::test::StopInsideNamedTable(busy));
  const auto stopped = std::chrono::steady_clock::now();
  const int beforeStop = ReadCount(counted);
  std::this_thread::sleep_until(stopped + std::chrono::seconds(8));
  EXPECT_GT(ReadCount(counted), beforeStop);
  kill(busy, SIGCONT);

  ASSERT_EQ(control("remove 0"), "ok\n");
  ASSERT_EQ(control("insert 0"), "ok\n");
  // More frames than the grab's buffers could hold from before the removal.
  const int atInsert = ReadCount(counted);
  EXPECT_TRUE(tv::test::WaitFor([&] { return ReadCount(counted) > atInsert + 30; }))
      << ReadCount(counted) << " frames, " << atInsert << " at the insert";
}

}  // namespace
}  // namespace hostile
