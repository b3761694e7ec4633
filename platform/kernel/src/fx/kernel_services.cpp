// Kernel services over the Win32 layer and the host: debugger print, time, pool,
// events (named ones are the Win32 named events), registry, kernel files,
// register windows, device properties and configuration requests.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "fx.h"
#include "win32/clock.h"
#include "win32/dirs.h"
#include "win32/scheduling.h"
#include "win32_imports.h"

namespace tv::kmdf {
// Gives driver code its kernel calls inside an ordinary process, built on POSIX calls, the C++
// library and the tv:: helpers. Files, registry keys, threads and named events share one locked
// handle table, where ZwClose removes an entry and releases what it holds. A KEVENT points to an
// implementation object that either keeps its own state or forwards to a Win32 event. Register
// access goes from the mapped address to a bus address and on to a register space, so a window has
// to be published before it can be mapped. A configuration request is built, filled in through its
// stack location, then completed and freed by IoCallDriver.
void EmitDebug(const std::string& text);
}

using namespace tv::kmdf;

namespace {

std::string FormatNarrow(PCSTR format, va_list args) {
  char buffer[4096];
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and the caller's list stays valid for its
  // own va_end.
  va_copy(copy, args);
  int n = tv::kimports::VFormatA(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) n = int(strnlen(buffer, sizeof buffer));
  return std::string(buffer, size_t(n));
}

// ---- Kernel handles (files, registry keys, threads, event handles) ----
struct KHandle {
  // The kind decides which of the fields below mean anything: fd for File, keyPath for Key, thread
  // for Thread, and win32 with event for Win32.
  enum Kind { File, Key, Thread, Win32 };
  KHandle() = default;
  explicit KHandle(Kind k) : kind(k) {}
  Kind kind = File;
  int fd = -1;
  std::u16string keyPath;
  // Shared, so a waiter can hold the thread object while the table entry is looked up, closed or
  // erased by others.
  std::shared_ptr<std::thread> thread;
  HANDLE win32 = nullptr;
  PKEVENT event = nullptr;  // a named event's storage, freed with its handle
};
tv::Mutex g_handleMutex;
std::map<uintptr_t, KHandle> g_handles TV_GUARDED_BY(g_handleMutex);
// Values go up by 4 from here (0x80000004, 0x80000008 and so on) and are not reused after a close,
// so a stale handle finds no entry instead of somebody else's object.
uintptr_t g_nextHandle TV_GUARDED_BY(g_handleMutex) = 0x80000004;

HANDLE NewHandle(KHandle h) {
  tv::MutexLock lock(g_handleMutex);
  uintptr_t v = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(v, std::move(h));
  return reinterpret_cast<HANDLE>(v);
}

// Event objects behind KEVENT: local ones here, named ones as Win32 handles.
struct EventImpl {
  // A null named handle selects the local state below; otherwise setting, pulsing and waiting go
  // to the Win32 event.
  EventImpl(bool autoReset, bool signalled, HANDLE named)
      : signalled(signalled), autoReset(autoReset), named(named) {}
  tv::Mutex mutex;
  std::condition_variable cv;
  bool signalled TV_GUARDED_BY(mutex);
  const bool autoReset;
  // A pulse reaches the waiters asleep at the time: those that saw another
  // generation when they began, while tokens are left.
  int waiters TV_GUARDED_BY(mutex) = 0;
  // Counts pulses. A waiter notes the value on entry and is released by a pulse only if the value
  // has changed since, so a pulse does not leak to threads that arrive later.
  uint64_t pulses TV_GUARDED_BY(mutex) = 0;
  // How many waiters the latest pulse may still release; each waiter that leaves through a pulse
  // takes one.
  int pulseTokens TV_GUARDED_BY(mutex) = 0;
  const HANDLE named;  // set once, before the event is published
};

// Object is filled in by KeInitializeEvent or CreateNamedEvent, so an event has to pass through
// one of them before it is used. The event pointer itself must not be null.
EventImpl* EventOf(PRKEVENT e) {
  return static_cast<EventImpl*>(e->Object);
}

// KeSetEvent and KeResetEvent: the state before, 0 for a named event.
LONG SetEventState(PRKEVENT Event, bool signalled) {
  EventImpl* e = EventOf(Event);
  if (!e) return 0;
  if (e->named) {
    tv::kimports::SetNamedEvent(e->named, signalled);
    return 0;
  }
  tv::MutexLock lock(e->mutex);
  LONG was = e->signalled;
  e->signalled = signalled;
  // Wakes all sleepers even for an auto-reset event. The first to get the mutex clears the signal
  // in KeWaitForSingleObject, and the others find it gone and sleep again.
  if (signalled) e->cv.notify_all();
  return was;
}

// Objects of events the driver embeds, by the address of their KEVENT: there is no
// call that ends such an event's life, and a KEVENT on the stack is initialised
// again at the same address many times.
tv::Mutex g_eventMutex;
std::map<PRKEVENT, std::unique_ptr<EventImpl>> g_localEvents TV_GUARDED_BY(g_eventMutex);
// The names of the named events drivers made, kept after the events are closed: a
// program may still hold one.
std::set<std::u16string> g_namedEvents TV_GUARDED_BY(g_eventMutex);

// \Registry\Machine\X -> X (under HKEY_LOCAL_MACHINE).
std::u16string MachinePath(ULONG relativeTo, PCWSTR path) {
  std::u16string p = path ? std::u16string(path) : std::u16string();
  // The optional flag is masked off so that it does not keep the base from matching a case below.
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_SERVICES:
      return u"SYSTEM\\CurrentControlSet\\Services\\" + p;
    case RTL_REGISTRY_CONTROL:
      return u"SYSTEM\\CurrentControlSet\\Control\\" + p;
    case RTL_REGISTRY_WINDOWS_NT:
      return u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\" + p;
    case RTL_REGISTRY_DEVICEMAP:
      return u"HARDWARE\\DEVICEMAP\\" + p;
    default: {
      // Absolute paths are matched without regard to case, but the result is cut from the
      // original, so the key keeps its spelling: \REGISTRY\Machine\SOFTWARE\Abc gives
      // SOFTWARE\Abc. A path outside that root gives an empty string, which callers report as a
      // name not found.
      std::u16string lower = Lower(p);
      const std::u16string prefix = u"\\registry\\machine\\";
      if (lower.rfind(prefix, 0) == 0) return p.substr(prefix.size());
      return {};
    }
  }
}

