// Framework and kernel services called directly, without a driver module: request
// cancellation states, the DPC, timers on a manual clock, strings, registry, kernel
// files and the object namespace.
#include <windows.h>
// The kernel's headers come after the Win32 layer's, whose names they leave alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wdf.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "devhost/host.h"
#include "fx.h"
#include "tv_test.h"
#include "win32/clock.h"
#include "win32/dirs.h"

namespace {

using tv::kmdf::FxDevice;
using tv::kmdf::FxRequest;

// A framework device made the way a driver's device-add makes one, and started
// as the host starts it (its queues present requests).
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WDFDEVICE_INIT init;
    PWDFDEVICE_INIT p = &init;
    ASSERT_EQ(WdfDeviceCreate(&p, WDF_NO_OBJECT_ATTRIBUTES, &device_), STATUS_SUCCESS);
    fx_ = FxDevice::From(device_);
    tv::kmdf::StartQueues(fx_);
  }
  void TearDown() override {
    fx_->exec.Flush();
    tv::kmdf::FlushPassive();
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(device_));
    EXPECT_THAT(tv::kmdf::TakeViolations(), ::testing::IsEmpty());
  }
  // Holds the device's dispatch thread until the returned promise is set.
  std::shared_ptr<std::promise<void>> Block() {
    auto gate = std::make_shared<std::promise<void>>();
    auto wait = gate->get_future().share();
    fx_->exec.Post([wait] { wait.wait(); });
    return gate;
  }

  WDFDEVICE device_{};
  FxDevice* fx_ = nullptr;
};

int g_cancelRuns;
VOID CountingCancel(WDFREQUEST r) {
  ++g_cancelRuns;
  WdfRequestComplete(r, STATUS_CANCELLED);
}

TEST_F(FrameworkTest, WorkRunsOnTheCallerWhileTheDeviceLockIsFreeAndQueuesOtherwise) {
  // Free: runs on this thread, which holds the lock meanwhile; what it posts waits.
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  bool held = false, inline_ = false, postedRanInside = true;
  fx_->exec.RunOrPost([&] {
    inline_ = true;
    ranOn = std::this_thread::get_id();
    held = fx_->exec.OnThread();
    fx_->exec.Post([&] { postedRanInside = inline_; });
    inline_ = false;
  });
  fx_->exec.Flush();
  EXPECT_EQ(ranOn, self);
  EXPECT_TRUE(held);
  EXPECT_FALSE(postedRanInside);
  EXPECT_FALSE(fx_->exec.OnThread());

  // Held by the dispatch thread: queued behind what was posted before, in order.
  auto gate = Block();
  std::vector<int> order;
  fx_->exec.Post([&] { order.push_back(1); });
  fx_->exec.RunOrPost([&] {
    order.push_back(2);
    ranOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(order.empty());
  gate->set_value();
  fx_->exec.Flush();
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2));
  EXPECT_NE(ranOn, self);
}

TEST_F(FrameworkTest, UnmarkAnswersCancelledOnceCancellationHasBegun) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  WDFQUEUE queue;
  ASSERT_EQ(WdfIoQueueCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
  ASSERT_EQ(WdfDeviceConfigureRequestDispatching(device_, queue, WdfRequestTypeDeviceControl),
            STATUS_SUCCESS);
  auto request = std::make_shared<FxRequest>();
  NTSTATUS final = STATUS_PENDING;
  request->onComplete = [&](FxRequest&, NTSTATUS status, ULONG_PTR) { final = status; };
  tv::kmdf::Dispatch(fx_, request);
  WDFREQUEST r;
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &r), STATUS_SUCCESS);

  g_cancelRuns = 0;
  WdfRequestMarkCancelable(r, CountingCancel);
  auto gate = Block();
  tv::kmdf::Cancel(request);
  EXPECT_TRUE(WdfRequestIsCanceled(r));
  EXPECT_EQ(WdfRequestUnmarkCancelable(r), STATUS_CANCELLED);  // the routine is on its way
  gate->set_value();
  fx_->exec.Flush();
  EXPECT_EQ(g_cancelRuns, 1);
  EXPECT_EQ(final, STATUS_CANCELLED);
}

