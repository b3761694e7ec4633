// The device host with the tests' own driver, reached through the Win32 calls a
// user-mode client makes (in this process and in child processes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <setupapi.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
// The kernel's headers come after the Win32 layer's, whose names they leave alone.
#include <wdf.h>

#include "devhost/host.h"
#include "test_device.h"
#include "test_driver.h"
#include "tv_test.h"
#include "win32/clock.h"

namespace tv::devclient {
std::string HostControl(const std::string& command, bool* ok);
}

namespace {

constexpr DWORD kOverlapped = FILE_FLAG_OVERLAPPED;

std::string Control(const std::string& command) {
  bool ok = false;
  std::string answer = tv::devclient::HostControl(command, &ok);
  EXPECT_TRUE(ok) << command;
  return answer;
}

// Runs the host program with arguments; its standard output.
// `environment` is prefixed to the command line ("NAME=value ...").
std::string RunProgram(const std::string& arguments, const std::string& environment = "") {
  std::string output;
  FILE* p =
      popen((environment + " " + TV_DEVHOST_PROGRAM + " " + arguments + " 2>&1").c_str(), "r");
  if (!p) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p)) output += buffer;
  pclose(p);
  return output;
}

// A raw connection to this process's host socket, as a client's first step; -1 if
// the connect fails.
int ConnectToHostSocket() {
  const std::string path = tv::test::RuntimeDir() + "/devhost.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HANDLE OpenDevice(const char16_t* path, DWORD flags = 0) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, flags, nullptr);
}

TestStats Stats(HANDLE h) {
  TestStats s{};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof s, &n, nullptr));
  return s;
}

// Overlapped request with its own event.
struct Async {
  OVERLAPPED ov{};
  uint32_t out = 0;
  Async() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Async() { CloseHandle(ov.hEvent); }
  BOOL Start(HANDLE h, DWORD code) {
    return DeviceIoControl(h, code, nullptr, 0, &out, sizeof out, nullptr, &ov);
  }
};

class DeviceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_TEST_DRIVER, &error)) << error;
    devices_[0] = std::make_shared<TestDevice>(0x0042);
    devices_[1] = std::make_shared<TestDevice>(0x0043);
    ASSERT_EQ(host_.AddDevice(devices_[0]), 0);
    ASSERT_EQ(host_.AddDevice(devices_[1]), 1);
    ASSERT_TRUE(host_.Listen(&error)) << error;
  }
  void TearDown() override {
    host_.Stop();
    EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
  }

  tv::devhost::Host host_;
  std::shared_ptr<TestDevice> devices_[2];
};

TEST_F(DeviceHostTest, EchoesThroughTheSymbolicLink) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char in[] = "frame grabber", out[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, sizeof in, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, sizeof in);
  EXPECT_STREQ(out, in);
  CloseHandle(h);
}

// Buffers up to the inline limit travel in the message; larger ones in a lent memfd.
class EchoSizeTest : public DeviceHostTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EchoSizeTest, ReturnsEveryByte) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_01");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> in(GetParam()), out(GetParam() + 16, 0xEE);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 1);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, in.data(), DWORD(in.size()), out.data(),
                              DWORD(out.size()), &n, nullptr));
  EXPECT_EQ(n, in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(out.back(), 0xEE);  // nothing past the information bytes is written back
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EchoSizeTest, ::testing::Values(1, 4096, 65400, 70000, 3 << 20),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

struct MethodCase {
  const char* name;
  DWORD code;
  size_t size;
};

class TransferMethodTest : public DeviceHostTest,
                           public ::testing::WithParamInterface<MethodCase> {};

// Every transfer method, with buffers inside and beyond what one message carries.
TEST_P(TransferMethodTest, EchoesTheInput) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  std::vector<uint8_t> in(GetParam().size), out(GetParam().size, 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 13 + 5);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, GetParam().code, in.data(), DWORD(in.size()), out.data(),
                              DWORD(out.size()), &n, nullptr));
  EXPECT_EQ(n, in.size());
  EXPECT_EQ(in, out);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, TransferMethodTest,
    ::testing::Values(MethodCase{"InDirectSmall", IOCTL_TEST_ECHO_IN_DIRECT, 100},
                      MethodCase{"InDirectLarge", IOCTL_TEST_ECHO_IN_DIRECT, 200000},
                      MethodCase{"OutDirectSmall", IOCTL_TEST_ECHO_OUT_DIRECT, 100},
                      MethodCase{"OutDirectLarge", IOCTL_TEST_ECHO_OUT_DIRECT, 200000},
                      MethodCase{"NeitherSmall", IOCTL_TEST_ECHO_NEITHER, 100},
                      MethodCase{"NeitherLarge", IOCTL_TEST_ECHO_NEITHER, 200000}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceHostTest, WriteFileThenReadFile) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_01");
  const char text[] = "camera link";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, text, sizeof text, &n, nullptr));
  EXPECT_EQ(n, sizeof text);
  char back[64] = {};
  ASSERT_TRUE(ReadFile(h, back, sizeof back, &n, nullptr));
  EXPECT_EQ(n, sizeof text);
  EXPECT_STREQ(back, text);
  std::vector<uint8_t> tooLong(5000, 1);
  EXPECT_FALSE(WriteFile(h, tooLong.data(), DWORD(tooLong.size()), &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

// A driver that reports more bytes than the caller's buffer holds never makes the
// caller read or receive past it.
TEST_F(DeviceHostTest, InformationIsBoundedByTheOutputLength) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  uint8_t out[8 + 4];
  memset(out, 0xAA, sizeof out);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_OVERSTATE, nullptr, 0, out, 8, &n, nullptr));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(out[8], 0xAA);
  CloseHandle(h);
}

TEST_F(DeviceHostTest, RemovalCancelsTheRequestsTheDriverHolds) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  Async a;
  ASSERT_FALSE(a.Start(h, IOCTL_TEST_PENDING));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));
  CloseHandle(control);
  ASSERT_TRUE(host_.Remove(0));
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(h, &a.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  CloseHandle(h);
}