// \??\c:\dir\file -> <state>/c/dir/file; other names are refused.
std::string KernelFilePath(const std::u16string& name) {
  // The prefix is matched in lower case and cut from the original name. For
  // \DosDevices\C:\Logs\A.txt the rest is C:\Logs\A.txt, the drive becomes c, and the result ends
  // in /c/Logs/A.txt, with only the drive letter's case changed.
  std::u16string lower = Lower(name);
  std::u16string rest;
  for (const std::u16string prefix : {u"\\??\\", u"\\dosdevices\\", u"\\global??\\"})
    if (lower.rfind(prefix, 0) == 0) rest = name.substr(prefix.size());
  // At least a letter, a colon and a backslash are needed, so a drive-relative name such as c:file
  // is refused. The empty result means refusal to ZwCreateFile.
  if (rest.size() < 3 || rest[1] != u':' || rest[2] != u'\\') return {};
  char16_t drive = rest[0] >= u'A' && rest[0] <= u'Z' ? char16_t(rest[0] - u'A' + u'a') : rest[0];
  if (drive < u'a' || drive > u'z') return {};
  std::string out = tv::StateDir() + "/" + char(drive);
  // Skips the letter and colon but keeps the backslash, which turns into the slash between the
  // drive directory and the rest.
  std::u16string tail = rest.substr(2);
  for (auto& c : tail)
    if (c == u'\\') c = u'/';
  std::string t = Narrow(tail);
  // A parent component could climb out of the drive's directory, so it is refused in the middle
  // and at the end. A name that merely starts with two dots, such as ..abc, still passes.
  if (t.find("/../") != std::string::npos || t.ends_with("/..")) return {};
  return out + t;
}

// ---- Register windows ----
struct Window {
  uint64_t bus, size;
  std::shared_ptr<RegisterSpace> space;
};
tv::Mutex g_windowMutex;
std::map<uint64_t, Window> g_windows TV_GUARDED_BY(g_windowMutex);  // by bus address
// va -> {bus, size}
std::map<uintptr_t, std::pair<uint64_t, uint64_t>> g_maps TV_GUARDED_BY(g_windowMutex);

// Turns a mapped address into a register space and an offset, or returns false and leaves both
// outputs alone. The space is handed out as a shared pointer, so the caller can use it after the
// lock is released even if the window is withdrawn meanwhile.
bool FindRegister(const volatile void* address, std::shared_ptr<RegisterSpace>* space,
                  uint32_t* offset) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  tv::MutexLock lock(g_windowMutex);
  // Finds the first mapping that starts after the address; the one before it is the only
  // candidate. The size check then rejects addresses past its end.
  auto it = g_maps.upper_bound(a);
  if (it == g_maps.begin()) return false;
  --it;
  if (a - it->first >= it->second.second) return false;
  // The mapping stores a bus address, not the window itself, so an address that is still mapped
  // stops resolving once its window has been withdrawn.
  auto w = g_windows.find(it->second.first);
  if (w == g_windows.end()) return false;
  *space = w->second.space;
  *offset = uint32_t(a - it->first);
  return true;
}

}  // namespace

namespace tv::kmdf {
// Publishing at a bus address already in use replaces the window, and existing mappings of that
// address reach the new register space from then on.
void PublishWindow(uint64_t busAddress, uint64_t size, std::shared_ptr<RegisterSpace> space) {
  tv::MutexLock lock(g_windowMutex);
  g_windows[busAddress] = {busAddress, size, std::move(space)};
}
// Mappings made earlier stay reserved until MmUnmapIoSpace, but register access through them then
// counts as a violation.
void WithdrawWindow(uint64_t busAddress) {
  tv::MutexLock lock(g_windowMutex);
  g_windows.erase(busAddress);
}
}  // namespace tv::kmdf

// ---- Debugger ----
WDFAPI ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list args) {
  // Component and level are not used for filtering, so the text is passed on whatever their
  // values.
  EmitDebug(FormatNarrow(Format, args));
  return 0;
}
WDFAPI ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  vDbgPrintEx(0, 0, Format, args);
  va_end(args);
  return 0;
}
WDFAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  vDbgPrintEx(ComponentId, Level, Format, args);
  va_end(args);
  return 0;
}

// IRQL is not modelled: raising does not happen, and KeAcquireSpinLock reports this same level as
// the old one.
WDFAPI KIRQL KeGetCurrentIrql(void) {
  return PASSIVE_LEVEL;
}

// ---- Pool ----
WDFAPI PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG) {
  // Zero bytes yields null instead of whatever malloc(0) would return. Exactly 4 GiB is still
  // accepted; one byte more is not.
  if (NumberOfBytes == 0 || NumberOfBytes > (SIZE_T(1) << 32)) return nullptr;
  // Pool type and tag have no effect. The memory is not cleared, and it comes from malloc, so it
  // pairs with the free in ExFreePool and ExFreePoolWithTag.
  return malloc(NumberOfBytes);
}
WDFAPI PVOID ExAllocatePool(POOL_TYPE t, SIZE_T n) {
  return ExAllocatePoolWithTag(t, n, 0);
}
WDFAPI VOID ExFreePoolWithTag(PVOID P, ULONG) {
  free(P);
}
WDFAPI VOID ExFreePool(PVOID P) {
  free(P);
}