TEST_F(FrameworkTest, MarkCancelableExRefusesACancelledRequest) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  WDFQUEUE queue;
  ASSERT_EQ(WdfIoQueueCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
  WdfDeviceConfigureRequestDispatching(device_, queue, WdfRequestTypeDeviceControl);
  auto request = std::make_shared<FxRequest>();
  tv::kmdf::Dispatch(fx_, request);
  WDFREQUEST r;
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &r), STATUS_SUCCESS);
  tv::kmdf::Cancel(request);  // not cancelable yet: only recorded
  EXPECT_EQ(WdfRequestMarkCancelableEx(r, CountingCancel), STATUS_CANCELLED);
  WdfRequestComplete(r, STATUS_CANCELLED);
}

TEST_F(FrameworkTest, QueuedRequestsAreCancelledWithoutReachingTheDriver) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  WDFQUEUE queue;
  WdfIoQueueCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
  WdfDeviceConfigureRequestDispatching(device_, queue, WdfRequestTypeDeviceControl);
  auto request = std::make_shared<FxRequest>();
  NTSTATUS final = STATUS_PENDING;
  request->onComplete = [&](FxRequest&, NTSTATUS status, ULONG_PTR) { final = status; };
  tv::kmdf::Dispatch(fx_, request);
  tv::kmdf::Cancel(request);
  EXPECT_EQ(final, STATUS_CANCELLED);
  WDFREQUEST r;
  EXPECT_EQ(WdfIoQueueRetrieveNextRequest(queue, &r), STATUS_NO_MORE_ENTRIES);
}

TEST_F(FrameworkTest, ReferencesAreCountedOnRequests) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  WDFQUEUE queue;
  WdfIoQueueCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
  WdfDeviceConfigureRequestDispatching(device_, queue, WdfRequestTypeDeviceControl);
  tv::kmdf::Dispatch(fx_, std::make_shared<FxRequest>());
  WDFREQUEST r;
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &r), STATUS_SUCCESS);
  WdfObjectReference(r);
  WdfRequestComplete(r, STATUS_SUCCESS);
  EXPECT_EQ(WdfRequestGetStatus(r), STATUS_SUCCESS);  // still valid: referenced
  WdfObjectDereference(r);
  EXPECT_THAT(tv::kmdf::TakeViolations(), ::testing::IsEmpty());
  WdfObjectReference(r);
  WdfObjectDereference(r);
  WdfObjectDereference(r);
  auto faults = tv::kmdf::TakeViolations();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0], ::testing::HasSubstr("dereferenced more often"));
}

int g_dpcRuns;
BOOLEAN NoIsr(WDFINTERRUPT, ULONG) {
  return FALSE;
}
VOID CountingDpc(WDFINTERRUPT, WDFOBJECT) {
  ++g_dpcRuns;
}
BOOLEAN QueueTwice(WDFINTERRUPT i, WDFCONTEXT context) {
  auto* results = static_cast<BOOLEAN*>(context);
  results[0] = WdfInterruptQueueDpcForIsr(i);
  results[1] = WdfInterruptQueueDpcForIsr(i);
  return TRUE;
}

TEST_F(FrameworkTest, DpcRequestsCoalesceUntilTheDpcRuns) {
  WDF_INTERRUPT_CONFIG config;
  WDF_INTERRUPT_CONFIG_INIT(&config, NoIsr, CountingDpc);
  WDFINTERRUPT interrupt;
  ASSERT_EQ(WdfInterruptCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt),
            STATUS_SUCCESS);
  g_dpcRuns = 0;
  auto gate = Block();
  BOOLEAN results[2] = {};
  EXPECT_TRUE(WdfInterruptSynchronize(interrupt, QueueTwice, results));
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  gate->set_value();
  fx_->exec.Flush();
  EXPECT_EQ(g_dpcRuns, 1);
  EXPECT_TRUE(WdfInterruptQueueDpcForIsr(interrupt));  // queued again after it ran
  fx_->exec.Flush();
  EXPECT_EQ(g_dpcRuns, 2);
}

// Whether this process may run threads at real time at all (a probe on a thread of
// its own).
bool MayRunRealTime() {
  bool may = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    may = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
  }).join();
  return may;
}

struct DpcSeen {
  KPRIORITY level = 0;
  int policy = -1;
  int rtPriority = 0;
};
DpcSeen g_dpcSeen;
VOID ObservingDpc(WDFINTERRUPT, WDFOBJECT) {
  g_dpcSeen.level = KeQueryPriorityThread(KeGetCurrentThread());
  sched_param p{};
  g_dpcSeen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_getparam(0, &p);
  g_dpcSeen.rtPriority = p.sched_priority;
}

