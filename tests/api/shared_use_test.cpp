// Many threads of one program, and many programs, on one card: each call answers
// its own status, a released serial claim takes nothing from the next owner, and
// every program gets a pulled card back. The programs are children of the test,
// which serves the card.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "device_client.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace {

constexpr char kModel[] = "TV-SIM";

std::u16string EventName(const std::string& what) {
  const std::string name = "Local\\threads-test-" + what;
  return std::u16string(name.begin(), name.end());
}

// One thread's call, repeated: what it must answer each time.
struct RepeatedCall {
  const char* name;
  NUVGRB_STATUS expected;
  bool paced;  // a request to the driver; the others are refused before any
  std::function<NUVGRB_STATUS()> call;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::atomic<uint32_t> lastWrong{0};
};

// A child's card with port 0 grabbing, its frames not delivered. 0, or the child's
// exit code: 100 without a card, 101 when the grab did not start.
int GrabOnPort0(hNUVGRB* h) {
  *h = NUVGRB_Init();
  if (*h == nullptr) return 100;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  if (NUVGRB_GetDMAAccessEx(*h, 0) != NUVGRB_OK || NUVGRB_PrepareEx(*h, 0, &camera) != NUVGRB_OK ||
      NUVGRB_StartGrabEx(*h, 0, 0, NUVGRB_GRAB_NO_DELIVERY, nullptr) != NUVGRB_OK)
    return 101;
  return 0;
}

// args: none. Port 0 grabs, port 1's UART is claimed (its camera silent); five
// threads repeat calls whose answer never changes. Exit code: the number of
// threads that heard another answer.
TV_CHILD_MAIN(own_status) {
  hNUVGRB h = nullptr;
  if (const int failed = GrabOnPort0(&h)) return failed;
  if (NUVGRB_UART_InitEx(h, 1) != NUVGRB_OK || NUVGRB_UART_SetBREx(h, 1, 115200) != NUVGRB_OK)
    return 102;

  RepeatedCall calls[] = {
      {"statistics", NUVGRB_OK, true,
       [&] {
         NUVGRB_GrabStat stat{};
         return NUVGRB_GetGrabStatEx(h, 0, &stat);
       }},
      {"empty read", NUVGRB_ERR_UART_TIMEOUT, true,
       [&] {
         char data[8];
         uint32_t count = sizeof data;
         const NUVGRB_STATUS s = NUVGRB_UART_ReadEx(h, 1, data, &count, 1);
         return count == 0 ? s : NUVGRB_STATUS(1000 + count);
       }},
      {"write", NUVGRB_OK, true,
       [&] {
         uint32_t count = 1;
         const NUVGRB_STATUS s = NUVGRB_UART_WriteEx(h, 1, "x", &count, 1000);
         return count == 1 ? s : NUVGRB_STATUS(2000 + count);
       }},
      {"unclaimed port", NUVGRB_ERR_NO_ACCESS, false,
       [&] {
         char data[8];
         uint32_t count = sizeof data;
         return NUVGRB_UART_ReadEx(h, 0, data, &count, 1);
       }},
      {"no record", NUVGRB_ERR_INVALID_PARAMETER, false,
       [&] { return NUVGRB_GetGrabStatEx(h, 0, nullptr); }},
  };
  // The requests set the pace: the quick refusals go on until the last request
  // thread has made its rounds, so they meet every one of them.
  constexpr int kRounds = 300;
  std::atomic<int> pacedLeft{0};
  for (const RepeatedCall& c : calls) pacedLeft += c.paced ? 1 : 0;
  std::vector<std::thread> threads;
  for (RepeatedCall& c : calls) {
    threads.emplace_back([&] {
      while (c.paced ? c.done < kRounds : pacedLeft > 0) {
        const NUVGRB_STATUS s = c.call();
        if (s != c.expected) {
          ++c.wrong;
          c.lastWrong = s;
        }
        ++c.done;
      }
      if (c.paced) --pacedLeft;
    });
  }
  for (std::thread& t : threads) t.join();
  int failed = 0;
  for (const RepeatedCall& c : calls) {
    if (c.wrong == 0) continue;
    ++failed;
    fprintf(stderr, "%s: %d of %d calls answered another status (last %u, expected %u)\n", c.name,
            c.wrong.load(), c.done.load(), c.lastWrong.load(), c.expected);
  }
  NUVGRB_StopGrabEx(h, 0);
  NUVGRB_Done(h);
  return failed;
}

TEST(ApiThreadsTest, EachCallAnswersItsOwnStatus) {
  apitest::CardHost host;
  host.Start(1, false, [](tv::cardsim::CardSettings& s) {
    s.port[1].serial = tv::cardsim::SerialMode::kOff;
  });
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("own_status"), std::chrono::minutes(3)), 0);
}