TEST_F(DeviceHostTest, PendingRequestCompletesFromAnotherThread) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  Async a;
  ASSERT_FALSE(a.Start(h, IOCTL_TEST_PENDING));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  DWORD n = 99;
  EXPECT_FALSE(GetOverlappedResult(h, &a.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(other).kept == 1; }));

  DWORD ignored;
  ASSERT_TRUE(DeviceIoControl(other, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &ignored,
                              nullptr));
  ASSERT_EQ(WaitForSingleObject(a.ov.hEvent, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &a.ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_GT(a.out, 0u);
  CloseHandle(h);
  CloseHandle(other);
}

TEST_F(DeviceHostTest, GetOverlappedResultWaitsWithoutAnEvent) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  OVERLAPPED ov{};
  uint32_t out = 0;
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_TEST_PENDING, nullptr, 0, &out, sizeof out, nullptr, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  std::thread completer([&] {
    tv::test::WaitFor([&] { return Stats(other).kept == 1; });
    DWORD ignored;
    DeviceIoControl(other, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &ignored, nullptr);
  });
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  completer.join();
  CloseHandle(h);
  CloseHandle(other);
}

// Threads sharing one handle read one another's replies: each must still get its own.
struct SharedHandleCase {
  const char* name;
  bool overlapped;  // with a request kept pending all along, which the reader thread waits for
};

class SharedHandleTest : public DeviceHostTest,
                         public ::testing::WithParamInterface<SharedHandleCase> {};

TEST_P(SharedHandleTest, EveryCallerGetsItsOwnReply) {
  const bool overlapped = GetParam().overlapped;
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", overlapped ? kOverlapped : 0);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Async kept;
  if (overlapped) {
    ASSERT_FALSE(kept.Start(h, IOCTL_TEST_PENDING));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  constexpr int kThreads = 4, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t in[2] = {uint32_t(t), uint32_t(i)};
        uint32_t out[2] = {~0u, ~0u};
        DWORD n = 0;
        BOOL ok;
        if (overlapped) {
          OVERLAPPED ov{};  // no event: GetOverlappedResult waits on the request itself
          ok = DeviceIoControl(h, IOCTL_TEST_ECHO, const_cast<uint32_t*>(in), sizeof in, out,
                               sizeof out, nullptr, &ov) ||
               (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &ov, &n, TRUE));
          if (ok) GetOverlappedResult(h, &ov, &n, FALSE);
        } else {
          ok = DeviceIoControl(h, IOCTL_TEST_ECHO, const_cast<uint32_t*>(in), sizeof in, out,
                               sizeof out, &n, nullptr);
        }
        if (!ok || n != sizeof out || memcmp(in, out, sizeof in) != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  if (overlapped) {
    DWORD ignored;
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0,
                                &ignored, nullptr));
    ASSERT_EQ(WaitForSingleObject(kept.ov.hEvent, 10000), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &kept.ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
  }
  CloseHandle(h);
  CloseHandle(other);
}

INSTANTIATE_TEST_SUITE_P(Callers, SharedHandleTest,
                         ::testing::Values(SharedHandleCase{"Synchronous", false},
                                           SharedHandleCase{"OverlappedBesideAPendingOne", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
  const char* name;
  NTSTATUS status;
  BOOL success;
  DWORD error;
};

class ResultWordTest : public DeviceHostTest, public ::testing::WithParamInterface<StatusCase> {};

// The driver's result word and byte count come back whatever the status.
TEST_P(ResultWordTest, ComesBackWithTheStatus) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  uint32_t out = 0;
  DWORD n = 0;
  NTSTATUS in = GetParam().status;
  SetLastError(0);
  BOOL ok = DeviceIoControl(h, IOCTL_TEST_STATUS, &in, sizeof in, &out, sizeof out, &n, nullptr);
  EXPECT_EQ(ok, GetParam().success);
  if (!ok) {
    EXPECT_EQ(GetLastError(), GetParam().error);
  }
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out, 0x0BADF00Du);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ResultWordTest,
    ::testing::Values(StatusCase{"Success", STATUS_SUCCESS, TRUE, 0},
                      StatusCase{"TimeoutIsSuccess", STATUS_TIMEOUT, TRUE, 0},
                      StatusCase{"AccessDenied", STATUS_ACCESS_DENIED, FALSE, ERROR_ACCESS_DENIED},
                      StatusCase{"Cancelled", STATUS_CANCELLED, FALSE, ERROR_OPERATION_ABORTED},
                      StatusCase{"InvalidDeviceRequest", STATUS_INVALID_DEVICE_REQUEST, FALSE,
                                 ERROR_INVALID_FUNCTION}),
    [](const auto& info) { return info.param.name; });

// An overlapped request the driver completes within its dispatch returns its
// outcome at once, as on the system, never ERROR_IO_PENDING; its event is set all
// the same. Beside a request the driver keeps (as the SDK keeps one per handle),
// the connection's reader thread is waiting too and must not take the answer.
struct AtOnceCase {
  const char* name;
  NTSTATUS status;
  BOOL success;
  DWORD error;
  bool besideAKeptOne;
};