// The DPC pre-empts every thread on the real system: here it runs at real time
// (just below the card's threads) where the process may.
TEST_F(FrameworkTest, DpcRunsAboveEveryOrdinaryThread) {
  WDF_INTERRUPT_CONFIG config;
  WDF_INTERRUPT_CONFIG_INIT(&config, NoIsr, ObservingDpc);
  WDFINTERRUPT interrupt;
  ASSERT_EQ(WdfInterruptCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt),
            STATUS_SUCCESS);
  auto gate = Block();  // on the device's thread, not inline on this one
  EXPECT_TRUE(WdfInterruptQueueDpcForIsr(interrupt));
  gate->set_value();
  fx_->exec.Flush();
  EXPECT_EQ(g_dpcSeen.level, HIGH_PRIORITY - 1);
  if (MayRunRealTime()) {
    EXPECT_EQ(g_dpcSeen.policy, SCHED_FIFO);
    EXPECT_EQ(g_dpcSeen.rtPriority, HIGH_PRIORITY - 1 - (LOW_REALTIME_PRIORITY - 1));
  }
}

// A transfer's bytes, made only once a peer transfer has begun too (or a time-out
// has passed): the two ports of a card move their frames at the same time.
class MeetingSource : public tv::simbus::DmaSource {
 public:
  explicit MeetingSource(std::atomic<int>& inside) : inside_(inside) {}
  size_t Produce(uint8_t* out, size_t length) override {
    inside_.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inside_.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    met = inside_.load() >= 2;
    memset(out, 0xA5, length);
    return length;
  }
  bool met = false;

 private:
  std::atomic<int>& inside_;
};

TEST(IommuTest, TransfersThroughTwoMappingsRunAtOnce) {
  std::vector<uint8_t> a(2 * PAGE_SIZE), b(2 * PAGE_SIZE);
  tv::kmdf::Iommu& iommu = tv::kmdf::TheIommu();
  const uint64_t busA = iommu.Map(a.data(), a.size(), nullptr);
  const uint64_t busB = iommu.Map(b.data(), b.size(), nullptr);
  std::atomic<int> inside{0};
  MeetingSource sourceA(inside), sourceB(inside);
  size_t producedA = 0, producedB = 0;
  std::thread other([&] { EXPECT_TRUE(iommu.WriteFrom(busB, sourceB, b.size(), &producedB)); });
  EXPECT_TRUE(iommu.WriteFrom(busA, sourceA, a.size(), &producedA));
  other.join();
  EXPECT_TRUE(sourceA.met && sourceB.met) << "one transfer waited for the other to end";
  EXPECT_EQ(producedA, a.size());
  EXPECT_EQ(b[b.size() - 1], 0xA5);
  iommu.Unmap(busA);
  iommu.Unmap(busB);
}

// Holds the transfer until told.
class HeldSource : public tv::simbus::DmaSource {
 public:
  size_t Produce(uint8_t* out, size_t length) override {
    inside.set_value();
    release.get_future().wait();
    memset(out, 1, length);
    finished = true;
    return length;
  }
  std::promise<void> inside, release;
  std::atomic<bool> finished{false};
};

TEST(IommuTest, UnmapWaitsForATransferInFlight) {
  std::vector<uint8_t> memory(PAGE_SIZE);
  tv::kmdf::Iommu& iommu = tv::kmdf::TheIommu();
  const uint64_t bus = iommu.Map(memory.data(), memory.size(), nullptr);
  HeldSource source;
  size_t produced = 0;
  std::thread device([&] { iommu.WriteFrom(bus, source, memory.size(), &produced); });
  source.inside.get_future().wait();
  std::atomic<pid_t> unmapper{0};
  std::atomic<bool> unmapped{false};
  bool finishedFirst = false;
  std::thread changer([&] {
    unmapper = gettid();
    iommu.Unmap(bus);
    finishedFirst = source.finished;
    unmapped = true;
  });
  // The unmap is asleep behind the transfer, not merely slow to begin.
  EXPECT_TRUE(tv::test::WaitFor([&] { return unmapper != 0 && tv::test::Sleeps(unmapper); }));
  EXPECT_FALSE(unmapped) << "the mapping went while the device still wrote through it";
  source.release.set_value();
  device.join();
  changer.join();
  EXPECT_TRUE(finishedFirst) << "the unmap returned before the transfer ended";
}

