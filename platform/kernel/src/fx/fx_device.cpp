// Driver, device, interfaces and links, interrupt and DPC, DMA, timers, work
// items, locks and strings.
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "fx.h"
#include "win32/clock.h"

namespace tv::kmdf {
namespace {

// Implements the driver-facing calls for devices, interrupts, DMA, timers, work items, locks and
// strings as objects behind opaque handles. Objects are linked under a parent and go when it is
// deleted. DPCs and serialised callbacks go to the device's executor; other timer callbacks run on
// one shared timer thread and other work items on the passive worker. A DMA transaction is
// initialised, executed and released in that order, and in between its memory is reachable through
// a simulated IOMMU that maps bus addresses to host memory. Timer state across the process is
// guarded by g_timerMutex.
class FxDriver : public FxObject {
 public:
  WDF_DRIVER_CONFIG config{};
  std::u16string registryPath;
};
// One driver at a time: WdfDriverCreate deletes the one before, and DriverUnload clears the
// pointer.
FxDriver* g_driver = nullptr;

class FxString : public FxObject {
 public:
  std::u16string text;
};

// What a driver holds as a WDFSPINLOCK or WDFWAITLOCK: the lock itself; what it
// guards is the driver's, labelled against the handle.
class FxSpinLock : public FxObject {
 public:
  tv::RecursiveMutex mutex;
};

class FxWaitLock : public FxObject {
 public:
  tv::TimedMutex mutex;
};

// A lock handle a driver holds and names in its labels and the framework object's
// mutex behind it are one lock under two names, which the analysis cannot equate:
// the acquire and release calls of the handles, where one becomes the other, go
// unchecked (TV_NO_THREAD_SAFETY_ANALYSIS), and only they.

class FxDmaEnabler : public FxObject {
 public:
  WDF_DMA_ENABLER_CONFIG config{};
};

// The buffer's memory has two holders, this object and its IOMMU mapping, and is freed when both
// have let go.
class FxCommonBuffer : public FxObject {
 public:
  std::shared_ptr<uint8_t> memory;
  size_t length = 0;
  uint64_t bus = 0;
  // A non-zero bus means mapped. Unmapping drops the mapping's share of the memory, and clearing
  // bus keeps a second call from unmapping again.
  void OnDelete() override {
    if (bus) TheIommu().Unmap(bus);
    bus = 0;
  }
};

// A non-zero bus marks a transaction that was executed and not yet released; Initialize and
// Execute refuse it in that state.
class FxDmaTransaction : public FxObject {
 public:
  FxDmaEnabler* enabler = nullptr;
  PFN_WDF_PROGRAM_DMA program = nullptr;
  WDF_DMA_DIRECTION direction = WdfDmaDirectionReadFromDevice;
  uint8_t* va = nullptr;
  size_t length = 0;
  uint64_t bus = 0;
  // Backs the scatter/gather list passed to the program callback. The list stays valid until the
  // next Execute or the deletion of the transaction.
  std::vector<uint8_t> sgStorage;
  void OnDelete() override {
    if (bus) TheIommu().Unmap(bus);
    bus = 0;
  }
};

// The timer service's lock: its own fields and each timer's schedule. Constant
// initialised, so it serves timers made and deleted by static destructors too.
tv::Mutex g_timerMutex;

// Timers share one thread per process; callbacks with automatic serialisation go
// to the device's executor.
class FxTimer : public FxObject {
 public:
  WDF_TIMER_CONFIG config{};
  // Nanoseconds on the process clock, saturated at INT64_MAX for a time too far off to represent.
  int64_t due TV_GUARDED_BY(g_timerMutex) = 0;
  bool queued TV_GUARDED_BY(g_timerMutex) = false;
  // Set when the timer thread picks the timer, before the callback starts, and cleared after it
  // returns. Stop, deletion and FlushTimers therefore also wait for a callback that is still
  // queued on an executor.
  bool running TV_GUARDED_BY(g_timerMutex) = false;
  // Raised by each start, stop and deletion. A firing remembers the value it was picked with and
  // gives up if it has changed since.
  uint64_t generation TV_GUARDED_BY(g_timerMutex) = 0;
  void OnDelete() override;
};

class FxWorkItem : public FxObject {
 public:
  WDF_WORKITEM_CONFIG config{};
  // True from enqueueing until just before the callback starts; further enqueues in that time are
  // merged into one run.
  std::atomic<bool> queued{false};
};

struct TimerService {
  std::condition_variable cv;
  std::set<FxTimer*> timers TV_GUARDED_BY(g_timerMutex);
  std::thread thread;
  bool started TV_GUARDED_BY(g_timerMutex) = false;
  // The clock reading up to which every due timer has fired (INT64_MAX while none
  // is queued): what FlushTimers waits for.
  int64_t scannedUpTo TV_GUARDED_BY(g_timerMutex) = INT64_MIN;