class CompletedAtOnceTest : public DeviceHostTest,
                            public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(CompletedAtOnceTest, ReturnsItsOutcomeNotPending) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  Async kept;
  if (GetParam().besideAKeptOne) {
    ASSERT_FALSE(kept.Start(h, IOCTL_TEST_PENDING));
  }
  // Repeated: a reply that merely overtook the caller returned completed now and then.
  for (int i = 0; i < 20; ++i) {
    Async a;
    NTSTATUS in = GetParam().status;
    DWORD n = 0;
    SetLastError(0);
    BOOL ok =
        DeviceIoControl(h, IOCTL_TEST_STATUS, &in, sizeof in, &a.out, sizeof a.out, &n, &a.ov);
    ASSERT_EQ(ok, GetParam().success) << "request " << i;
    if (!ok) {
      ASSERT_EQ(GetLastError(), GetParam().error) << "request " << i;
    }
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(a.out, 0x0BADF00Du);
    EXPECT_EQ(WaitForSingleObject(a.ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetOverlappedResult(h, &a.ov, &n, FALSE), GetParam().success);
  }
  if (GetParam().besideAKeptOne) {
    DWORD ignored;
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0,
                                &ignored, nullptr));
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &kept.ov, &n, TRUE));
    EXPECT_EQ(n, 4u);
  }
  CloseHandle(h);
  CloseHandle(other);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CompletedAtOnceTest,
                         ::testing::Values(AtOnceCase{"Success", STATUS_SUCCESS, TRUE, 0, false},
                                           AtOnceCase{"Refusal", STATUS_ACCESS_DENIED, FALSE,
                                                      ERROR_ACCESS_DENIED, false},
                                           AtOnceCase{"SuccessBesideAKeptOne", STATUS_SUCCESS, TRUE,
                                                      0, true},
                                           AtOnceCase{"RefusalBesideAKeptOne", STATUS_ACCESS_DENIED,
                                                      FALSE, ERROR_ACCESS_DENIED, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeviceHostTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  Async mine, theirs;
  ASSERT_FALSE(mine.Start(h, IOCTL_TEST_PENDING));
  std::thread([&] { theirs.Start(h, IOCTL_TEST_PENDING); }).join();
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(other).kept == 2; }));

  ASSERT_TRUE(CancelIo(h));
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(h, &mine.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(GetOverlappedResult(h, &theirs.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

  ASSERT_TRUE(CancelIoEx(h, &theirs.ov));
  EXPECT_FALSE(GetOverlappedResult(h, &theirs.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(h, &theirs.ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  CloseHandle(h);
  CloseHandle(other);
}

TEST_F(DeviceHostTest, CloseCancelsPendingRequestsThenRunsCloseCallback) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00");
  Async a, b;
  ASSERT_FALSE(a.Start(h, IOCTL_TEST_PENDING));
  ASSERT_FALSE(b.Start(h, IOCTL_TEST_PENDING));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(other).kept == 2; }));
  TestStats before = Stats(other);
  CloseHandle(h);
  ASSERT_EQ(WaitForSingleObject(a.ov.hEvent, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(b.ov.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(NTSTATUS(a.ov.Internal), STATUS_CANCELLED);
  EXPECT_EQ(NTSTATUS(b.ov.Internal), STATUS_CANCELLED);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(other).closes == before.closes + 1; }));
  EXPECT_EQ(Stats(other).cancels, before.cancels + 2);
  EXPECT_EQ(Stats(other).kept, 0u);
  CloseHandle(other);
}

// Cancellation and completion race from two threads over 10 000 requests (in
// batches); each must end exactly once (the request checker fails the test on a
// second completion, and a lost one never signals its event).
TEST_F(DeviceHostTest, CancelRacingCompletionCompletesEveryRequestOnce) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr int kBatch = 50, kRounds = 200;
  std::vector<Async> batch(kBatch);
  int cancelled = 0, completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& a : batch) {
      ResetEvent(a.ov.hEvent);
      // The previous round's completion runs in a work item and may still take a
      // request of this round, which then answers at once: it counts as completed.
      if (!a.Start(h, IOCTL_TEST_PENDING)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << round;
      }
    }
    std::thread canceller([&] {
      for (auto& a : batch) CancelIoEx(h, &a.ov);
    });
    DWORD ignored;
    DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &ignored,
                    nullptr);
    canceller.join();
    for (auto& a : batch) {
      ASSERT_EQ(WaitForSingleObject(a.ov.hEvent, 10000), WAIT_OBJECT_0) << round;
      DWORD n;
      if (GetOverlappedResult(h, &a.ov, &n, TRUE)) {
        ++completed;
      } else {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED)) << round;
        ++cancelled;
      }
    }
  }
  EXPECT_EQ(cancelled + completed, kBatch * kRounds);
  host_.Flush();
  EXPECT_EQ(Stats(control).kept, 0u);
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(DeviceHostTest, SequentialQueuePresentsTheNextRequestOnlyAfterCompletion) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  Async first, second;
  ASSERT_FALSE(first.Start(h, IOCTL_TEST_SEQ));
  ASSERT_FALSE(second.Start(h, IOCTL_TEST_SEQ));
  uint32_t base = 0;
  ASSERT_TRUE(tv::test::WaitFor([&] { return (base = Stats(control).seqPresented) >= 1; }));
  host_.Flush();
  EXPECT_EQ(Stats(control).seqPresented, base);  // the second waits

  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_SEQ_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(GetOverlappedResult(h, &first.ov, &n, TRUE));
  EXPECT_EQ(first.out, base);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).seqPresented == base + 1; }));
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_SEQ_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(GetOverlappedResult(h, &second.ov, &n, TRUE));
  EXPECT_EQ(second.out, base + 1);
  CloseHandle(h);
  CloseHandle(control);
}

// A passive-level thread that takes the device lock keeps the device's callbacks
// out until it lets go: requests sent all through its hold are each served before
// or after it, never halfway, and none is lost.
TEST_F(DeviceHostTest, ADeviceLockTakenByAWorkItemKeepsTheCallbacksOut) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  for (int round = 0; round < 3; ++round) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint32_t ms = 200;
    BOOL done =
        DeviceIoControl(h, IOCTL_TEST_HOLD_DEVICE_LOCK, &ms, sizeof ms, nullptr, 0, nullptr, &ov);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    do {
      char in[] = "held", out[8] = {};
      DWORD n = 0;
      ASSERT_TRUE(
          DeviceIoControl(control, IOCTL_TEST_ECHO, in, sizeof in, out, sizeof out, &n, nullptr));
      EXPECT_STREQ(out, in);
    } while (WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE)) << "round " << round;
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(Stats(control).lockOverlaps, 0u);
  CloseHandle(h);
  CloseHandle(control);
}