// ---- Time ----
WDFAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  // The counter is nanoseconds divided by 100, which makes 10,000,000 ticks a second. The two
  // lines have to change together, or drivers would compute wrong durations.
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER v;
  v.QuadPart = tv::CurrentClock().Now() / 100;
  return v;
}
WDFAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // Converts nanoseconds since 1970 to the Windows form, 100 ns units since 1601; the constant is
  // the distance between the two epochs in those units.
  CurrentTime->QuadPart = tv::CurrentClock().WallNow() / 100 + 116444736000000000LL;
}
WDFAPI VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
  KeQuerySystemTime(CurrentTime);
}
WDFAPI ULONGLONG KeQueryInterruptTime(void) {
  // Same clock and unit as KeQueryPerformanceCounter, so the two can be compared.
  return ULONGLONG(tv::CurrentClock().Now() / 100);
}
WDFAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  // Sleeps on the current clock instead of spinning. The widening comes before the multiplication
  // because 5,000,000 microseconds is already 5,000,000,000 ns, too much for 32 bits.
  tv::CurrentClock().SleepFor(int64_t(MicroSeconds) * 1000);
}
WDFAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  if (!Interval) return STATUS_INVALID_PARAMETER;
  tv::CurrentClock().SleepFor(TimeoutNanoseconds(Interval->QuadPart));
  return STATUS_SUCCESS;
}

// ---- Spin locks: a KSPIN_LOCK word is the lock itself ----
WDFAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}
// A holder here cannot keep the processor as one at DISPATCH_LEVEL does: a
// real-time waiter (a DPC) may have taken its processor from it. Yielding only
// lets threads of the waiter's own level run, so after a few tries the waiter
// sleeps briefly and the holder gets the processor back to finish.
WDFAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  // The word is 0 when free and 1 when held, with no record of the owner, so a thread that
  // acquires it twice waits for itself forever.
  ULONG_PTR expected = 0;
  for (int tries = 0; !__atomic_compare_exchange_n(SpinLock, &expected, 1, true, __ATOMIC_ACQUIRE,
                                                   __ATOMIC_RELAXED);
       ++tries) {
    // A failed exchange writes the value it found into expected. Without the reset the next try
    // would compare against 1 and succeed on a lock that is held.
    expected = 0;
    if (tries < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  if (OldIrql) *OldIrql = PASSIVE_LEVEL;
}
WDFAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL) {
  // The release order pairs with the acquire in KeAcquireSpinLock, so the next holder sees what
  // was written under the lock.
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

// ---- Events ----
WDFAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  tv::MutexLock lock(g_eventMutex);
  auto& slot = g_localEvents[Event];
  // Initialising again at the same address destroys the previous object, so no thread may still be
  // waiting on it.
  slot = std::make_unique<EventImpl>(Type == SynchronizationEvent, State, nullptr);
  Event->Object = slot.get();
  Event->Type = Type;
}
WDFAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  return SetEventState(Event, true);
}
WDFAPI LONG KeResetEvent(PRKEVENT Event) {
  return SetEventState(Event, false);
}
// Leaves the event unsignalled and releases only threads already waiting. With three waiters, a
// notification event gets three tokens and frees them all; a synchronization event gets one token,
// so one leaves and two go back to sleep.
WDFAPI LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  EventImpl* e = EventOf(Event);
  if (!e) return 0;
  if (e->named) {
    tv::kimports::PulseNamedEvent(e->named);
    return 0;
  }
  tv::MutexLock lock(e->mutex);
  LONG was = e->signalled;
  e->signalled = false;
  // With nobody waiting the pulse is lost, and no tokens remain for a later waiter.
  if (e->waiters > 0) {
    ++e->pulses;
    e->pulseTokens = e->autoReset ? 1 : e->waiters;
    e->cv.notify_all();
  }
  return was;
}
WDFAPI VOID KeClearEvent(PRKEVENT Event) {
  KeResetEvent(Event);
}
WDFAPI LONG KeReadStateEvent(PRKEVENT Event) {
  EventImpl* e = EventOf(Event);
  tv::MutexLock lock(e->mutex);
  return e->signalled;
}
WDFAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                      PLARGE_INTEGER Timeout) {
  // The object is taken to be a KEVENT without any check, so threads have to be waited for through
  // ZwWaitForSingleObject.
  EventImpl* e = EventOf(static_cast<PRKEVENT>(Object));
  if (!e) return STATUS_INVALID_PARAMETER;
  if (e->named) {
    // No timeout means waiting without limit. Otherwise nanoseconds are cut down to whole
    // milliseconds, so 2,700,000 ns becomes 2, and values too large for a DWORD are capped at
    // INFINITE.
    DWORD ms = INFINITE;
    if (Timeout)
      ms = DWORD(std::min<int64_t>(TimeoutNanoseconds(Timeout->QuadPart) / 1000000, INFINITE));
    return tv::kimports::WaitNamedEvent(e->named, ms) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  tv::MutexLock lock(e->mutex);
  // Stands for no deadline, so the loop below needs no separate case for a missing timeout.
  int64_t deadline = INT64_MAX;
  if (Timeout) {
    deadline = DeadlineAfter(tv::CurrentClock().Now(), TimeoutNanoseconds(Timeout->QuadPart));
  }
  // Read under the mutex before the first sleep, so a pulse from here on changes the count and can
  // be told from an earlier one.
  const uint64_t seen = e->pulses;
  ++e->waiters;
  while (!e->signalled && !(e->pulses != seen && e->pulseTokens > 0)) {
    // The event is tested before the deadline, so a zero timeout on a signalled event still
    // succeeds and a thread that was released just as time ran out does not report a timeout.
    if (tv::CurrentClock().Now() >= deadline) {
      // A thread that gives up has to leave the count, or the next pulse would hand out a token
      // for a waiter that is gone.
      --e->waiters;
      return STATUS_TIMEOUT;
    }
    // Sleeps at most 50 ms at a stretch and then checks the event and the clock again, even when
    // nothing has notified it.
    tv::CurrentClock().WaitUntil(e->cv, lock.Native(),
                                 std::min(deadline, tv::CurrentClock().Now() + 50000000));
  }
  --e->waiters;
  // Not signalled here means a pulse ended the wait, so its token is used up. If the event is
  // signalled, an auto-reset event is cleared for this one waiter, while a notification event
  // stays set for the others.
  if (!e->signalled)
    --e->pulseTokens;
  else if (e->autoReset)
    e->signalled = false;
  return STATUS_SUCCESS;
}

static PKEVENT CreateNamedEvent(PUNICODE_STRING EventName, PHANDLE EventHandle, bool autoReset) {
  std::u16string name = FromUnicode(EventName);
  std::u16string lower = Lower(name);
  const std::u16string prefix = u"\\basenamedobjects\\";
  // \BaseNamedObjects\Abc becomes Global\Abc, the Win32 name for the same namespace. Names without
  // the prefix are passed on as they are.
  if (lower.rfind(prefix, 0) == 0) name = u"Global\\" + name.substr(prefix.size());
  HANDLE h = tv::kimports::CreateNamedEvent(name, autoReset);
  if (!h) return nullptr;
  {
    tv::MutexLock lock(g_eventMutex);
    g_namedEvents.insert(name);
  }
  // Once a handle is issued, this storage and its implementation belong to it: ZwClose deletes
  // both, so the returned pointer must not be used after the handle is closed.
  auto* storage = new KEVENT{};
  auto* e = new EventImpl(autoReset, false, h);
  storage->Object = e;
  storage->Type = autoReset ? SynchronizationEvent : NotificationEvent;
  KHandle kh(KHandle::Win32);
  kh.win32 = h;
  kh.event = storage;
  if (EventHandle) *EventHandle = NewHandle(kh);
  return storage;
}
namespace tv::kmdf {
std::vector<std::u16string> NamedEventNames() {
  // The names are copied out under the lock, so the caller can go through them while drivers
  // create more events.
  tv::MutexLock lock(g_eventMutex);
  return {g_namedEvents.begin(), g_namedEvents.end()};
}
}  // namespace tv::kmdf

WDFAPI PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
  return CreateNamedEvent(EventName, EventHandle, true);
}
WDFAPI PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
  return CreateNamedEvent(EventName, EventHandle, false);
}

WDFAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  if (!SymbolicLinkName || !DeviceName) return STATUS_INVALID_PARAMETER;
  return AddSymbolicLink(FromUnicode(SymbolicLinkName), FromUnicode(DeviceName));
}
WDFAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  if (!SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  return RemoveSymbolicLink(FromUnicode(SymbolicLinkName));
}

// ---- Threads ----
WDFAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PVOID,
                                     PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  KHandle h(KHandle::Thread);
  // The routine and its context are copied into the thread, which starts at once and may run
  // before ThreadHandle has been written. The context has to stay valid for as long as the routine
  // uses it.
  h.thread = std::make_shared<std::thread>([=] { StartRoutine(StartContext); });
  *ThreadHandle = NewHandle(std::move(h));
  return STATUS_SUCCESS;
}
WDFAPI NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  // Returns to its caller instead of ending the thread; the thread ends when its start routine
  // returns.
  return STATUS_SUCCESS;
}

struct _KTHREAD {
  // Taken from whichever thread constructs the object, so it must be constructed on the thread it
  // describes, as the thread_local in KeGetCurrentThread ensures.
  int32_t tid = int32_t(syscall(SYS_gettid));
  // A record of the last priority set through KeSetPriorityThread. The starting value is not
  // applied to the scheduler.
  std::atomic<KPRIORITY> priority{8};
};
WDFAPI PKTHREAD KeGetCurrentThread(void) {
  // One object per thread, built on the first call and destroyed when the thread exits, so the
  // pointer must not outlive its thread.
  thread_local _KTHREAD self;
  return &self;
}
WDFAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  // A value out of range changes nothing, and the current priority is returned as if it were the
  // old one.
  if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY) return Thread->priority.load();
  const KPRIORITY old = Thread->priority.exchange(Priority);
  tv::ScheduleThreadAtPriority(Thread->tid, int(Priority));
  return old;
}
WDFAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  return Thread->priority.load();
}
// Accepts thread handles only and waits until the thread has finished; the timeout is not used.
WDFAPI NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN, PLARGE_INTEGER) {
  std::shared_ptr<std::thread> t;
  {
    tv::MutexLock lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == g_handles.end() || it->second.kind != KHandle::Thread) return STATUS_INVALID_HANDLE;
    // The pointer is copied so that the join runs without the table lock. Holding it would
    // deadlock as soon as the awaited thread opened or closed a handle itself.
    t = it->second.thread;
  }
  // Waiting again after a finished join returns at once, and a thread waiting on its own handle
  // skips the join, which could not complete.
  if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  return STATUS_SUCCESS;
}