  // Called by each timer creation; the first one starts the thread. The thread may be detached
  // because the service is not destroyed, and it blocks on g_timerMutex in Run until the creator
  // lets go.
  void Start() TV_REQUIRES(g_timerMutex) {
    if (started) return;
    started = true;
    thread = std::thread([this] { Run(); });
    thread.detach();
  }
  // Each pass looks for a queued timer that is due, fires one and starts over. When a whole pass
  // finds none due, it records how far it has looked and sleeps until the nearest due time or a
  // notification.
  void Run() {
    tv::MutexLock lock(g_timerMutex);
    for (;;) {
      // Idle without touching the clock while nothing is queued: a test's manual
      // clock may be gone by then.
      bool any = false;
      for (FxTimer* t : timers) any = any || t->queued;
      if (!any) {
        // With nothing queued there is nothing left to fire at any time, so a FlushTimers with any
        // target may pass.
        scannedUpTo = INT64_MAX;
        cv.notify_all();
        cv.wait(lock.Native());
        continue;
      }
      int64_t now = tv::CurrentClock().Now();
      int64_t next = INT64_MAX;
      for (FxTimer* t : timers) {
        if (!t->queued) continue;
        if (t->due <= now) {
          // Taken out of the queue before the callback, so a WdfTimerStart inside it is seen as a
          // new start, and the next scan does not pick the same firing twice.
          t->queued = false;
          t->running = true;
          uint64_t gen = t->generation;
          auto fire = [t, gen, this] {
            {
              tv::MutexLock l(g_timerMutex);
              // On an executor some time can pass between the scan and this point. If the timer
              // was stopped or restarted in between, this firing is dropped, but waiters must
              // still be told that it is no longer running.
              if (t->generation != gen) {
                t->running = false;
                cv.notify_all();
                return;
              }
            }
            // Called without g_timerMutex, so the callback may start or stop timers, its own
            // included.
            t->config.EvtTimerFunc(reinterpret_cast<WDFTIMER>(t));
            tv::MutexLock l(g_timerMutex);
            t->running = false;
            // A periodic timer is queued again unless the callback or another thread has started
            // or stopped it. The next period counts from the end of the callback: with a period of
            // 20 ms and a callback that ends at 107 ms, the next one is due at 127 ms. A late
            // callback thus causes no burst to catch up.
            if (t->config.Period && !t->queued && t->generation == gen) {
              t->due = DeadlineAfter(tv::CurrentClock().Now(), int64_t(t->config.Period) * 1000000);
              t->queued = true;
            }
            cv.notify_all();
          };
          if (t->config.AutomaticSerialization && t->device) {
            // Put ahead of ordinary work on the executor. The scan goes on without waiting for the
            // callback.
            t->device->exec.PostFirst(fire);
          } else {
            lock.Unlock();
            fire();
            lock.Lock();
          }
          next = now;  // rescan: the set may have changed
          break;
        }
        next = std::min(next, t->due);
      }
      // Equality means that a timer was fired in this pass. A timer that is not yet due has a due
      // time above now, so next cannot equal now otherwise.
      if (next == now) continue;
      // Reached after a pass that found nothing due, so each timer due by now has been picked;
      // FlushTimers still checks running for those whose callback has not ended.
      scannedUpTo = now;
      cv.notify_all();
      // A real-time wait, at most 5 ms, then the process clock is read again: a test's
      // manual clock may advance (or be replaced and destroyed) meanwhile, so no
      // reference to it is held across the wait.
      int64_t wait = std::min<int64_t>(next - now, 5000000);
      cv.wait_for(lock.Native(), std::chrono::nanoseconds(wait));
    }
  }
};
TimerService& Timers() {
  static TimerService* s = new TimerService;
  return *s;
}

}  // namespace

// Returns once the timers due at the time of the call have fired and no callback is running. It
// must not be called from a timer callback, whose own running flag would keep it waiting.
void FlushTimers() {
  TimerService& s = Timers();
  tv::MutexLock lock(g_timerMutex);
  if (!s.started) return;
  const int64_t target = tv::CurrentClock().Now();
  // Discards the result of earlier passes. Without this, a value left from an idle service could
  // satisfy the wait before a new pass had looked at the timers.
  s.scannedUpTo = INT64_MIN;
  s.cv.notify_all();
  for (;;) {
    bool running = false;
    for (FxTimer* t : s.timers) running = running || t->running;
    if (s.scannedUpTo >= target && !running) return;
    s.cv.wait(lock.Native());
  }
}

namespace {

// Dequeues the timer, makes pending firings stale and waits for a running callback before the
// timer leaves the set.
void FxTimer::OnDelete() {
  tv::MutexLock lock(g_timerMutex);
  queued = false;
  ++generation;
  // On the device's executor the wait is left out: a callback queued there needs this very thread,
  // so waiting would not end.
  if (!(device && device->exec.OnThread()))
    while (running) Timers().cv.wait(lock.Native());
  Timers().timers.erase(this);
}

FxObject* ParentOrNull(PWDF_OBJECT_ATTRIBUTES a) {
  return a && a->ParentObject ? FxObject::From(a->ParentObject) : nullptr;
}

}  // namespace

// Converts the size of a time in 100 ns units and drops its sign, which the caller interprets:
// -10000 gives 1000000 ns, or 1 ms. Products beyond INT64_MAX are held at that value.
int64_t TimeoutNanoseconds(LONGLONG hundredNs) {
  // Negated as unsigned, because the most negative LONGLONG has no positive counterpart.
  uint64_t magnitude = hundredNs < 0 ? 0 - uint64_t(hundredNs) : uint64_t(hundredNs);
  return magnitude > uint64_t(INT64_MAX) / 100 ? INT64_MAX : int64_t(magnitude * 100);
}

// Saturating addition. With now at 100 and a span of INT64_MAX the result is INT64_MAX, where
// plain addition would overflow and put the deadline in the past.
int64_t DeadlineAfter(int64_t now, int64_t nanoseconds) {
  int64_t deadline;
  if (__builtin_add_overflow(now, nanoseconds, &deadline))
    return nanoseconds > 0 ? INT64_MAX : INT64_MIN;
  return deadline;
}

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The default kind in glibc lets new readers in while a writer waits, so a steady flow of
  // readers could hold a writer off for good. The price of this kind is that a thread must not
  // take the read lock twice: a writer waiting in between would block the second attempt.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}
WriterFirstMutex::~WriterFirstMutex() {
  pthread_rwlock_destroy(&lock_);
}

// ---- IOMMU ----
Iommu& TheIommu() {
  // Left alive at exit, so objects deleted by static destructors can still unmap.
  static Iommu* i = new Iommu;
  return *i;
}

// Maps whole pages around the range and returns the bus address of p itself. With 4 KiB pages, p
// at 0x1234 and length 0x2000, the mapping starts at 0x1000 and spans 0x3000, and the result is
// its bus start plus 0x234. Bus addresses are not handed out again after Unmap, so a late access
// misses instead of hitting a newer mapping.
uint64_t Iommu::Map(void* p, size_t length, std::shared_ptr<void> keepAlive) {
  std::lock_guard lock(mutex_);
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  if (!keepAlive) {
    tv::MutexLock lent(lentMutex_);
    // upper_bound gives the first lent range that begins after start, so the one before it is the
    // only candidate. If start lies inside it, its owner is kept alive for the life of the
    // mapping. Locks are taken in the order mutex_, lentMutex_.
    auto it = lent_.upper_bound(start);
    if (it != lent_.begin() && (--it, start - it->first < it->second.size))
      keepAlive = it->second.owner.lock();
  }
  uintptr_t pageStart = start & ~uintptr_t(PAGE_SIZE - 1);
  size_t span = ((start + length + PAGE_SIZE - 1) & ~uintptr_t(PAGE_SIZE - 1)) - pageStart;
  uint64_t bus = next_;
  next_ += span + PAGE_SIZE;  // a guard page between mappings
  maps_[bus] = {reinterpret_cast<uint8_t*>(pageStart), span, std::move(keepAlive)};
  return bus + (start - pageStart);
}

// Accepts any address inside the mapping, which matters because Map returns one with the offset
// into the page added. An address that belongs to no mapping is ignored. The exclusive lock waits
// for accesses in progress.
void Iommu::Unmap(uint64_t busAddress) {
  std::shared_ptr<void> last;  // released after the lock: its owner may withdraw itself
  std::lock_guard lock(mutex_);
  auto it = maps_.upper_bound(busAddress);
  if (it == maps_.begin()) return;
  --it;
  if (busAddress < it->first + it->second.length) {
    last = std::move(it->second.keepAlive);
    maps_.erase(it);
  }
}

// Announces memory that may be mapped later without an owner being named. The reference is weak:
// lending does not keep the owner alive, a mapping does. Lending the same base again replaces the
// entry.
void Iommu::Lend(const void* base, size_t size, std::weak_ptr<void> owner) {
  tv::MutexLock lock(lentMutex_);
  lent_[reinterpret_cast<uintptr_t>(base)] = {size, std::move(owner)};
}

void Iommu::Withdraw(const void* base) {
  tv::MutexLock lock(lentMutex_);
  lent_.erase(reinterpret_cast<uintptr_t>(base));
}

// The caller holds mutex_ and keeps it while using the pointer. The whole access must lie in one
// mapping; otherwise it counts as a fault.
bool Iommu::Find(uint64_t bus, size_t length, uint8_t** p) {
  auto it = maps_.upper_bound(bus);
  if (it != maps_.begin()) {
    --it;
    const uint64_t off = bus - it->first;
    // Compared by subtraction so that a huge length cannot wrap round. In a mapping of 0x3000,
    // offset 0x2F00 leaves 0x100 bytes, so a length of 0x200 fails.
    if (off <= it->second.length && length <= it->second.length - off) {
      *p = it->second.base + off;
      return true;
    }
  }
  faults_++;
  return false;
}

bool Iommu::Write(uint64_t bus, const void* data, size_t length) {
  // Shared, so transfers can run side by side, and held during the copy, so Unmap cannot free the
  // memory halfway.
  std::shared_lock lock(mutex_);
  uint8_t* p;
  if (!Find(bus, length, &p)) return false;
  memcpy(p, data, length);
  return true;
}

// Lets the source write straight into the mapped memory. True means that the range was mapped; how
// much was actually written is in produced, which may be less than length.
bool Iommu::WriteFrom(uint64_t bus, simbus::DmaSource& source, size_t length, size_t* produced) {
  std::shared_lock lock(mutex_);
  uint8_t* p;
  if (!Find(bus, length, &p)) {
    *produced = 0;
    return false;
  }
  *produced = source.Produce(p, length);
  return true;
}

bool Iommu::Read(uint64_t bus, void* data, size_t length) {
  std::shared_lock lock(mutex_);
  uint8_t* p;
  if (!Find(bus, length, &p)) return false;
  memcpy(data, p, length);
  return true;
}

}  // namespace tv::kmdf