// The driver maps and unmaps in its DPC while frames stream in: a mapping change
// waits for the transfers it found, not for transfers that began after it. Which
// went first is read where the IOMMU decides it, under its lock: a transfer
// through a mapping the change removed faults and never reaches its source.
TEST(IommuTest, AMappingChangeGoesBeforeTransfersThatCameAfterIt) {
  std::vector<uint8_t> a(PAGE_SIZE), b(PAGE_SIZE);
  tv::kmdf::Iommu& iommu = tv::kmdf::TheIommu();
  const uint64_t busA = iommu.Map(a.data(), a.size(), nullptr);
  const uint64_t busB = iommu.Map(b.data(), b.size(), nullptr);
  HeldSource first;
  size_t produced = 0;
  std::thread device([&] { iommu.WriteFrom(busA, first, a.size(), &produced); });
  first.inside.get_future().wait();

  std::atomic<pid_t> changer{0};
  std::thread change([&] {
    changer = pid_t(syscall(SYS_gettid));
    iommu.Unmap(busB);
  });
  ASSERT_TRUE(tv::test::WaitFor([&] { return changer != 0 && tv::test::Sleeps(changer); }));
  class Counting : public tv::simbus::DmaSource {
   public:
    size_t Produce(uint8_t*, size_t length) override {
      ++calls;
      return length;
    }
    std::atomic<int> calls{0};
  } later;
  std::atomic<pid_t> reader{0};
  std::atomic<bool> laterEnded{false}, laterWrote{false};
  size_t producedLater = 0;
  std::thread second([&] {
    reader = pid_t(syscall(SYS_gettid));
    laterWrote = iommu.WriteFrom(busB, later, b.size(), &producedLater);
    laterEnded = true;
  });
  // The later transfer queues behind the change (or, were readers let past a
  // waiting writer, ends at once).
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return laterEnded || (reader != 0 && tv::test::Sleeps(reader)); }));
  first.release.set_value();
  device.join();
  change.join();
  second.join();
  EXPECT_FALSE(laterWrote) << "a transfer that came after the change went first";
  EXPECT_EQ(later.calls, 0);
  iommu.Unmap(busA);
}

std::atomic<int> g_timerRuns;
VOID CountingTimer(WDFTIMER) {
  ++g_timerRuns;
}

TEST_F(FrameworkTest, TimersFollowTheProcessClock) {
  tv::ManualClock clock;
  tv::ScopedClock scoped(clock);
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, CountingTimer);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device_);
  WDFTIMER timer;
  ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
  g_timerRuns = 0;
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(500)));
  EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(500)));  // restarted
  clock.Advance(499 * 1000000LL);
  tv::test::WaitFor([] { return g_timerRuns > 0; }, std::chrono::milliseconds(30));
  EXPECT_EQ(g_timerRuns, 0);
  clock.Advance(1000000);
  EXPECT_TRUE(tv::test::WaitFor([] { return g_timerRuns == 1; }));
  EXPECT_FALSE(WdfTimerStop(timer, TRUE));  // one-shot: no longer queued
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10)));
  EXPECT_TRUE(WdfTimerStop(timer, TRUE));
  clock.Advance(20 * 1000000LL);
  fx_->exec.Flush();
  EXPECT_EQ(g_timerRuns, 1);
}

// A thread starts at 8; each call answers the level before it, a level outside
// 0 - 31 changes nothing, and the scheduler follows the level (real time from 16)
// where the process may.
// A value a wait lock guards, read as a driver would read it.
struct WaitLocked {
  WDFWAITLOCK lock = nullptr;
  int value TV_GUARDED_BY(lock) = 7;
};

// The status of the wait; on success the value, read under the lock.
NTSTATUS ReadUnderWaitLock(WaitLocked& w, PLONGLONG timeout, int* out) {
  NTSTATUS status = WdfWaitLockAcquire(w.lock, timeout);
  if (status != 0) return status;
  *out = w.value;
  WdfWaitLockRelease(w.lock);
  return status;
}

struct WaitLockCase {
  const char* name;
  bool heldElsewhere;
  bool hasTimeout;
  LONGLONG timeout;  // 100 ns units; negative: relative
  NTSTATUS expected;
};

class WaitLockTest : public ::testing::TestWithParam<WaitLockCase> {};