// ---- Files ----
WDFAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                             POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                             PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition, ULONG, PVOID,
                             ULONG) {
  if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName)
    return STATUS_INVALID_PARAMETER;
  std::string path = KernelFilePath(FromUnicode(ObjectAttributes->ObjectName));
  if (path.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::error_code ec;
  // Missing parent directories are created for each disposition, even a plain open. The error is
  // dropped because the open below fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int flags = O_CLOEXEC;
  // Append access alone is enough to open for writing. Access masks with none of these bits end up
  // read-only.
  bool write = DesiredAccess & (GENERIC_WRITE | FILE_APPEND_DATA | GENERIC_ALL);
  bool read = DesiredAccess & (GENERIC_READ | GENERIC_ALL);
  flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // FILE_OPEN takes the default branch and adds no flags, so a missing file is an error.
  // FILE_OVERWRITE also needs an existing file, while FILE_OVERWRITE_IF creates one.
  switch (CreateDisposition) {
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      flags |= O_CREAT | O_TRUNC;
      break;
    case FILE_CREATE:
      flags |= O_CREAT | O_EXCL;
      break;
    case FILE_OPEN_IF:
      flags |= O_CREAT;
      break;
    case FILE_OVERWRITE:
      flags |= O_TRUNC;
      break;
    default:
      break;
  }
  // Append access without general write access makes each write land at the end of the file,
  // wherever the file position is.
  if (DesiredAccess & FILE_APPEND_DATA && !(DesiredAccess & GENERIC_WRITE)) flags |= O_APPEND;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // Only a missing file and an existing one get their own status; other errors are reported as
    // access denied.
    NTSTATUS s = errno == ENOENT   ? STATUS_OBJECT_NAME_NOT_FOUND
                 : errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION
                                   : STATUS_ACCESS_DENIED;
    if (IoStatusBlock) IoStatusBlock->Status = s;
    return s;
  }
  KHandle h(KHandle::File);
  h.fd = fd;
  *FileHandle = NewHandle(std::move(h));
  if (IoStatusBlock) {
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
  }
  return STATUS_SUCCESS;
}

// Gives -1 for an unknown handle and for a handle of another kind, so a key or thread handle
// passed to a file call comes back as invalid.
static int FileFd(HANDLE h) {
  tv::MutexLock lock(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  return it != g_handles.end() && it->second.kind == KHandle::File ? it->second.fd : -1;
}

WDFAPI NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                            PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                            PLARGE_INTEGER ByteOffset, PULONG) {
  int fd = FileFd(FileHandle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  ssize_t n;
  // Two reserved offsets, both with a high part of -1, are not positions: one means append at the
  // end, the other means write at the current file position. A real offset uses pwrite, which
  // leaves the file position where it was.
  if (ByteOffset && ByteOffset->u.HighPart == -1 &&
      ByteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE) {
    lseek(fd, 0, SEEK_END);
    n = write(fd, Buffer, Length);
  } else if (ByteOffset && !(ByteOffset->u.HighPart == -1 &&
                             ByteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION)) {
    n = pwrite(fd, Buffer, Length, ByteOffset->QuadPart);
  } else {
    n = write(fd, Buffer, Length);
  }
  NTSTATUS s = n < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  if (IoStatusBlock) {
    IoStatusBlock->Status = s;
    // A write may store fewer bytes than asked and still succeed, so the count here is what tells
    // the caller how much was written.
    IoStatusBlock->Information = n < 0 ? 0 : ULONG_PTR(n);
  }
  return s;
}

WDFAPI NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                           PLARGE_INTEGER ByteOffset, PULONG) {
  int fd = FileFd(FileHandle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  // An explicit offset leaves the file position alone; without one the read starts at the position
  // and moves it.
  ssize_t n =
      ByteOffset ? pread(fd, Buffer, Length, ByteOffset->QuadPart) : read(fd, Buffer, Length);
  // No bytes for a nonzero length means end of file, while a request for zero bytes succeeds.
  NTSTATUS s = n < 0 ? STATUS_UNSUCCESSFUL : n == 0 && Length ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  if (IoStatusBlock) {
    IoStatusBlock->Status = s;
    IoStatusBlock->Information = n < 0 ? 0 : ULONG_PTR(n);
  }
  return s;
}

WDFAPI NTSTATUS ZwClose(HANDLE Handle) {
  KHandle h;
  {
    tv::MutexLock lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
    // The entry is moved out and erased under the lock, then released outside it. Of two threads
    // closing the same handle, one gets the entry and the other gets STATUS_INVALID_HANDLE.
    h = std::move(it->second);
    g_handles.erase(it);
  }
  if (h.kind == KHandle::File && h.fd >= 0) close(h.fd);
  if (h.kind == KHandle::Win32) {
    tv::kimports::CloseWin32(h.win32);
    if (h.event) {
      delete EventOf(h.event);
      delete h.event;
    }
  }
  // Destroying a std::thread that is still joinable terminates the process, so it is detached
  // first. The thread itself runs on after its handle is closed.
  if (h.kind == KHandle::Thread && h.thread && h.thread->joinable()) h.thread->detach();
  return STATUS_SUCCESS;
}

// ---- Registry ----
WDFAPI NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                      ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
  std::u16string key = MachinePath(RelativeTo, Path);
  if (key.empty() || !ValueName) return STATUS_OBJECT_NAME_NOT_FOUND;
  return tv::kimports::RegWrite(key, ValueName, ValueType, ValueData, ValueLength);
}
WDFAPI NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  std::u16string key = MachinePath(RelativeTo, Path);
  if (key.empty() || !ValueName) return STATUS_OBJECT_NAME_NOT_FOUND;
  return tv::kimports::RegDelete(key, ValueName);
}
WDFAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!KeyHandle || !ObjectAttributes || !ObjectAttributes->ObjectName)
    return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicode(ObjectAttributes->ObjectName);
  name.push_back(0);
  // Only the object name is used, and it has to be a full path under \Registry\Machine.
  std::u16string key = MachinePath(RTL_REGISTRY_ABSOLUTE, name.c_str());
  if (key.empty() || !tv::kimports::RegExists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  KHandle h(KHandle::Key);
  // The handle keeps just the path, so each query looks the value up afresh and sees changes made
  // after the key was opened.
  h.keyPath = key;
  *KeyHandle = NewHandle(std::move(h));
  return STATUS_SUCCESS;
}
WDFAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                KEY_VALUE_INFORMATION_CLASS c, PVOID Info, ULONG Length,
                                PULONG ResultLength) {
  if (c != KeyValuePartialInformation || !ResultLength) return STATUS_INVALID_PARAMETER;
  std::u16string key;
  {
    tv::MutexLock lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(KeyHandle));
    if (it == g_handles.end() || it->second.kind != KHandle::Key) return STATUS_INVALID_HANDLE;
    key = it->second.keyPath;
  }
  std::u16string value = FromUnicode(ValueName);
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!tv::kimports::RegRead(key, value, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The fixed part is three 32-bit fields, 12 bytes. A 4-byte value therefore needs 16: a length
  // of 8 is too small, 12 fills in the header and returns STATUS_BUFFER_OVERFLOW, and 16 succeeds.
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  *ResultLength = header + ULONG(data.size());
  // The needed size has been stored by now and Info has not been touched, so a caller can ask for
  // the size with a zero length and a null buffer.
  if (Length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* p = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Info);
  p->TitleIndex = 0;
  p->Type = type;
  p->DataLength = ULONG(data.size());
  if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
  memcpy(p->Data, data.data(), data.size());
  return STATUS_SUCCESS;
}