// A queue presents what waits in it in turns, a request of each file object at a
// time: a stream of one client's requests does not hold back another's.
TEST_F(DeviceHostTest, AQueuePresentsTheFileObjectsRequestsInTurns) {
  HANDLE busy = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE other = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  const uint32_t base = Stats(control).seqPresented;
  std::vector<Async> stream(20);
  for (Async& a : stream) ASSERT_FALSE(a.Start(busy, IOCTL_TEST_SEQ));
  // Answered after every request sent before it on the handle reached its queue.
  Async echo;
  char in = 'x', out = 0;
  DWORD n;
  if (!DeviceIoControl(busy, IOCTL_TEST_ECHO, &in, 1, &out, 1, nullptr, &echo.ov)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(busy, &echo.ov, &n, TRUE));
  Async late;
  ASSERT_FALSE(late.Start(other, IOCTL_TEST_SEQ));
  host_.Flush();
  // Each answer holds the number of requests presented when it was let go.
  for (uint32_t released = 0; released <= stream.size(); ++released) {
    ASSERT_TRUE(
        tv::test::WaitFor([&] { return Stats(control).seqPresented == base + released + 1; }));
    ASSERT_TRUE(
        DeviceIoControl(control, IOCTL_TEST_SEQ_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
  }
  ASSERT_TRUE(GetOverlappedResult(other, &late.ov, &n, TRUE));
  EXPECT_LE(late.out, base + 3) << "it waited for the other file's whole stream";
  for (Async& a : stream) ASSERT_TRUE(GetOverlappedResult(busy, &a.ov, &n, TRUE));
  CloseHandle(busy);
  CloseHandle(other);
  CloseHandle(control);
}

// A direct buffer is probed and locked before the driver sees the request: its
// pages are present before the device writes, never faulted in under the first
// frames.
TEST_F(DeviceHostTest, OutDirectBufferPagesArePresentWhenTheDriverGetsTheRequest) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  const size_t pages = 64;
  auto* frames = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(frames, nullptr);
  std::vector<unsigned char> present(pages);
  ASSERT_EQ(mincore(frames, pages * 4096, present.data()), 0);
  ASSERT_EQ(std::count(present.begin(), present.end(), 0), long(pages)) << "never touched yet";
  Async direct;
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_TEST_DIRECT, nullptr, 0, frames + 100,
                               DWORD(pages * 4096 - 200), nullptr, &direct.ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));
  ASSERT_EQ(mincore(frames, pages * 4096, present.data()), 0);
  EXPECT_EQ(std::count_if(present.begin(), present.end(), [](unsigned char p) { return !(p & 1); }),
            0)
      << "pages still to be faulted in";
  ASSERT_TRUE(CancelIoEx(h, &direct.ov));
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(h, &direct.ov, &n, TRUE));
  CloseHandle(h);
  CloseHandle(control);
  VirtualFree(frames, 0, MEM_RELEASE);
}

TEST_F(DeviceHostTest, OutDirectDmaIsSeenInVirtualAllocPagesWhilePending) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  const size_t size = 3 * 4096;
  auto* frames =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(frames, nullptr);
  Async direct;
  ASSERT_FALSE(
      DeviceIoControl(h, IOCTL_TEST_DIRECT, nullptr, 0, frames, DWORD(size), nullptr, &direct.ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));

  // Across a page boundary, by the device's DMA through the IOMMU.
  uint32_t fill[3] = {4000, 300, 7};
  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_DMA_FILL, fill, sizeof fill, nullptr, 0, &n, nullptr));
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(frames[4000 + i], uint8_t(7 + i)) << i;
  EXPECT_EQ(frames[3999], 0);
  EXPECT_EQ(frames[4300], 0);
  EXPECT_FALSE(GetOverlappedResult(h, &direct.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  EXPECT_GE(Stats(control).dpcs, 1u);

  ASSERT_TRUE(CancelIoEx(h, &direct.ov));
  EXPECT_FALSE(GetOverlappedResult(h, &direct.ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(host_.IommuFaults(), 0u);
  CloseHandle(h);
  CloseHandle(control);
  VirtualFree(frames, 0, MEM_RELEASE);
}

// Memory that is not VirtualAlloc's goes through a bounce buffer copied back at completion.
TEST_F(DeviceHostTest, OutDirectIntoOrdinaryMemoryIsCopiedBackAtCompletion) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  std::vector<uint8_t> buffer(100000, 0x55);
  Async direct;
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_TEST_DIRECT, nullptr, 0, buffer.data(),
                               DWORD(buffer.size()), nullptr, &direct.ov));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));
  uint32_t fill[3] = {10, 20, 100};
  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_DMA_FILL, fill, sizeof fill, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(GetOverlappedResult(h, &direct.ov, &n, TRUE));
  EXPECT_EQ(buffer[9], 0x55);
  EXPECT_EQ(buffer[10], 100);
  EXPECT_EQ(buffer[29], 119);
  EXPECT_EQ(buffer[30], 0x55);
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(DeviceHostTest, DmaOutsideEveryMappingIsAFaultNotAWrite) {
  uint8_t data[16] = {1};
  uint64_t before = host_.IommuFaults();
  EXPECT_FALSE(devices_[0]->RawDmaWrite(0x1000, data, sizeof data));
  EXPECT_FALSE(devices_[0]->RawDmaWrite(~0ull - 4, data, sizeof data));
  size_t produced = 1;
  EXPECT_FALSE(devices_[0]->RawDmaWriteFrom(0x1000, 7, 16, &produced));
  EXPECT_EQ(produced, 0u) << "nothing made where nothing may be written";
  EXPECT_EQ(host_.IommuFaults(), before + 3);
}

TEST_F(DeviceHostTest, RegisterAccessReachesTheDeviceModel) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_01");
  uint64_t in = 0x1122334455667788ull, out = 0;
  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_TEST_REGISTER, &in, sizeof in, &out, sizeof out, &n, nullptr));
  EXPECT_EQ(out, in);
  EXPECT_EQ(devices_[1]->ReadRegister64(0, TESTDEV_SCRATCH), in);
  CloseHandle(h);
}