using namespace tv::kmdf;

// ---- Driver ----
WDFAPI NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING RegistryPath,
                                PWDF_OBJECT_ATTRIBUTES a, PWDF_DRIVER_CONFIG DriverConfig,
                                WDFDRIVER* Driver) {
  if (!DriverConfig) return STATUS_INVALID_PARAMETER;
  auto* d = new FxDriver;
  d->config = *DriverConfig;
  d->registryPath = FromUnicode(RegistryPath);
  // Makes the terminator part of the string, so its size is one more than the path's length.
  d->registryPath.push_back(0);
  d->ApplyAttributes(a);
  // The old driver's callbacks run while g_driver still names it, so WdfGetDriver gives them the
  // right handle.
  if (g_driver) g_driver->Delete();
  g_driver = d;
  if (Driver) *Driver = reinterpret_cast<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

WDFAPI WDFDRIVER WdfGetDriver(void) {
  return reinterpret_cast<WDFDRIVER>(g_driver);
}
WDFAPI PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
  return reinterpret_cast<FxDriver*>(Driver)->registryPath.data();
}

namespace tv::kmdf {
PFN_WDF_DRIVER_DEVICE_ADD DriverDeviceAdd() {
  return g_driver ? g_driver->config.EvtDriverDeviceAdd : nullptr;
}
// The unload callback comes first, while the driver object and the things under it still exist;
// Delete then takes them down.
void DriverUnload() {
  if (!g_driver) return;
  if (g_driver->config.EvtDriverUnload)
    g_driver->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(g_driver));
  g_driver->Delete();
  g_driver = nullptr;
}
}  // namespace tv::kmdf