// ---- Memory descriptors ----
WDFAPI PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG) {
  if (!Mdl) return nullptr;
  // A descriptor that was never mapped falls back to its original address, since driver and buffer
  // share one address space.
  if (Mdl->MappedSystemVa) return Mdl->MappedSystemVa;
  return MmGetMdlVirtualAddress(Mdl);
}
WDFAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PVOID) {
  auto* m = new MDL{};
  uintptr_t va = reinterpret_cast<uintptr_t>(VirtualAddress);
  // Splits the address into page start and offset: with 4096-byte pages, 0x12345 gives 0x12000 and
  // 0x345. The buffer is only described, not owned, so IoFreeMdl leaves it alone.
  m->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t(PAGE_SIZE - 1));
  m->ByteOffset = ULONG(va & (PAGE_SIZE - 1));
  m->ByteCount = Length;
  return m;
}
WDFAPI VOID IoFreeMdl(PMDL Mdl) {
  delete Mdl;
}
WDFAPI VOID MmBuildMdlForNonPagedPool(PMDL Mdl) {
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
}

// ---- Register windows ----
WDFAPI PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                          MEMORY_CACHING_TYPE) {
  uint64_t bus = uint64_t(PhysicalAddress.QuadPart);
  tv::MutexLock lock(g_windowMutex);
  // As in FindRegister, the window that could contain the address is the one before the first that
  // starts after it.
  auto it = g_windows.upper_bound(bus);
  if (it == g_windows.begin()) return nullptr;
  --it;
  // The whole range must fit in one window. Comparing with the space left avoids a sum that could
  // wrap: in a window of 0x1000 bytes, offset 0x800 leaves 0x800, so a request for 0x900 is
  // refused.
  if (bus - it->first > it->second.size || NumberOfBytes > it->second.size - (bus - it->first))
    return nullptr;
  // Reserved, inaccessible address space: a stray dereference faults instead of
  // silently missing the device model.
  void* va =
      mmap(nullptr, NumberOfBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (va == MAP_FAILED) return nullptr;
  g_maps[reinterpret_cast<uintptr_t>(va)] = {it->first, NumberOfBytes};
  return va;
}
WDFAPI VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
  {
    tv::MutexLock lock(g_windowMutex);
    // The entry goes before the memory is released. The other way round, another thread could map
    // the same address in between and have its new entry erased here. BaseAddress must be the
    // exact value MmMapIoSpace returned.
    g_maps.erase(reinterpret_cast<uintptr_t>(BaseAddress));
  }
  munmap(BaseAddress, NumberOfBytes);
}
// The pointer is never dereferenced, only looked up. An address outside the mappings records a
// violation and reads as all ones.
WDFAPI ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) {
  std::shared_ptr<RegisterSpace> s;
  uint32_t off;
  if (!FindRegister(Register, &s, &off)) {
    RecordViolation("register read outside a mapped window");
    return ~0ull;
  }
  // The register space is called after the window lock is released, so it may publish or withdraw
  // windows itself.
  return s->Read64(off);
}
WDFAPI VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value) {
  std::shared_ptr<RegisterSpace> s;
  uint32_t off;
  if (!FindRegister(Register, &s, &off)) {
    RecordViolation("register write outside a mapped window");
    // The value is dropped; the caller has no return value that would show it.
    return;
  }
  s->Write64(off, Value);
}
WDFAPI ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
  uintptr_t a = reinterpret_cast<uintptr_t>(Register);
  // Registers are read 64 bits at a time, so the address is rounded down to 8 and the wanted half
  // shifted out: an address ending in C reads at 8 and shifts by 32, one ending in 8 shifts by 0.
  ULONG64 v = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(a & ~uintptr_t(7)));
  return ULONG(v >> ((a & 4) * 8));
}
WDFAPI VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
  uintptr_t a = reinterpret_cast<uintptr_t>(Register);
  auto* r64 = reinterpret_cast<volatile ULONG64*>(a & ~uintptr_t(7));
  // A 32-bit write reads the full register, replaces one half and writes everything back. The
  // device model therefore sees a read and a 64-bit write, and the pair is not atomic against
  // other writers of the same register.
  ULONG64 v = READ_REGISTER_ULONG64(r64);
  int shift = int((a & 4) * 8);
  // For the upper half the shift is 32: the mask keeps the low 32 bits and the new value goes
  // above them.
  v = (v & ~(0xFFFFFFFFull << shift)) | (ULONG64(Value) << shift);
  WRITE_REGISTER_ULONG64(r64, v);
}