TEST_F(DeviceHostTest, SetupApiListsTheInterfacesOfBothDevices) {
  const GUID guid = TEST_INTERFACE_GUID;
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<uint32_t> instances;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  DWORD index = 0;
  for (; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data); ++index) {
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> storage(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    HANDLE h = OpenDevice(detail->DevicePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char16_t name[32] = {};
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_TEST_FILE_NAME, nullptr, 0, name, sizeof name, &n, nullptr));
    EXPECT_EQ(std::u16string(name, n / 2), u"\\main");
    instances.push_back(Stats(h).instance);
    CloseHandle(h);
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
  EXPECT_THAT(instances, ::testing::UnorderedElementsAre(0u, 1u));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// A host that ends after its idle time may have let a client's connection into its
// queue a moment before: it closes that connection unanswered. Here the socket path
// leads to such a host (a listener that never accepts) when the client connects;
// the path is then given up and taken by the host that serves, and the ending one
// closes. The client's first call gets its answer from the serving host, as it
// would from one it had started itself.
struct FirstCallCase {
  const char* name;
  bool open;  // CreateFile, else the device list
};

class HostEndingAsAClientComes : public ::testing::TestWithParam<FirstCallCase> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_TEST_DRIVER, &error)) << error;
    device_ = std::make_shared<TestDevice>(0x0042);
    ASSERT_EQ(host_.AddDevice(device_), 0);
  }
  void TearDown() override {
    host_.Stop();
    EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
  }

  tv::devhost::Host host_;
  std::shared_ptr<TestDevice> device_;
};

TEST_P(HostEndingAsAClientComes, TheClientsFirstCallIsAnsweredByTheNextHost) {
  // The ending host's socket, put in place as a host puts its own.
  const std::string path = tv::test::RuntimeDir() + "/devhost.sock";
  const std::string made = path + ".ending";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, made.c_str(), made.size() + 1);
  const int ending = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(ending, 0);
  ASSERT_EQ(bind(ending, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(ending, 8), 0);
  ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);

  std::atomic<bool> answered{false};
  std::thread client([&] {
    if (GetParam().open) {
      HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
      answered = h != INVALID_HANDLE_VALUE;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return;
    }
    const GUID guid = TEST_INTERFACE_GUID;
    HDEVINFO set =
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    answered =
        set != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data);
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  });
  // The client's connection waits in the ending host's queue.
  pollfd queued{ending, POLLIN, 0};
  EXPECT_EQ(poll(&queued, 1, 60000), 1);
  // The ending host lets its path go; the serving one takes it.
  unlink(path.c_str());
  std::string error;
  EXPECT_TRUE(host_.Listen(&error)) << error;
  close(ending);
  client.join();
  EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(FirstCalls, HostEndingAsAClientComes,
                         ::testing::Values(FirstCallCase{"Open", true},
                                           FirstCallCase{"DeviceList", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A COM-port name linked to an interface (as the serial-port request does) opens the
// interface, file name included.
TEST_F(DeviceHostTest, LinkToAnInterfaceOpensItWithItsReferenceString) {
  const GUID guid = TEST_INTERFACE_GUID;
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
  std::vector<uint8_t> storage(1024);
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, DWORD(storage.size()), nullptr,
                                               nullptr));
  SetupDiDestroyDeviceInfoList(set);
  std::u16string target = u"\\??\\" + std::u16string(detail->DevicePath).substr(4);

  UNICODE_STRING link, to;
  RtlInitUnicodeString(&link, u"\\DosDevices\\COM9");
  RtlInitUnicodeString(&to, target.c_str());
  ASSERT_EQ(IoCreateSymbolicLink(&link, &to), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &to), STATUS_OBJECT_NAME_COLLISION);
  HANDLE h = OpenDevice(u"\\\\.\\COM9");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t name[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_FILE_NAME, nullptr, 0, name, sizeof name, &n, nullptr));
  EXPECT_EQ(std::u16string(name, n / 2), u"\\main");
  CloseHandle(h);
  ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(OpenDevice(u"\\\\.\\COM9"), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceHostTest, SetupApiRejectsAWrongRecordSize) {
  const GUID guid = TEST_INTERFACE_GUID;
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data - 4;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceHostTest, RemoveAndReinsertSignalTheNamedEvents) {
  HANDLE added = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\TVTest_Added_Event");
  HANDLE removed =
      OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\TVTest_Removed_Event");
  ASSERT_NE(added, nullptr);
  ASSERT_NE(removed, nullptr);
  ResetEvent(added);
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(host_.Remove(0));
  EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(removed, 0), DWORD(WAIT_TIMEOUT));  // one signal, one waiter
  DWORD n;
  char in[4] = {1, 2, 3, 4}, out[4];
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, 4, out, 4, &n, nullptr));
  EXPECT_EQ(OpenDevice(u"\\\\.\\TVTEST_00"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseHandle(h);

  ASSERT_TRUE(host_.Reinsert(0));
  EXPECT_EQ(WaitForSingleObject(added, 0), WAIT_OBJECT_0);
  h = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Stats(h).instance, 0u);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, 4, out, 4, &n, nullptr));
  CloseHandle(h);
  CloseHandle(added);
  CloseHandle(removed);
}

// A re-inserted device's driver gets requests only once its preparation and D0
// entry have finished: one sent while the card is still being prepared waits for
// them, and its answer is its own.
TEST_F(DeviceHostTest, ARequestSentDuringPreparationWaitsUntilTheDeviceHasStarted) {
  ASSERT_TRUE(host_.Remove(0));
  devices_[0]->ClosePrepareGate();
  std::thread inserter([&] { EXPECT_TRUE(host_.Reinsert(0)); });
  struct Opener {
    TestDevice& device;
    std::thread& thread;
    ~Opener() {
      device.OpenPrepareGate();
      if (thread.joinable()) thread.join();
    }
  } opener{*devices_[0], inserter};
  devices_[0]->WaitForPrepareAtGate();
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char in[4] = {5, 6, 7, 8}, out[4] = {};
  Async a;
  const BOOL answered = DeviceIoControl(h, IOCTL_TEST_ECHO, in, 4, out, 4, nullptr, &a.ov);
  EXPECT_FALSE(answered) << "served while the card was being prepared";
  if (!answered) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // Nothing tells when the host holds the request; one let through would be
    // answered at once, well within this.
    EXPECT_EQ(WaitForSingleObject(a.ov.hEvent, 300), DWORD(WAIT_TIMEOUT));
  }
  devices_[0]->OpenPrepareGate();
  inserter.join();
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &a.ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(in, out, 4), 0);
  CloseHandle(h);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  EXPECT_EQ(Stats(control).beforeStart, 0u);
  CloseHandle(control);
}