// ---- Device ----
WDFAPI VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                   PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  if (DeviceInit && c) DeviceInit->pnp = *c;
}
WDFAPI VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG c,
                                             PWDF_OBJECT_ATTRIBUTES a) {
  if (!DeviceInit || !c) return;
  DeviceInit->fileConfig = *c;
  if (a) {
    DeviceInit->fileAttributes = *a;
    DeviceInit->hasFileAttributes = true;
  }
}
WDFAPI NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
  if (!DeviceInit || !DeviceName || !DeviceName->Buffer) return STATUS_INVALID_PARAMETER;
  DeviceInit->name = FromUnicode(DeviceName);
  return STATUS_SUCCESS;
}
WDFAPI VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT, WDF_DEVICE_IO_TYPE) {}
WDFAPI VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT, BOOLEAN) {}
WDFAPI VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT, ULONG) {}

// Copies what the driver set in the init structure into a new device. On success the caller's
// pointer is cleared, so the structure cannot be used through it again, while created leads the
// host to the device. On failure the pointer is left as it was.
WDFAPI NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES a,
                                WDFDEVICE* Device) {
  if (!DeviceInit || !*DeviceInit || !Device) return STATUS_INVALID_PARAMETER;
  PWDFDEVICE_INIT init = *DeviceInit;
  if (init->created) return STATUS_INVALID_DEVICE_STATE;
  auto* d = new FxDevice;
  // The device is its own device. Objects made under it take this field from their parent, and
  // through it find the executor.
  d->device = d;
  d->pnp = init->pnp;
  d->fileConfig = init->fileConfig;
  d->fileAttributes = init->fileAttributes;
  d->hasFileAttributes = init->hasFileAttributes;
  d->name = init->name;
  d->bus = init->bus;
  d->hostData = init->hostData;
  d->ApplyAttributes(a);
  // Published last, so a device that can be found by name already has its settings and contexts.
  if (!d->name.empty()) RegisterDeviceName(d, d->name);
  init->created = d;
  *Device = d->Handle();
  *DeviceInit = nullptr;
  return STATUS_SUCCESS;
}

namespace {
std::u16string GuidText(const GUID& g) {
  // The text takes 38 characters and a terminator, which fits in 48.
  char text[48];
  snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return Widen(text);
}
std::u16string InterfaceLink(FxDevice* d, const GUID& g, const std::u16string& ref) {
  std::u16string link =
      u"\\??\\" + (d->bus ? d->bus->InstancePath() : u"root#device#0000") + u"#" + GuidText(g);
  if (!ref.empty()) link += u"\\" + ref;
  return link;
}
}  // namespace