// A wait with a time-out that another thread's hold outlasts answers STATUS_TIMEOUT
// and holds nothing; a free lock is taken however the caller waits.
TEST_P(WaitLockTest, ATimedWaitTakesAFreeLockAndTimesOutOnAHeldOne) {
  const WaitLockCase& c = GetParam();
  WaitLocked w;
  ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &w.lock), STATUS_SUCCESS);
  std::promise<void> held, release;
  std::thread holder;
  if (c.heldElsewhere) {
    holder = std::thread([&] {
      LONGLONG now = 0;
      if (WdfWaitLockAcquire(w.lock, &now) != 0) return held.set_value();
      held.set_value();
      release.get_future().wait();
      WdfWaitLockRelease(w.lock);
    });
    held.get_future().wait();
  }
  LONGLONG timeout = c.timeout;
  int value = 0;
  EXPECT_EQ(ReadUnderWaitLock(w, c.hasTimeout ? &timeout : nullptr, &value), c.expected);
  EXPECT_EQ(value, c.expected == STATUS_SUCCESS ? 7 : 0);
  if (c.heldElsewhere) {
    release.set_value();
    holder.join();
    // Given back by its holder, the lock is free again for a try.
    LONGLONG now = 0;
    EXPECT_EQ(ReadUnderWaitLock(w, &now, &value), STATUS_SUCCESS);
  }
  WdfObjectDelete(reinterpret_cast<WDFOBJECT>(w.lock));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitLockTest,
    ::testing::Values(WaitLockCase{"FreeForever", false, false, 0, STATUS_SUCCESS},
                      WaitLockCase{"FreeTry", false, true, 0, STATUS_SUCCESS},
                      WaitLockCase{"FreeWithin1ms", false, true, -10000, STATUS_SUCCESS},
                      WaitLockCase{"HeldTry", true, true, 0, STATUS_TIMEOUT},
                      WaitLockCase{"HeldWithin1ms", true, true, -10000, STATUS_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KernelServicesTest, ThreadPriorityAnswersThePreviousLevel) {
  const bool realTime = MayRunRealTime();
  std::thread([&] {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(KeQueryPriorityThread(self), 8);
    EXPECT_EQ(KeSetPriorityThread(self, LOW_REALTIME_PRIORITY), 8);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    if (realTime) {
      EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    }
    for (KPRIORITY bad : {-1, 32}) {
      EXPECT_EQ(KeSetPriorityThread(self, bad), LOW_REALTIME_PRIORITY) << bad;
      EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY) << bad;
    }
    EXPECT_EQ(KeSetPriorityThread(self, 8), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
  }).join();
}

// A DPC at real time waiting for a spin lock that an ordinary thread holds on the
// same processor: the holder must get the processor back to release it. The
// waiter must not spin without blocking meanwhile (the child's own burst limit
// catches that). In a child process pinned to one processor.
TEST(KernelServicesTest, ARealTimeWaiterLeavesTheSpinLockHolderItsProcessor) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(77);
    static std::atomic<bool> burst{false};
    static pid_t waiter = 0;
    waiter = pid_t(syscall(SYS_gettid));
    struct sigaction act {};
    act.sa_handler = [](int) {  // whichever thread takes it, the waiter is made ordinary
      burst.store(true);
      sched_param normal{};
      sched_setscheduler(waiter, SCHED_OTHER, &normal);
    };
    sigaction(SIGXCPU, &act, nullptr);
    rlimit limit{200'000, RLIM_INFINITY};
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) _exit(77);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    std::thread holder([&] {
      KIRQL irql;
      KeAcquireSpinLock(&lock, &irql);
      held.store(true);
      usleep(5'000);  // the waiter is spinning by now, and holds the processor
      KeReleaseSpinLock(&lock, irql);
    });
    while (!held.load()) usleep(100);
    sched_param rt{};
    rt.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0) {
      holder.join();
      _exit(77);
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
    holder.join();
    _exit(burst.load() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time privilege or no pinning";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the waiter ran its burst limit out spinning";
}

TEST(KernelServicesTest, PerformanceCounterRunsAtTenMegahertzOnTheProcessClock) {
  tv::ManualClock clock(5000);
  tv::ScopedClock scoped(clock);
  LARGE_INTEGER frequency;
  LARGE_INTEGER a = KeQueryPerformanceCounter(&frequency);
  clock.Advance(1000000);  // 1 ms
  LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(frequency.QuadPart, 10000000);
  EXPECT_EQ(b.QuadPart - a.QuadPart, 10000);
}

struct PrintfCase {
  const char* name;
  USHORT maxChars;
  NTSTATUS status;
  std::u16string text;
};

class UnicodePrintfTest : public ::testing::TestWithParam<PrintfCase> {};

TEST_P(UnicodePrintfTest, FormatsIntoTheCountedString) {
  WCHAR buffer[64];
  UNICODE_STRING s = {0, USHORT(GetParam().maxChars * 2), buffer};
  EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"\\Device\\TSVWEX_%02d", 1), GetParam().status);
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodePrintfTest,
    ::testing::Values(PrintfCase{"Fits", 64, STATUS_SUCCESS, u"\\Device\\TSVWEX_01"},
                      PrintfCase{"ExactlyFull", 17, STATUS_SUCCESS, u"\\Device\\TSVWEX_01"},
                      PrintfCase{"Cut", 10, STATUS_BUFFER_OVERFLOW, u"\\Device\\TS"}),
    [](const auto& info) { return info.param.name; });