TEST_F(DeviceHostTest, PowerDownHoldsRequestsUntilPowerUp) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  ASSERT_TRUE(host_.PowerDown(0));
  char in[4] = {9, 8, 7, 6}, out[4] = {};
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, 4, out, 4, nullptr, &ov));
  host_.Flush();
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_TIMEOUT));
  ASSERT_TRUE(host_.PowerUp(0));
  DWORD n;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(memcmp(in, out, 4), 0);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_F(DeviceHostTest, PowerDownStopsAndPowerUpResumesTheRequestsTheDriverHolds) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  Async a;
  ASSERT_FALSE(a.Start(h, IOCTL_TEST_PENDING));
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));
  TestStats before = Stats(control);
  ASSERT_TRUE(host_.PowerDown(0));
  host_.Flush();
  EXPECT_EQ(WaitForSingleObject(a.ov.hEvent, 0), DWORD(WAIT_TIMEOUT));  // still the driver's
  ASSERT_TRUE(host_.PowerUp(0));
  TestStats after = Stats(control);
  EXPECT_EQ(after.stops, before.stops + 1);
  EXPECT_EQ(after.resumes, before.resumes + 1);
  EXPECT_EQ(after.kept, 1u);
  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(GetOverlappedResult(h, &a.ov, &n, TRUE));
  CloseHandle(h);
  CloseHandle(control);
}

TEST_F(DeviceHostTest, FileCreateSeesTheNameAfterTheDevice) {
  HANDLE refused = OpenDevice(u"\\\\.\\TVTEST_00\\refuse");
  EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00\\port7");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t name[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_FILE_NAME, nullptr, 0, name, sizeof name, &n, nullptr));
  EXPECT_EQ(std::u16string(name, n / 2), u"\\port7");
  CloseHandle(h);
  EXPECT_EQ(OpenDevice(u"\\\\.\\NOSUCHDEVICE"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A malformed message ends that connection; the host serves the next one.
TEST_F(DeviceHostTest, MalformedMessagesCloseOnlyTheirConnection) {
  std::string path = tv::test::RuntimeDir() + "/devhost.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const std::vector<std::vector<uint8_t>> junk = {
      {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0},  // open, huge path
      {2, 0, 0, 0},                                         // request before open
      {9, 9, 9},                                            // too short
  };
  for (auto& message : junk) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    uint8_t reply[64];
    ssize_t n;
    while ((n = recv(fd, reply, sizeof reply, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    close(fd);
  }
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A request whose declared input length disagrees with the message.
  CloseHandle(h);
}

struct FaultCase {
  const char* name;
  DWORD code;
  const char* message;
};

class RequestCheckerTest : public DeviceHostTest,
                           public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RequestCheckerTest, RecordsTheDriverFault) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  Async a, stats;
  a.Start(h, GetParam().code);
  // Presented in order on the parallel queue: once this one is answered the faulty
  // request has reached the driver.
  TestStats s;
  DWORD n;
  DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof s, nullptr, &stats.ov);
  GetOverlappedResult(h, &stats.ov, &n, TRUE);
  CloseHandle(h);
  host_.Flush();
  host_.Stop();
  auto faults = host_.TakeViolations();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0], ::testing::HasSubstr(GetParam().message));
  // The OVERLAPPED must outlive its request: a leaked one ends when the host lets go.
  EXPECT_EQ(WaitForSingleObject(a.ov.hEvent, 10000), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RequestCheckerTest,
    ::testing::Values(FaultCase{"CompletedTwice", IOCTL_TEST_COMPLETE_TWICE, "completed twice"},
                      FaultCase{"CompletedWhileCancelable", IOCTL_TEST_COMPLETE_CANCELABLE,
                                "still marked cancelable"},
                      FaultCase{"LeakedAtClose", IOCTL_TEST_LEAK, "leaked"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceHostTest, ControlChannelDrivesRemovalPowerAndTheDevice) {
  EXPECT_EQ(Control("list"), "0 ven=1abc dev=0042 present D0\n1 ven=1abc dev=0043 present D0\n");
  EXPECT_EQ(Control("remove 0"), "ok\n");
  EXPECT_EQ(Control("remove 0"), "error: not present\n");
  EXPECT_EQ(Control("power 1 down"), "ok\n");
  EXPECT_EQ(Control("list"), "0 ven=1abc dev=0042 removed D3\n1 ven=1abc dev=0043 present D3\n");
  EXPECT_EQ(Control("insert 0"), "ok\n");
  EXPECT_EQ(Control("power 1 up"), "ok\n");
  EXPECT_EQ(Control("device 1 counters"), "test device: counters\n");
  EXPECT_THAT(Control("bogus"), ::testing::StartsWith("error: unknown command"));
  // The program's ctl command speaks to the same host.
  EXPECT_EQ(RunProgram("ctl list"),
            "0 ven=1abc dev=0042 present D0\n1 ven=1abc dev=0043 present D0\n");
}

// The host program's main thread sleeps in WaitForEnd: an embedded host ends once
// no client has been connected for its idle limit, counted from the last one's end;
// EndWait (a signal) ends any host at once.
TEST(HostEndTest, WaitForEndReturnsWhenIdleLongEnoughOrTold) {
  tv::ManualClock clock(1000000000);
  tv::ScopedClock scoped(clock);
  tv::devhost::Host host;
  std::string error;
  ASSERT_TRUE(host.Listen(&error)) << error;
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    host.WaitForEnd(1000);
    ended = true;
  });
  // A client connected for a while: idleness counts from its end.
  const int fd = ConnectToHostSocket();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return host.ConnectionCount() == 1; }));
  clock.Advance(5000000000);
  EXPECT_FALSE(ended);
  close(fd);
  ASSERT_TRUE(tv::test::WaitFor([&] { return host.ConnectionCount() == 0; }));
  clock.Advance(999000000);
  EXPECT_FALSE(ended);
  clock.Advance(1000000);
  EXPECT_TRUE(tv::test::WaitFor([&] { return ended.load(); }));
  waiter.join();

  // Without an idle limit only EndWait ends it, and it holds from then on.
  std::thread endless([&] { host.WaitForEnd(-1); });
  clock.Advance(3600000000000);
  host.EndWait();
  endless.join();
  host.WaitForEnd(-1);
  host.Stop();
}