WDFAPI NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* g,
                                               PCUNICODE_STRING ReferenceString) {
  if (!Device || !g) return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  std::u16string ref = FromUnicode(ReferenceString);
  InterfaceRecord rec{*g, ref, InterfaceLink(d, *g, ref)};
  // Compared in lower case, as the namespace does. The same GUID may be used again with a
  // different reference string.
  for (auto& i : d->interfaces)
    if (Lower(i.link) == Lower(rec.link)) return STATUS_OBJECT_NAME_COLLISION;
  // For a named device the reference string is appended to the target, so opening the link reaches
  // the device with \ref as the file name. The record is stored after the link exists, and
  // UnregisterDevice uses it to remove the link.
  NTSTATUS s = AddSymbolicLink(
      rec.link, d->name.empty() ? u"\\Device\\anon" : d->name + (ref.empty() ? u"" : u"\\" + ref));
  if (!NT_SUCCESS(s)) return s;
  d->interfaces.push_back(rec);
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
  if (!Device || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  if (d->name.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string link = FromUnicode(SymbolicLinkName);
  NTSTATUS s = AddSymbolicLink(link, d->name);
  // Remembered so that UnregisterDevice can take the link down with the device.
  if (NT_SUCCESS(s)) d->links.push_back(link);
  return s;
}

WDFAPI NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* g,
                                                       PCUNICODE_STRING Ref, WDFSTRING String) {
  if (!Device || !g || !String) return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  // A null reference reads as an empty string and so finds the interface that was made without
  // one.
  std::u16string ref = Lower(FromUnicode(Ref));
  for (auto& i : d->interfaces)
    if (i.guid == *g && Lower(i.reference) == ref) {
      reinterpret_cast<FxString*>(String)->text = i.link;
      return STATUS_SUCCESS;
    }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
  return &FxDevice::From(Device)->fdo;
}
WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
  return &FxDevice::From(Device)->pdo;
}
// The stack here is the fdo on top of the pdo, so the device below is the physical one.
WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device) {
  return &FxDevice::From(Device)->pdo;
}
WDFAPI WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
  FxDevice* d = FxDevice::From(Device);
  tv::MutexLock lock(d->state);
  return d->defaultQueue ? d->defaultQueue->Handle() : nullptr;
}
WDFAPI WDFDRIVER WdfDeviceGetDriver(WDFDEVICE) {
  return reinterpret_cast<WDFDRIVER>(g_driver);
}
WDFAPI NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY p,
                                       ULONG BufferLength, PVOID PropertyBuffer,
                                       PULONG ResultLength) {
  return IoGetDeviceProperty(&FxDevice::From(Device)->pdo, p, BufferLength, PropertyBuffer,
                             ResultLength);
}
WDFAPI NTSTATUS WdfDeviceUpdateS0IdleSettings(WDFDEVICE Device,
                                              PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
  if (!Device || !Settings || Settings->Size != sizeof(*Settings)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

WDFAPI ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
  return List ? ULONG(reinterpret_cast<FxCmResList*>(List)->descriptors.size()) : 0;
}
// The pointer leads into the list itself and is valid while the list is unchanged. An index past
// the end gives null, which a driver can use to end its loop.
WDFAPI PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List,
                                                                      ULONG Index) {
  auto* l = reinterpret_cast<FxCmResList*>(List);
  if (!l || Index >= l->descriptors.size()) return nullptr;
  return &l->descriptors[Index];
}

// ---- Interrupt ----
WDFAPI NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG c,
                                   PWDF_OBJECT_ATTRIBUTES a, WDFINTERRUPT* Interrupt) {
  if (!Device || !c || !c->EvtInterruptIsr || !Interrupt) return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  if (d->interrupt) return STATUS_INSUFFICIENT_RESOURCES;  // one line per device
  auto* i = new FxInterrupt;
  i->device = d;
  i->config = *c;
  i->SetParent(d);
  i->ApplyAttributes(a);
  // Set after the interrupt has its callbacks and context, so whoever finds it through the device
  // sees it complete.
  d->interrupt = i;
  *Interrupt = reinterpret_cast<WDFINTERRUPT>(i);
  return STATUS_SUCCESS;
}

WDFAPI BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
  auto* i = reinterpret_cast<FxInterrupt*>(Interrupt);
  if (!i->config.EvtInterruptDpc) return FALSE;
  // While a DPC is waiting to run, further requests are merged into it and get FALSE.
  if (i->dpcQueued.exchange(true)) return FALSE;
  auto run = [i] {
    // Cleared before the DPC runs, not after. An interrupt that arrives during the DPC then queues
    // another one, and its work is not lost.
    i->dpcQueued.store(false);
    i->config.EvtInterruptDpc(reinterpret_cast<WDFINTERRUPT>(i),
                              static_cast<FxObject*>(i->device)->Handle());
  };
  // The DPC runs on the device's executor either way; with automatic serialisation
  // that is the point, without it the executor is simply the DPC thread. It goes
  // before any request still to be presented.
  i->device->exec.PostFirst(run);
  return TRUE;
}

WDFAPI BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt,
                                       PFN_WDF_INTERRUPT_SYNCHRONIZE Callback, WDFCONTEXT Context) {
  auto* i = reinterpret_cast<FxInterrupt*>(Interrupt);
  // The lock is recursive, so the callback may also call WdfInterruptAcquireLock for the same
  // interrupt.
  tv::RecursiveMutexLock lock(i->lock);
  return Callback(Interrupt, Context);
}
WDFAPI VOID WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) TV_NO_THREAD_SAFETY_ANALYSIS {
  reinterpret_cast<FxInterrupt*>(Interrupt)->lock.lock();
}
WDFAPI VOID WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) TV_NO_THREAD_SAFETY_ANALYSIS {
  reinterpret_cast<FxInterrupt*>(Interrupt)->lock.unlock();
}
WDFAPI WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
  return reinterpret_cast<FxInterrupt*>(Interrupt)->device->Handle();
}