// ---- Device properties and configuration space ----
WDFAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY p,
                                    ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
  if (!DeviceObject || !ResultLength) return STATUS_INVALID_PARAMETER;
  auto* d = static_cast<FxDevice*>(DeviceObject->HostDevice);
  if (!d || !d->bus) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<uint8_t> value;
  auto putText = [&](const std::u16string& s) {
    // One extra zeroed unit is the terminator, and it counts in the reported size: a text of 3
    // units takes 8 bytes.
    value.resize((s.size() + 1) * 2, 0);
    memcpy(value.data(), s.data(), s.size() * 2);
  };
  auto putUlong = [&](ULONG v) {
    value.resize(4);
    memcpy(value.data(), &v, 4);
  };
  switch (p) {
    case DevicePropertyUINumber:
      putUlong(d->bus->UINumber());
      break;
    case DevicePropertyLocationInformation:
      putText(d->bus->Location());
      break;
    case DevicePropertyBusNumber:
      putUlong(1);
      break;
    case DevicePropertyAddress:
      // A PCI address has the device number in the high word and the function in the low one, so
      // number 3 gives 0x00030000, function 0.
      putUlong(d->bus->UINumber() << 16);
      break;
    case DevicePropertyPhysicalDeviceObjectName:
      putText(u"\\Device\\NTPNP_PCI" + d->bus->InstancePath());
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  *ResultLength = ULONG(value.size());
  // The needed size is already in ResultLength, so a caller can pass a null buffer first,
  // allocate, and call again.
  if (BufferLength < value.size() || !PropertyBuffer) return STATUS_BUFFER_TOO_SMALL;
  memcpy(PropertyBuffer, value.data(), value.size());
  return STATUS_SUCCESS;
}

WDFAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  // No reference is counted here, which is why ObDereferenceObject has nothing to undo.
  return DeviceObject;
}
WDFAPI VOID ObDereferenceObject(PVOID) {}
WDFAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID,
                                         ULONG, PLARGE_INTEGER, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  if (!DeviceObject) return nullptr;
  // IoCallDriver deletes this request, so each one built has to be sent exactly once. The buffer,
  // length and offset arguments are not used; the caller sets minor function and parameters
  // through IoGetNextIrpStackLocation.
  auto* irp = new IRP{};
  irp->Stack.MajorFunction = UCHAR(MajorFunction);
  irp->Stack.DeviceObject = DeviceObject;
  irp->UserEvent = Event;
  irp->UserIosb = IoStatusBlock;
  return irp;
}
WDFAPI PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return &Irp->Stack;
}
WDFAPI NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // Requests not handled below complete with the status the caller left in the IRP.
  NTSTATUS status = Irp->IoStatus.Status;
  auto* d = DeviceObject ? static_cast<FxDevice*>(DeviceObject->HostDevice) : nullptr;
  auto& rw = Irp->Stack.Parameters.ReadWriteConfig;
  if (Irp->Stack.MajorFunction == IRP_MJ_PNP && d && d->bus &&
      (Irp->Stack.MinorFunction == IRP_MN_READ_CONFIG ||
       Irp->Stack.MinorFunction == IRP_MN_WRITE_CONFIG)) {
    // The offset is checked first so that the subtraction cannot wrap. At offset 4092 only 4 bytes
    // remain, so a length of 8 is refused.
    if (rw.WhichSpace != PCI_WHICHSPACE_CONFIG || !rw.Buffer || rw.Offset > 4096 ||
        rw.Length > 4096 - rw.Offset) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      if (Irp->Stack.MinorFunction == IRP_MN_READ_CONFIG)
        d->bus->ReadConfig(rw.Offset, rw.Buffer, rw.Length);
      else
        d->bus->WriteConfig(rw.Offset, rw.Buffer, rw.Length);
      status = STATUS_SUCCESS;
      Irp->IoStatus.Information = rw.Length;
    }
  }
  Irp->IoStatus.Status = status;
  // The result is copied out before the event is set, so a thread woken by the event finds it
  // complete.
  if (Irp->UserIosb) *Irp->UserIosb = Irp->IoStatus;
  if (Irp->UserEvent) KeSetEvent(Irp->UserEvent, 0, FALSE);
  // The request is finished and gone when this returns, so the caller must take the result from
  // its status block or the return value, not from the IRP.
  delete Irp;
  return status;
}

// ---- Strings ----
WDFAPI VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  // The string is not copied, so the source has to outlive the descriptor.
  d->Buffer = const_cast<PWSTR>(s);
  // Capped at 0xFFFC bytes, so that adding 2 for the terminator still fits in 16 bits.
  d->Length = USHORT(std::min<size_t>(n * 2, 0xFFFC));
  d->MaximumLength = s ? USHORT(d->Length + 2) : 0;
}
WDFAPI VOID RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
  size_t n = s ? strlen(s) : 0;
  d->Buffer = const_cast<PCHAR>(s);
  // The cap leaves room for the terminator: 0xFFFE plus 1 is 0xFFFF, the largest 16-bit value.
  d->Length = USHORT(std::min<size_t>(n, 0xFFFE));
  d->MaximumLength = s ? USHORT(d->Length + 1) : 0;
}