// A host that started for a client sets up (driver, devices) before it serves, with
// that client waiting in its listen queue: neither the set-up nor the wait for the
// accept is idleness. (The started host once left before taking its first client
// when loading the driver outlasted the idle limit.)
TEST(HostEndTest, SettingUpAndAClientInTheListenQueueAreNotIdleness) {
  tv::ManualClock clock(1000000000);
  tv::ScopedClock scoped(clock);
  using namespace std::chrono_literals;
  {
    tv::devhost::Host host;
    std::string error;
    ASSERT_TRUE(host.Listen(&error, false)) << error;
    clock.Advance(5000000000);  // a slow set-up
    host.Serve();
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      host.WaitForEnd(1000);
      ended = true;
    });
    EXPECT_FALSE(tv::test::WaitFor([&] { return ended.load(); }, 200ms));
    clock.Advance(1000000000);
    EXPECT_TRUE(tv::test::WaitFor([&] { return ended.load(); }));
    waiter.join();
    host.Stop();
  }
  tv::devhost::Host host;
  std::string error;
  ASSERT_TRUE(host.Listen(&error, false)) << error;
  const int fd = ConnectToHostSocket();
  ASSERT_GE(fd, 0);
  clock.Advance(5000000000);
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    host.WaitForEnd(1000);
    ended = true;
  });
  clock.Advance(2000000000);
  EXPECT_FALSE(tv::test::WaitFor([&] { return ended.load(); }, 200ms));
  host.Serve();
  EXPECT_TRUE(tv::test::WaitFor([&] { return host.ConnectionCount() == 1; }));
  close(fd);
  ASSERT_TRUE(tv::test::WaitFor([&] { return host.ConnectionCount() == 0; }));
  clock.Advance(1000000000);
  EXPECT_TRUE(tv::test::WaitFor([&] { return ended.load(); }));
  waiter.join();
  host.Stop();
}

// A client that finds the host's socket is served: the socket appears only once it
// listens. (It used to appear at its bind, and a client that came before the listen
// was told that no host was running.)
TEST(HostStartTest, AClientThatFindsTheSocketIsNeverRefused) {
  const std::string path = tv::test::RuntimeDir() + "/devhost.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int refused = 0;
  for (int start = 0; start < 200 && refused == 0; ++start) {
    std::atomic<bool> started{false};
    // Knocks as fast as it can while the host starts, as a program started beside it.
    std::thread client([&] {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      while (!started.load()) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == ECONNREFUSED) {
          ++refused;
          break;
        }
      }
      close(fd);
    });
    tv::devhost::Host host;
    std::string error;
    ASSERT_TRUE(host.Listen(&error, false)) << error;
    started = true;
    client.join();
    host.Stop();
  }
  EXPECT_EQ(refused, 0);
}

// With the embedded host allowed, the first client starts one; it leaves when idle.
// The host's socket is looked at only while a device handle keeps the host busy: once
// the last client has gone it may leave at any moment, so a look after that would
// depend on how fast this process is scheduled.
TV_CHILD_MAIN(embedded_host) {
  std::string runtime = tv::test::MakeTempDir("embedded");
  setenv("TESSAVIEW_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("TESSAVIEW_DEVHOST_PATH", TV_DEVHOST_PROGRAM, 1);
  setenv("TESSAVIEW_DRIVER_PATH", TV_TEST_DRIVER, 1);
  setenv("TESSAVIEW_DEVHOST_IDLE_MS", "300", 1);
  unsetenv("TESSAVIEW_DEVHOST");
  const std::string socket = runtime + "/devhost.sock";
  if (access(socket.c_str(), F_OK) == 0) return 2;
  HANDLE device = OpenDevice(u"\\\\.\\TVTEST_00");
  if (device == INVALID_HANDLE_VALUE) return 3;
  const bool listening = access(socket.c_str(), F_OK) == 0;
  CloseHandle(device);
  if (!listening) return 4;
  if (!tv::test::WaitFor([&] { return access(socket.c_str(), F_OK) != 0; })) return 5;
  return 0;
}

TEST(EmbeddedHostTest, StartsOnFirstUseAndExitsWhenIdle) {
  pid_t child = tv::test::StartChild("embedded_host");
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

// A child's own runtime directory, where its first client starts an embedded host
// with the card driver and an idle time of `idleMs`; the directory.
std::string UseEmbeddedCardHost(const char* idleMs) {
  std::string runtime = tv::test::MakeTempDir("embedded");
  setenv("TESSAVIEW_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("TESSAVIEW_DEVHOST_PATH", TV_DEVHOST_PROGRAM, 1);
  setenv("TESSAVIEW_DRIVER_PATH", TV_EX_DRIVER, 1);
  setenv("TESSAVIEW_DEVHOST_IDLE_MS", idleMs, 1);
  unsetenv("TESSAVIEW_DEVHOST");
  return runtime;
}

// The device path of the first card a listing of the card driver's interface names;
// empty when it names none.
std::u16string ListedCard() {
  const GUID guid = {0x4AAA5BC3, 0xDC18, 0x4100, {0xB9, 0xF1, 0x85, 0x51, 0x5B, 0x64, 0xFF, 0xDB}};
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  std::u16string path;
  alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) char storage[1024];
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
  detail->cbSize = sizeof *detail;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data) &&
      SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof storage, nullptr, nullptr))
    path = detail->DevicePath;
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

// The first enumeration of a client that had to start the host already sees the
// simulated card: the host answers only once its bus is set up.
TV_CHILD_MAIN(embedded_host_ready) {
  UseEmbeddedCardHost("300");
  return ListedCard().empty() ? 3 : 0;
}