// args: none. Thread A reads port 0 with a long time-out while the main thread
// releases the claim; then the parent claims the port with a handle of its own.
// Exit code 0 when A's read ended without data and as cancelled.
TV_CHILD_MAIN(released_reader) {
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, EventName("released").c_str());
  HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, EventName("answered").c_str());
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 100;
  if (NUVGRB_UART_InitEx(h, 0) != NUVGRB_OK || NUVGRB_UART_SetBREx(h, 0, 115200) != NUVGRB_OK)
    return 101;
  // The port's time-outs known to the handle: the read then goes straight to the
  // driver, so while its thread sleeps the read is what it waits for.
  COMMTIMEOUTS timeouts{};
  if (NUVGRB_UART_GetTimeoutsEx(h, 0, &timeouts) != NUVGRB_OK) return 102;

  std::atomic<pid_t> readerTid{0};
  NUVGRB_STATUS readStatus = NUVGRB_OK;
  char data[64] = {};
  uint32_t count = sizeof data;
  std::thread reader([&] {
    readerTid = pid_t(syscall(SYS_gettid));
    readStatus = NUVGRB_UART_ReadEx(h, 0, data, &count, 3000);
  });
  if (!tv::test::WaitFor([&] { return readerTid != 0 && tv::test::Sleeps(readerTid); })) return 103;
  const NUVGRB_STATUS done = NUVGRB_UART_DoneEx(h, 0);
  SetEvent(released);
  reader.join();
  // The next owner has had its answer (or gave up) before this handle closes.
  WaitForSingleObject(answered, 30000);
  NUVGRB_Done(h);
  if (done != NUVGRB_OK) return 104;
  if (count != 0) {
    fprintf(stderr, "the released read took %u bytes: %.*s\n", count, int(count), data);
    return 105;
  }
  if (readStatus != NUVGRB_ERR_FAILED) {
    fprintf(stderr, "the released read answered %u, not as cancelled\n", readStatus);
    return 106;
  }
  return 0;
}

TEST(ApiThreadsTest, ReleasedUartClaimEndsItsPendingRead) {
  apitest::CardHost host;
  host.Start(1, false);
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, EventName("released").c_str());
  HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, EventName("answered").c_str());
  const pid_t child = tv::test::StartChild("released_reader");
  ASSERT_EQ(WaitForSingleObject(released, 60000), WAIT_OBJECT_0);

  hNUVGRB h = NUVGRB_Init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(NUVGRB_UART_InitEx(h, 0), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_UART_SetBREx(h, 0, 115200), NUVGRB_OK);
  uint32_t count = 2;
  EXPECT_EQ(NUVGRB_UART_WriteEx(h, 0, "i\r", &count, 1000), NUVGRB_OK);
  // The camera's whole answer, however it arrives in pieces.
  std::string answer;
  tv::test::WaitFor(
      [&] {
        char data[64] = {};
        uint32_t n = sizeof data;
        if (NUVGRB_UART_ReadEx(h, 0, data, &n, 100) == NUVGRB_OK) answer.append(data, n);
        return answer.size() >= sizeof kModel + 1;
      },
      std::chrono::seconds(20));
  SetEvent(answered);
  EXPECT_EQ(answer, std::string(kModel) + "\r\n");
  EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  CloseHandle(released);
  CloseHandle(answered);
}

// args: a folder. Opens the card, says so ("open-<pid>"), sees it go away
// ("gone-<pid>") and waits for it to come back. Exit code 0 when it did.
TV_CHILD_MAIN(hotplug_client) {
  const std::string dir = args.at(0) + "/";
  const std::string me = std::to_string(getpid());
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 100;
  uint32_t id = 0;
  if (NUVGRB_GetFPGAImageIDEx(h, &id) != NUVGRB_OK) return 101;
  std::ofstream(dir + "open-" + me);
  if (!tv::test::WaitFor([&] { return NUVGRB_GetFPGAImageIDEx(h, &id) != NUVGRB_OK; })) return 102;
  std::ofstream(dir + "gone-" + me);
  NUVGRB_STATUS last = NUVGRB_OK;
  const bool back = tv::test::WaitFor([&] {
    last = NUVGRB_GetFPGAImageIDEx(h, &id);
    if (last != NUVGRB_OK) Sleep(20);
    return last == NUVGRB_OK;
  });
  NUVGRB_Done(h);
  if (!back) fprintf(stderr, "the card did not come back: %u\n", last);
  return back ? 0 : 103;
}