WDFAPI NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...) {
  if (!Destination || !Destination->Buffer || !Format) return STATUS_INVALID_PARAMETER;
  size_t cch = Destination->MaximumLength / 2;
  // One unit more than the destination holds, for the formatter's terminator. With a MaximumLength
  // of 10, a text of 5 units fills the destination completely and is not taken as cut; the
  // destination gets no terminator.
  std::vector<char16_t> buffer(std::max<size_t>(cch + 1, 2));
  va_list args;
  va_start(args, Format);
  int n = tv::kimports::VFormatW(buffer.data(), buffer.size(), Format, args);
  va_end(args);
  if (n < 0) return STATUS_INVALID_PARAMETER;
  size_t len = std::char_traits<char16_t>::length(buffer.data());
  bool cut = size_t(n) > cch || len > cch;
  len = std::min(len, cch);
  memcpy(Destination->Buffer, buffer.data(), len * 2);
  Destination->Length = USHORT(len * 2);
  return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

WDFAPI NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!d || !s) return STATUS_INVALID_PARAMETER;
  // Copies what fits and reports the cut. No terminator is added; RtlCopyUnicodeString does that
  // itself when there is room.
  USHORT n = std::min(s->Length, d->MaximumLength);
  if (n) memcpy(d->Buffer, s->Buffer, n);
  d->Length = n;
  return n < s->Length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
WDFAPI VOID RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!s) {
    d->Length = 0;
    return;
  }
  RtlUnicodeStringCopy(d, s);
  if (d->Length + 2 <= d->MaximumLength) d->Buffer[d->Length / 2] = 0;
}
WDFAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!d || !s) return STATUS_INVALID_PARAMETER;
  // The sum is taken in size_t because two 16-bit lengths could wrap. If the text does not fit,
  // the destination stays unchanged, without a partial append.
  if (size_t(d->Length) + s->Length > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memcpy(reinterpret_cast<uint8_t*>(d->Buffer) + d->Length, s->Buffer, s->Length);
  d->Length = USHORT(d->Length + s->Length);
  if (d->Length + 2 <= d->MaximumLength) d->Buffer[d->Length / 2] = 0;
  return STATUS_SUCCESS;
}
WDFAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return RtlAppendUnicodeStringToString(d, &u);
}
WDFAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                    BOOLEAN CaseInSensitive) {
  std::u16string x = FromUnicode(a), y = FromUnicode(b);
  if (CaseInSensitive) {
    x = Lower(x);
    y = Lower(y);
  }
  // Orders by UTF-16 code unit, not by language rules, and returns only -1, 0 or 1.
  return x < y ? -1 : x > y ? 1 : 0;
}
WDFAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                     BOOLEAN CaseInSensitive) {
  return RtlCompareUnicodeString(a, b, CaseInSensitive) == 0;
}
WDFAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN Allocate) {
  std::string text = Narrow(FromUnicode(s));
  // The size plus terminator has to fit in the 16-bit MaximumLength.
  if (text.size() > 0xFFFE) return STATUS_INVALID_PARAMETER;
  if (Allocate) {
    // The caller owns this buffer and gives it back through RtlFreeAnsiString, which uses the
    // matching free.
    d->Buffer = static_cast<PCHAR>(malloc(text.size() + 1));
    if (!d->Buffer) return STATUS_NO_MEMORY;
    d->MaximumLength = USHORT(text.size() + 1);
  } else if (text.size() >= d->MaximumLength) {
    // The terminator needs a byte too, so a text of 5 bytes requires a MaximumLength of at least
    // 6. Nothing is written otherwise.
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(d->Buffer, text.c_str(), text.size() + 1);
  d->Length = USHORT(text.size());
  return STATUS_SUCCESS;
}
WDFAPI VOID RtlFreeAnsiString(PANSI_STRING s) {
  if (s && s->Buffer) free(s->Buffer);
  // Clearing the pointer makes a second call on the same string harmless.
  if (s) s->Buffer = nullptr;
}
WDFAPI NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, va_list args) {
  if (!Destination || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  int n = tv::kimports::VFormatA(Destination, cbDest, Format, args);
  if (n < 0) return STATUS_INVALID_PARAMETER;
  // A count equal to the size already means a cut, because the terminator takes one place.
  return size_t(n) >= cbDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
WDFAPI NTSTATUS RtlStringCbPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Destination, cbDest, Format, args);
  va_end(args);
  return s;
}
namespace {
NTSTATUS StringCchVPrintfW(PWSTR Destination, size_t cchDest, PCWSTR Format, va_list args) {
  if (!Destination || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  int n = tv::kimports::VFormatW(Destination, cchDest, Format, args);
  if (n < 0) return STATUS_INVALID_PARAMETER;
  return size_t(n) >= cchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
}  // namespace
WDFAPI NTSTATUS RtlStringCchPrintfW(PWSTR Destination, size_t cchDest, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  NTSTATUS s = StringCchVPrintfW(Destination, cchDest, Format, args);
  va_end(args);
  return s;
}
WDFAPI NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t cbDest, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  // The size is in bytes and is halved to units, rounding down: 9 bytes hold 4 units, and 1 byte
  // holds none, which is rejected as an invalid parameter.
  NTSTATUS s = StringCchVPrintfW(Destination, cbDest / 2, Format, args);
  va_end(args);
  return s;
}