TEST(EmbeddedHostTest, FirstEnumerationSeesTheCard) {
  pid_t child = tv::test::StartChild("embedded_host_ready");
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

// A host whose machine.ini has a mistake ends with its reason before its socket
// exists: a client that started it and found the socket would be connected, then
// see only the host's end, and never the line to mend.
TEST(EmbeddedHostTest, ABadMachineFileEndsTheHostBeforeItsSocketExists) {
  const std::string state = tv::test::MakeTempDir("badmachine");
  const std::string runtime = tv::test::MakeTempDir("badmachine-run");
  std::ofstream(state + "/machine.ini") << "[card]\n[port0]\nwidht = 640\n";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, runtime.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const std::string output = RunProgram(
      "--embedded", "TESSAVIEW_STATE_DIR=" + state + " TESSAVIEW_RUNTIME_DIR=" + runtime);
  EXPECT_THAT(output, ::testing::HasSubstr("line 3: unknown camera setting \"widht\""));
  std::vector<std::string> made;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len) made.emplace_back(e->name);
      at += sizeof *e + e->len;
    }
  close(watch);
  EXPECT_THAT(made, ::testing::IsEmpty());
}

// How the holder below tells it holds the driver's event, and is told to let go.
constexpr char16_t kHolding[] = u"Global\\TVTest_Holder_Holding";
constexpr char16_t kLetGo[] = u"Global\\TVTest_Holder_LetGo";

// args: "client" when it opens the card first. Holds the card driver's arrival
// event with no device open, as a program waiting for its pulled card does (or, not
// a client, as one whose host ended before this one started), until told to let go;
// then lives on without it.
TV_CHILD_MAIN(driver_event_holder) {
  if (!args.empty() && args[0] == "client") {
    HANDLE device = OpenDevice(ListedCard().c_str());
    if (device == INVALID_HANDLE_VALUE) return 2;
    CloseHandle(device);
  }
  HANDLE added = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\TVEx_Added_Event");
  HANDLE holding = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHolding);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kLetGo);
  if (added == nullptr || holding == nullptr || letGo == nullptr) return 3;
  SetEvent(holding);
  if (WaitForSingleObject(letGo, 60000) != WAIT_OBJECT_0) return 4;
  CloseHandle(added);
  Sleep(60000);
  return 0;
}

// args: the row's name (EmbeddedHostHolderTest). Exit code 0 when the host stayed
// for a holder that is its client, its card out and in, and left once the holder
// let go; or, for one that is not, left while it held.
TV_CHILD_MAIN(embedded_host_kept) {
  const std::string row = args.at(0);
  const std::string socket = UseEmbeddedCardHost("200") + "/devhost.sock";
  // The listing starts the host, whose driver has made the card's events by then;
  // the card's handle keeps the host until the holder holds.
  const std::u16string card = ListedCard();
  HANDLE device = card.empty() ? INVALID_HANDLE_VALUE : OpenDevice(card.c_str());
  if (device == INVALID_HANDLE_VALUE) return 10;
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, kHolding);
  HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, kLetGo);
  pid_t holder = tv::test::StartChild("driver_event_holder",
                                      {row == "NeverItsClient" ? "stranger" : "client"});
  if (holder <= 0) return 11;
  auto end = [&](int code) {
    if (holder > 0) tv::test::KillChild(holder);
    return code;
  };
  if (WaitForSingleObject(holding, 60000) != WAIT_OBJECT_0) return end(11);
  CloseHandle(device);
  const auto gone = [&] { return access(socket.c_str(), F_OK) != 0; };
  if (row == "NeverItsClient") return end(tv::test::WaitFor(gone) ? 0 : 12);
  // No connection is open: five idle times later the host is there for the holder,
  // also with its card out, when the driver has let go of the events itself.
  bool ok = false;
  Sleep(1000);
  if (tv::devclient::HostControl("remove 0", &ok) != "ok\n") return end(13);
  Sleep(1000);
  if (tv::devclient::HostControl("insert 0", &ok) != "ok\n") return end(14);
  if (row == "Dies") {
    tv::test::KillChild(holder);
    holder = 0;
  } else {
    SetEvent(letGo);
  }
  // The driver holds the events again: the host's own holds keep nothing.
  return end(tv::test::WaitFor(gone) ? 0 : 15);
}

class EmbeddedHostHolderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EmbeddedHostHolderTest, StaysWhileAProgramOfItsHoldsItsDriversEvent) {
  pid_t child = tv::test::StartChild("embedded_host_kept", {GetParam()});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child, std::chrono::minutes(2)), 0);
}

INSTANTIATE_TEST_SUITE_P(Holder, EmbeddedHostHolderTest,
                         ::testing::Values("Closes", "Dies", "NeverItsClient"),
                         [](const auto& info) { return std::string(info.param); });

TV_CHILD_MAIN(hold_pending) {
  HANDLE h = OpenDevice(u"\\\\.\\TVTEST_00", kOverlapped);
  if (h == INVALID_HANDLE_VALUE) return 2;
  static OVERLAPPED ov{};
  static uint32_t out;
  if (DeviceIoControl(h, IOCTL_TEST_PENDING, nullptr, 0, &out, sizeof out, nullptr, &ov) ||
      GetLastError() != ERROR_IO_PENDING)
    return 3;
  if (!args.empty() && args[0] == "exit") {
    // Once the parent has seen the request reach the driver: exit without closing.
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\TVTest_Child_Go");
    if (!go || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 4;
    return 0;
  }
  for (;;) pause();
}

class ClientDeathTest : public DeviceHostTest, public ::testing::WithParamInterface<const char*> {};

// The host sees the end of the connection as a close: the pending request is
// cancelled and the close callback runs.
TEST_P(ClientDeathTest, CancelsPendingRequestsAndRunsClose) {
  HANDLE control = OpenDevice(u"\\\\.\\TVTEST_00");
  TestStats before = Stats(control);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Global\\TVTest_Child_Go");
  pid_t child = tv::test::StartChild("hold_pending", {GetParam()});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).kept == 1; }));
  if (std::string(GetParam()) == "kill") {
    tv::test::KillChild(child);
  } else {
    SetEvent(go);
    EXPECT_EQ(tv::test::WaitChild(child), 0);
  }
  CloseHandle(go);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Stats(control).closes == before.closes + 1; }));
  TestStats after = Stats(control);
  EXPECT_EQ(after.kept, 0u);
  EXPECT_EQ(after.cancels, before.cancels + 1);
  CloseHandle(control);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientDeathTest, ::testing::Values("kill", "exit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