TEST(KernelServicesTest, SerialCommEntriesGoToTheMachineRegistry) {
  const char16_t data[] = u"COM7";
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\TVTEST_COM",
                                  REG_SZ, (PVOID)data, sizeof data),
            STATUS_SUCCESS);
  HKEY key;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key), 0);
  char16_t value[16] = {};
  DWORD type = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, u"\\Device\\TVTEST_COM", nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size),
            0);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::u16string(value), u"COM7");
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\TVTEST_COM"),
            STATUS_SUCCESS);
  size = sizeof value;
  EXPECT_NE(RegQueryValueExW(key, u"\\Device\\TVTEST_COM", nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size),
            0);
  RegCloseKey(key);
}

TEST(KernelServicesTest, KernelFilesOnDriveCLiveInTheStateDirectory) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\??\\c:\\logs\\tv_ex.log");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file;
  ASSERT_EQ(ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr,
                         FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OVERWRITE_IF,
                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  char first[] = "line one\r\n", second[] = "line two\r\n";
  LARGE_INTEGER end;
  end.u.HighPart = -1;
  end.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, first, 10, &end, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, second, 10, &end, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 10u);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
  std::ifstream in(tv::StateDir() + "/c/logs/tv_ex.log", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "line one\r\nline two\r\n");

  RtlInitUnicodeString(&name, u"\\??\\c:\\..\\escape.log");
  EXPECT_NE(ZwCreateFile(&file, GENERIC_WRITE, &attributes, &io, nullptr, 0, 0, FILE_OVERWRITE_IF,
                         0, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(file), STATUS_INVALID_HANDLE);
}

TEST(KernelServicesTest, NamedSynchronizationEventIsTheUserModeEvent) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\TVTest_Shared_Event");
  HANDLE kernelHandle;
  PKEVENT event = IoCreateSynchronizationEvent(&name, &kernelHandle);
  ASSERT_NE(event, nullptr);
  HANDLE user = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\TVTest_Shared_Event");
  ASSERT_NE(user, nullptr);
  KeSetEvent(event, 0, FALSE);
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(user, 0), DWORD(WAIT_TIMEOUT));  // auto-reset: one waiter
  CloseHandle(user);
  EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
}

// A pulse releases the threads waiting at that moment and leaves the event reset:
// nothing is left behind for a thread that begins to wait afterwards.
TEST(KernelServicesTest, PulseReleasesTheWaitersAndLeavesTheEventReset) {
  KEVENT local;
  KeInitializeEvent(&local, NotificationEvent, FALSE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\TVTest_Pulse_Event");
  HANDLE kernelHandle;
  PKEVENT named = IoCreateNotificationEvent(&name, &kernelHandle);
  ASSERT_NE(named, nullptr);
  LARGE_INTEGER none;
  none.QuadPart = 0;
  for (PKEVENT event : {&local, named}) {
    KeSetEvent(event, 0, FALSE);
    EXPECT_EQ(KePulseEvent(event, 0, FALSE), event == &local ? 1 : 0);
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &none), STATUS_TIMEOUT);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        ++released;
      });
    // A pulse before a thread sleeps passes it by: pulse until all three went.
    ASSERT_TRUE(tv::test::WaitFor([&] {
      KePulseEvent(event, 0, FALSE);
      return released.load() == 3;
    }));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &none), STATUS_TIMEOUT);
  }
  EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
}

}  // namespace