// Counts the files of a folder whose names begin with `prefix`.
size_t Count(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : tv::test::DirectoryEntries(dir)) n += name.rfind(prefix, 0) == 0;
  return n;
}

// Many more programs than any one object's old table of holders: each of them
// gets the card back after it was pulled and pushed in again.
TEST(ApiProgramsTest, TwentyProgramsEachGetTheCardBack) {
  constexpr size_t kPrograms = 20;
  apitest::CardHost host;
  host.Start(1);
  const std::string dir = tv::test::MakeTempDir("programs");
  std::vector<pid_t> children;
  for (size_t i = 0; i < kPrograms; ++i)
    children.push_back(tv::test::StartChild("hotplug_client", {dir}));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(dir, "open-") == kPrograms; }));
  ASSERT_TRUE(host.host().Remove(0));
  EXPECT_TRUE(tv::test::WaitFor([&] { return Count(dir, "gone-") == kPrograms; }));
  ASSERT_TRUE(host.host().Reinsert(0));
  for (pid_t child : children) EXPECT_EQ(tv::test::WaitChild(child, std::chrono::minutes(2)), 0);
}

// This program starts the device host itself, on a runtime folder of its own; the
// host ends 200 ms after its last client.
void UseAHostOfItsOwn() {
  const std::string runtime = tv::test::MakeTempDir("embedded");
  setenv("TESSAVIEW_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("TESSAVIEW_DEVHOST_PATH", TV_DEVHOST_PROGRAM, 1);
  setenv("TESSAVIEW_DRIVER_PATH", TV_EX_MODULE, 1);
  setenv("TESSAVIEW_DEVHOST_IDLE_MS", "200", 1);
  unsetenv("TESSAVIEW_DEVHOST");
}

// A program with the device host it started itself: its card is pulled during a
// grab and pushed in again well after the host's idle time. Exit code 0 when the
// host was still there for the card and the program got it back.
TV_CHILD_MAIN(waits_for_its_card) {
  UseAHostOfItsOwn();
  hNUVGRB h = nullptr;
  if (const int failed = GrabOnPort0(&h)) return failed;
  bool ok = false;
  if (tv::devclient::HostControl("remove 0", &ok) != "ok\n") return 102;
  uint32_t id = 0;
  if (!tv::test::WaitFor([&] { return NUVGRB_GetFPGAImageIDEx(h, &id) != NUVGRB_OK; })) return 103;
  // Ten times the host's idle time: a host without clients has ended by now.
  Sleep(2000);
  const std::string inserted = tv::devclient::HostControl("insert 0", &ok);
  if (inserted != "ok\n") {
    fprintf(stderr, "insert: %s", inserted.c_str());
    return 104;
  }
  if (!tv::test::WaitFor([&] { return NUVGRB_GetFPGAImageIDEx(h, &id) == NUVGRB_OK; })) return 105;
  // The card takes grabs again (once the restore of the claims is through).
  if (!tv::test::WaitFor([&] {
        NUVGRB_StopGrabEx(h, 0);
        return NUVGRB_StartGrabEx(h, 0, 0, NUVGRB_GRAB_NO_DELIVERY, nullptr) == NUVGRB_OK;
      }))
    return 106;
  NUVGRB_StopGrabEx(h, 0);
  NUVGRB_Done(h);
  return 0;
}

TEST(ApiProgramsTest, ProgramWaitingForItsCardKeepsTheHostItStarted) {
  EXPECT_EQ(
      tv::test::WaitChild(tv::test::StartChild("waits_for_its_card"), std::chrono::minutes(2)), 0);
}

// A program of the user's beside the card's. args: {what, folder}. "filler" takes
// every name it may and holds them; "blind" and "namespace" (run in a PID namespace
// of its own) make a name, the first out of file descriptors. Each says it is
// ready ("neighbour-ready") and ends when the folder holds "stop".
TV_CHILD_MAIN(names_neighbour) {
  const std::string& what = args.at(0);
  const std::string dir = args.at(1) + "/";
  int taken = 0;
  if (what == "filler") {
    while (CreateMutexA(nullptr, FALSE, ("filler-" + std::to_string(taken)).c_str()))
      if (++taken == 4096) return 2;
    std::ofstream(dir + "neighbour-ready");
    for (;;) pause();
  }
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "neighbour-first");
  if (!first) return 3;
  std::ofstream(dir + "neighbour-ready");
  std::vector<int> fds;
  if (what == "blind") {
    // Once with descriptors to spare: a sanitizer's first check of a type needs one.
    if (HANDLE y = CreateEventA(nullptr, TRUE, FALSE, "neighbour-0")) CloseHandle(y);
    Sleep(1);
    const rlimit low{64, 64};
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) fds.push_back(fd);
  }
  struct stat st {};
  while (stat((dir + "stop").c_str(), &st) != 0) {
    HANDLE y = CreateEventA(nullptr, TRUE, FALSE, ("neighbour-" + std::to_string(++taken)).c_str());
    if (y) CloseHandle(y);
    Sleep(100);
  }
  for (int fd : fds) close(fd);  // a sanitizer's report at exit needs one
  return 0;
}