// ---- DMA ----
WDFAPI NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG c,
                                    PWDF_OBJECT_ATTRIBUTES a, WDFDMAENABLER* Enabler) {
  if (!Device || !c || !Enabler || c->MaximumLength == 0) return STATUS_INVALID_PARAMETER;
  auto* e = new FxDmaEnabler;
  e->device = FxDevice::From(Device);
  e->config = *c;
  // The parent from the attributes wins; without one the device is the parent. It decides when the
  // enabler is deleted.
  e->SetParent(ParentOrNull(a) ? ParentOrNull(a) : e->device);
  e->ApplyAttributes(a);
  *Enabler = reinterpret_cast<WDFDMAENABLER>(e);
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER Enabler, size_t Length,
                                      PWDF_OBJECT_ATTRIBUTES a, WDFCOMMONBUFFER* CommonBuffer) {
  if (!Enabler || !CommonBuffer || Length == 0 || Length > (size_t(1) << 31))
    return STATUS_INVALID_PARAMETER;
  auto* e = reinterpret_cast<FxDmaEnabler*>(Enabler);
  // Rounded up to whole pages, the unit in which memory is mapped: with 4 KiB pages a Length of
  // 5000 allocates 8192 bytes. WdfCommonBufferGetLength still reports 5000.
  size_t rounded = (Length + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
  void* p = ::operator new(rounded, std::align_val_t(PAGE_SIZE), std::nothrow);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  memset(p, 0, rounded);
  auto* b = new FxCommonBuffer;
  b->device = e->device;
  // The deleter must name the same alignment as the allocation.
  b->memory = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) {
    ::operator delete(q, std::align_val_t(PAGE_SIZE));
  });
  b->length = Length;
  // The mapping gets its own share of the memory, so a device access in progress does not lose it
  // when the buffer object goes.
  b->bus = TheIommu().Map(p, rounded, b->memory);
  b->SetParent(ParentOrNull(a) ? ParentOrNull(a) : e);
  b->ApplyAttributes(a);
  *CommonBuffer = reinterpret_cast<WDFCOMMONBUFFER>(b);
  return STATUS_SUCCESS;
}
WDFAPI PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER b) {
  return reinterpret_cast<FxCommonBuffer*>(b)->memory.get();
}
WDFAPI PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER b) {
  PHYSICAL_ADDRESS a;
  a.QuadPart = LONGLONG(reinterpret_cast<FxCommonBuffer*>(b)->bus);
  return a;
}
WDFAPI size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER b) {
  return reinterpret_cast<FxCommonBuffer*>(b)->length;
}

WDFAPI NTSTATUS WdfDmaTransactionCreate(WDFDMAENABLER Enabler, PWDF_OBJECT_ATTRIBUTES a,
                                        WDFDMATRANSACTION* Transaction) {
  if (!Enabler || !Transaction) return STATUS_INVALID_PARAMETER;
  auto* e = reinterpret_cast<FxDmaEnabler*>(Enabler);
  auto* t = new FxDmaTransaction;
  t->device = e->device;
  t->enabler = e;
  t->SetParent(ParentOrNull(a) ? ParentOrNull(a) : e);
  t->ApplyAttributes(a);
  *Transaction = reinterpret_cast<WDFDMATRANSACTION>(t);
  return STATUS_SUCCESS;
}

// Checks and records the transfer; nothing is mapped until WdfDmaTransactionExecute.
WDFAPI NTSTATUS WdfDmaTransactionInitialize(WDFDMATRANSACTION Transaction,
                                            PFN_WDF_PROGRAM_DMA program,
                                            WDF_DMA_DIRECTION direction, PMDL Mdl,
                                            PVOID VirtualAddress, size_t Length) {
  auto* t = reinterpret_cast<FxDmaTransaction*>(Transaction);
  if (!t || !program || !Mdl || !VirtualAddress || Length == 0) return STATUS_INVALID_PARAMETER;
  if (t->bus) return STATUS_INVALID_DEVICE_REQUEST;  // not released
  if (Length > t->enabler->config.MaximumLength) return STATUS_INVALID_PARAMETER;
  auto* start = static_cast<uint8_t*>(MmGetMdlVirtualAddress(Mdl));
  auto* va = static_cast<uint8_t*>(VirtualAddress);
  // The range must lie inside the MDL. The offset is checked first, so the subtraction after it
  // cannot wrap. With a ByteCount of 8192 and an offset of 4096, Length may be at most 4096.
  if (va < start || size_t(va - start) > Mdl->ByteCount ||
      Length > Mdl->ByteCount - size_t(va - start))
    return STATUS_INVALID_PARAMETER;
  t->program = program;
  t->direction = direction;
  t->va = va;
  t->length = Length;
  return STATUS_SUCCESS;
}

// Maps the buffer, describes it page by page and calls the program callback before returning. If
// the callback returns FALSE the mapping stays in place until WdfDmaTransactionRelease.
WDFAPI NTSTATUS WdfDmaTransactionExecute(WDFDMATRANSACTION Transaction, WDFCONTEXT Context) {
  auto* t = reinterpret_cast<FxDmaTransaction*>(Transaction);
  if (!t || !t->program || !t->va) return STATUS_INVALID_DEVICE_REQUEST;
  if (t->bus) return STATUS_INVALID_DEVICE_REQUEST;
  // No owner is passed, so Map looks for one among the lent ranges.
  t->bus = TheIommu().Map(t->va, t->length, nullptr);
  // One element per page, as scattered physical pages would give.
  size_t first = PAGE_SIZE - (reinterpret_cast<uintptr_t>(t->va) & (PAGE_SIZE - 1));
  // The first element runs to the end of its page. With 4 KiB pages, a buffer that starts 256
  // bytes before a page end and is 5000 long gives first = 256 and count = 1 + (4744 + 4095) /
  // 4096 = 3, with elements of 256, 4096 and 648 bytes.
  size_t count = 1 + (t->length > first ? (t->length - first + PAGE_SIZE - 1) / PAGE_SIZE : 0);
  t->sgStorage.assign(sizeof(SCATTER_GATHER_LIST) + count * sizeof(SCATTER_GATHER_ELEMENT), 0);
  auto* sg = reinterpret_cast<PSCATTER_GATHER_LIST>(t->sgStorage.data());
  sg->NumberOfElements = ULONG(count);
  uint64_t bus = t->bus;
  size_t left = t->length;
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::min(left, i == 0 ? first : size_t(PAGE_SIZE));
    sg->Elements[i].Address.QuadPart = LONGLONG(bus);
    sg->Elements[i].Length = ULONG(n);
    bus += n;
    left -= n;
  }
  if (!t->program(Transaction, t->device->Handle(), Context, t->direction, sg))
    return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// The whole transfer is programmed in one step, so there is no further part to wait for and the
// answer is TRUE in each case. Status tells a finished transfer from a transaction that was not
// executing.
WDFAPI BOOLEAN WdfDmaTransactionDmaCompleted(WDFDMATRANSACTION Transaction, NTSTATUS* Status) {
  auto* t = reinterpret_cast<FxDmaTransaction*>(Transaction);
  if (!t || !t->bus) {
    if (Status) *Status = STATUS_INVALID_DEVICE_REQUEST;
    return TRUE;
  }
  if (Status) *Status = STATUS_SUCCESS;
  return TRUE;
}

WDFAPI NTSTATUS WdfDmaTransactionRelease(WDFDMATRANSACTION Transaction) {
  auto* t = reinterpret_cast<FxDmaTransaction*>(Transaction);
  if (!t) return STATUS_INVALID_PARAMETER;
  if (t->bus) TheIommu().Unmap(t->bus);
  t->bus = 0;
  // With va and program cleared, Execute refuses until Initialize is called again.
  t->va = nullptr;
  t->program = nullptr;
  return STATUS_SUCCESS;
}

WDFAPI WDFDEVICE WdfDmaTransactionGetDevice(WDFDMATRANSACTION Transaction) {
  return reinterpret_cast<FxDmaTransaction*>(Transaction)->device->Handle();
}

// ---- Timers ----
WDFAPI NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG c, PWDF_OBJECT_ATTRIBUTES a, WDFTIMER* Timer) {
  // A parent is required, because the timer takes its device from it. If that device is null,
  // callbacks run on the timer thread even with automatic serialisation.
  if (!c || !c->EvtTimerFunc || !Timer || !ParentOrNull(a)) return STATUS_INVALID_PARAMETER;
  auto* t = new FxTimer;
  FxObject* parent = ParentOrNull(a);
  t->device = parent->device;
  t->config = *c;
  t->SetParent(parent);
  t->ApplyAttributes(a);
  {
    tv::MutexLock lock(g_timerMutex);
    Timers().timers.insert(t);
    Timers().Start();
  }
  *Timer = reinterpret_cast<WDFTIMER>(t);
  return STATUS_SUCCESS;
}

// Returns whether the timer was already queued; if so, the new time replaces the old. A DueTime of
// -10000 means 1 ms from now.
WDFAPI BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
  auto* t = reinterpret_cast<FxTimer*>(Timer);
  tv::MutexLock lock(g_timerMutex);
  bool was = t->queued;
  int64_t now = tv::CurrentClock().Now();
  // Positive values are absolute system times; this host treats them as relative
  // to the clock's start, which only matters for callers that pass absolute times.
  t->due =
      DueTime < 0 ? DeadlineAfter(now, TimeoutNanoseconds(DueTime)) : TimeoutNanoseconds(DueTime);
  t->queued = true;
  // Makes a firing that was picked but has not begun stale, so the old start does not fire in
  // addition to the new one.
  ++t->generation;
  // The timer thread may be asleep until a later due time and must work out its wait again.
  Timers().cv.notify_all();
  return was;
}

// Returns whether a start was still pending. Without Wait a callback may still be running on
// return.
WDFAPI BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
  auto* t = reinterpret_cast<FxTimer*>(Timer);
  tv::MutexLock lock(g_timerMutex);
  bool was = t->queued;
  t->queued = false;
  // Besides dropping a pending firing, this keeps a periodic callback now running from queueing
  // its timer again.
  ++t->generation;
  // On the device's executor the wait is skipped, since the callback may need this thread to
  // finish.
  if (Wait && !(t->device && t->device->exec.OnThread()))
    while (t->running) Timers().cv.wait(lock.Native());
  return was;
}

WDFAPI WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
  FxObject* p = reinterpret_cast<FxTimer*>(Timer)->parent;
  return p ? p->Handle() : nullptr;
}

// ---- Work items ----
WDFAPI NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG c, PWDF_OBJECT_ATTRIBUTES a,
                                  WDFWORKITEM* WorkItem) {
  if (!c || !c->EvtWorkItemFunc || !WorkItem || !ParentOrNull(a)) return STATUS_INVALID_PARAMETER;
  auto* w = new FxWorkItem;
  FxObject* parent = ParentOrNull(a);
  w->device = parent->device;
  w->config = *c;
  w->SetParent(parent);
  w->ApplyAttributes(a);
  *WorkItem = reinterpret_cast<WDFWORKITEM>(w);
  return STATUS_SUCCESS;
}