// Three programs with the device host they started waiting for their pulled card,
// and another program beside them (started first, so the host starts beside it).
// args: {neighbour ("none": none), folder, "elsewhere" when the three run each in a
// PID namespace of its own}. 0 when all three get the card back.
TV_CHILD_MAIN(card_waiters_beside) {
  const std::string& what = args.at(0);
  const std::string dir = args.at(1);
  const bool elsewhere = args.at(2) == "elsewhere";
  UseAHostOfItsOwn();
  pid_t neighbour = -1;
  if (what != "none") {
    neighbour = what == "namespace"
                    ? tv::test::StartChildInPidNamespace("names_neighbour", {what, dir})
                    : tv::test::StartChild("names_neighbour", {what, dir});
    if (!tv::test::WaitFor([&] { return Count(dir, "neighbour-ready") == 1; })) return 110;
  }
  // A program waiting in a namespace of its own would start a host there: this one
  // starts it here, and lets go of it once they have the card.
  HANDLE starter = INVALID_HANDLE_VALUE;
  if (elsewhere) {
    starter = CreateFileW(u"\\\\.\\TSVWEX_00", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (starter == INVALID_HANDLE_VALUE) return 117;
  }
  // One after the other: the first starts the host, the others find it.
  std::vector<pid_t> waiters;
  for (size_t i = 0; i < 3; ++i) {
    waiters.push_back(
        elsewhere ? tv::test::StartChildInPidNamespace("hotplug_client", {dir}, pid_t(100 + i))
                  : tv::test::StartChild("hotplug_client", {dir}));
    if (!tv::test::WaitFor([&] { return Count(dir, "open-") == i + 1; })) {
      fprintf(stderr, "program %zu did not open the card\n", i);
      return 111;
    }
  }
  if (starter != INVALID_HANDLE_VALUE) CloseHandle(starter);
  bool ok = false;
  if (tv::devclient::HostControl("remove 0", &ok) != "ok\n") return 112;
  if (!tv::test::WaitFor([&] { return Count(dir, "gone-") == waiters.size(); })) return 113;
  // Ten times the host's idle time: a host without clients has ended by now.
  Sleep(2000);
  const std::string inserted = tv::devclient::HostControl("insert 0", &ok);
  int failed = 0;
  if (inserted != "ok\n") {
    fprintf(stderr, "insert: %s", inserted.c_str());
    failed = 114;
  }
  for (pid_t waiter : waiters)
    if (failed != 0) {
      tv::test::KillChild(waiter);
    } else if (const int code = tv::test::WaitChild(waiter, std::chrono::minutes(2)); code != 0) {
      fprintf(stderr, "a program waiting for its card answered %d\n", code);
      failed = 115;
    }
  std::ofstream(dir + "/stop");
  if (what == "filler")
    tv::test::KillChild(neighbour);
  else if (neighbour > 0 && tv::test::WaitChild(neighbour) != 0)
    failed = failed != 0 ? failed : 116;
  return failed;
}

struct BesideCase {
  const char* name;
  const char* neighbour;
  bool waitersElsewhere;
};

class CardWaitersBeside : public testing::TestWithParam<BesideCase> {};

TEST_P(CardWaitersBeside, AllGetTheCardBack) {
  const BesideCase& c = GetParam();
  if ((std::string(c.neighbour) == "namespace" || c.waitersElsewhere) &&
      !tv::test::CanUnsharePidNamespace())
    GTEST_SKIP() << "no PID namespace of its own can be made here";
  const std::string dir = tv::test::MakeTempDir("beside");
  const pid_t waiters = tv::test::StartChild(
      "card_waiters_beside", {c.neighbour, dir, c.waitersElsewhere ? "elsewhere" : "here"});
  EXPECT_EQ(tv::test::WaitChild(waiters, std::chrono::minutes(3)), 0);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, CardWaitersBeside,
                         testing::Values(BesideCase{"HoldingEveryNameItMay", "filler", false},
                                         BesideCase{"OutOfDescriptors", "blind", false},
                                         BesideCase{"InAnotherPidNamespace", "namespace", false},
                                         BesideCase{"WaitersInPidNamespacesOfTheirOwn", "none",
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