// Does nothing if the item is already waiting to run. The flag is cleared before the callback, so
// the callback may enqueue its own item again.
WDFAPI VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
  auto* w = reinterpret_cast<FxWorkItem*>(WorkItem);
  if (w->queued.exchange(true)) return;
  if (w->config.AutomaticSerialization && w->device) {
    w->device->exec.Post([w, WorkItem] {
      w->queued.store(false);
      w->config.EvtWorkItemFunc(WorkItem);
    });
  } else {
    PostPassive([w, WorkItem] {
      w->queued.store(false);
      w->config.EvtWorkItemFunc(WorkItem);
    });
  }
}

WDFAPI WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
  FxObject* p = reinterpret_cast<FxWorkItem*>(WorkItem)->parent;
  return p ? p->Handle() : nullptr;
}

// Waits on the executor the item was posted to, not on the item alone, so other work queued there
// is waited for as well.
WDFAPI VOID WdfWorkItemFlush(WDFWORKITEM WorkItem) {
  auto* w = reinterpret_cast<FxWorkItem*>(WorkItem);
  if (w->config.AutomaticSerialization && w->device)
    w->device->exec.Flush();
  else
    FlushPassive();
}

// ---- Locks ----
WDFAPI NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES a, WDFSPINLOCK* SpinLock) {
  if (!SpinLock) return STATUS_INVALID_PARAMETER;
  auto* l = new FxSpinLock;
  if (ParentOrNull(a)) l->SetParent(ParentOrNull(a));
  l->ApplyAttributes(a);
  *SpinLock = reinterpret_cast<WDFSPINLOCK>(l);
  return STATUS_SUCCESS;
}
// The mutex behind the handle is recursive, so a thread may acquire again what it holds, with one
// release for each acquire.
WDFAPI VOID WdfSpinLockAcquire(WDFSPINLOCK l) TV_NO_THREAD_SAFETY_ANALYSIS {
  reinterpret_cast<FxSpinLock*>(l)->mutex.lock();
}
WDFAPI VOID WdfSpinLockRelease(WDFSPINLOCK l) TV_NO_THREAD_SAFETY_ANALYSIS {
  reinterpret_cast<FxSpinLock*>(l)->mutex.unlock();
}

WDFAPI NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES a, WDFWAITLOCK* Lock) {
  if (!Lock) return STATUS_INVALID_PARAMETER;
  auto* l = new FxWaitLock;
  if (ParentOrNull(a)) l->SetParent(ParentOrNull(a));
  l->ApplyAttributes(a);
  *Lock = reinterpret_cast<WDFWAITLOCK>(l);
  return STATUS_SUCCESS;
}
// A null Timeout waits without limit. A time of zero leaves nothing to wait for, so the lock is
// tried once and the call returns at once.
WDFAPI NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock,
                                   PLONGLONG Timeout) TV_NO_THREAD_SAFETY_ANALYSIS {
  auto* l = reinterpret_cast<FxWaitLock*>(Lock);
  if (!Timeout) {
    l->mutex.lock();
    return STATUS_SUCCESS;
  }
  // Waited in bounded steps: the standard library's deadline arithmetic overflows
  // on a huge span.
  int64_t deadline = DeadlineAfter(tv::SystemClock().Now(), TimeoutNanoseconds(*Timeout));
  for (;;) {
    // Measured on the system clock, not the process clock, because the wait below passes in real
    // time. A timeout of 2.5 s is waited as 1 s, 1 s and 0.5 s.
    int64_t left = deadline - tv::SystemClock().Now();
    // One last attempt at the deadline, so a lock that has just become free is still taken.
    if (left <= 0) return l->mutex.try_lock() ? STATUS_SUCCESS : STATUS_TIMEOUT;
    if (l->mutex.TryLockFor(std::chrono::nanoseconds(std::min<int64_t>(left, 1000000000))))
      return STATUS_SUCCESS;
  }
}
WDFAPI VOID WdfWaitLockRelease(WDFWAITLOCK Lock) TV_NO_THREAD_SAFETY_ANALYSIS {
  reinterpret_cast<FxWaitLock*>(Lock)->mutex.unlock();
}

// ---- Strings ----
WDFAPI NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES a,
                                WDFSTRING* String) {
  if (!String) return STATUS_INVALID_PARAMETER;
  auto* s = new FxString;
  s->text = FromUnicode(UnicodeString);
  if (ParentOrNull(a)) s->SetParent(ParentOrNull(a));
  s->ApplyAttributes(a);
  *String = reinterpret_cast<WDFSTRING>(s);
  return STATUS_SUCCESS;
}
// Hands out a view, not a copy: the buffer belongs to the string object and is valid until the
// object is deleted or its text replaced, as WdfDeviceRetrieveDeviceInterfaceString does.
WDFAPI VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING u) {
  auto* s = reinterpret_cast<FxString*>(String);
  u->Buffer = s->text.data();
  // Length is a 16-bit byte count. The cap is even, so a text of 40000 characters is reported as
  // 65534 bytes, or 32767 whole characters.
  u->Length = USHORT(std::min<size_t>(s->text.size() * 2, 0xFFFE));
  u->MaximumLength = u->Length;
}
