// Framework internals shared by the framework sources and the device host.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simbus/sim_device.h"
#include "wdf.h"
#include "win32/thread_safety.h"

namespace tv::kmdf {

class FxDevice;
class FxQueue;
class FxFile;
class FxInterrupt;

// Runs posted work one item at a time on its own thread: the device lock of
// device-scope synchronisation. Thread-safe.
class Executor {
 public:
  // The thread runs at `priority` (KeSetPriorityThread's levels).
  Executor(std::string name, int priority);
  ~Executor();
  void Post(std::function<void()> fn);
  // Runs `fn` before everything posted with Post that has not begun: the DPC and
  // serialised timers, which pre-empt dispatch on the system the drivers were
  // written for.
  void PostFirst(std::function<void()> fn);
  // True while posted work waits: a queue presenting requests gives the lock up
  // to it after the callback that runs.
  bool Waiting() TV_EXCLUDES(mutex_);
  // Runs `fn` on the calling thread when nothing is queued or running (the lock is
  // free), else posts it: a request then reaches its driver without a thread
  // hand-off. The caller holds no lock the work may take.
  void RunOrPost(std::function<void()> fn);
  // True on the executor's thread and on a thread running work inline.
  bool OnThread() const {
    auto self = std::this_thread::get_id();
    return self == thread_.get_id() || self == inlineOwner_.load(std::memory_order_relaxed);
  }
  // Takes the lock for the calling thread, as a driver's WdfObjectAcquireLock does:
  // waits until no item runs and then keeps every posted item waiting until
  // Release. A thread waiting here goes before items posted meanwhile. Not from the
  // executor's own thread, nor twice (the lock is not recursive).
  void Acquire();
  void Release();
  // Waits until everything posted or run inline before the call has run (not from
  // the thread itself).
  void Flush();
  void Stop();

 private:
  void Run(int priority);
  tv::Mutex mutex_;
  std::condition_variable workCv_;  // the thread's: work to run, or the stop
  std::condition_variable doneCv_;  // Flush's: an item ran
  std::deque<std::function<void()>> work_ TV_GUARDED_BY(mutex_);
  std::deque<std::function<void()>> first_ TV_GUARDED_BY(mutex_);  // PostFirst's
  void Enqueue(std::deque<std::function<void()>>& to, std::function<void()> fn) TV_REQUIRES(mutex_);
  bool Queued() const TV_REQUIRES(mutex_) { return !work_.empty() || !first_.empty(); }
  uint64_t posted_ TV_GUARDED_BY(mutex_) = 0;
  uint64_t done_ TV_GUARDED_BY(mutex_) = 0;
  bool busy_ TV_GUARDED_BY(mutex_) = false;  // an item runs, on the thread or inline
  int acquirers_ TV_GUARDED_BY(mutex_) = 0;  // threads waiting in Acquire
  bool stop_ TV_GUARDED_BY(mutex_) = false;
  std::atomic<std::thread::id> inlineOwner_{};
  std::thread thread_;
};

// Base of every framework object: contexts, parent/child deletion, cleanup.
class FxObject {
 public:
  virtual ~FxObject();
  WDFOBJECT Handle() { return reinterpret_cast<WDFOBJECT>(this); }
  static FxObject* From(WDFOBJECT h) { return reinterpret_cast<FxObject*>(h); }
  void ApplyAttributes(PWDF_OBJECT_ATTRIBUTES attributes);
  NTSTATUS AllocateContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, size_t size, PVOID* out);
  PVOID GetContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info);
  void SetParent(FxObject* parent);
  // Cleanup of children first, then this object; frees the memory unless the
  // object is shared-owned elsewhere (requests).
  void Delete();
  virtual void OnDelete() {}
  FxDevice* device = nullptr;
  FxObject* parent = nullptr;

 protected:
  virtual bool SelfDeletes() { return true; }

 private:
  tv::Mutex mutex_;
  struct Context {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
    void* memory;
  };
  std::vector<Context> contexts_ TV_GUARDED_BY(mutex_);
  std::vector<FxObject*> children_ TV_GUARDED_BY(mutex_);
  // Set once, while the object is created, before another thread sees it.
  std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> cleanups_;
  std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> destroys_;
  bool deleting_ TV_GUARDED_BY(mutex_) = false;
};

struct InterfaceRecord {
  GUID guid;
  std::u16string reference;  // without the leading backslash
  std::u16string link;       // \??\<instance>#{guid}\<reference>
};

// Host-side facts about a device that the framework needs (the bus driver's part).
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual std::u16string InstancePath() = 0;  // pci#ven_xxxx&dev_xxxx#<n>
  virtual void ReadConfig(uint32_t offset, void* data, uint32_t length) = 0;
  virtual void WriteConfig(uint32_t offset, const void* data, uint32_t length) = 0;
  virtual ULONG UINumber() = 0;
  virtual std::u16string Location() = 0;
};

class FxDevice : public FxObject {
 public:
  FxDevice();
  ~FxDevice() override;
  WDFDEVICE Handle() { return reinterpret_cast<WDFDEVICE>(this); }
  static FxDevice* From(WDFDEVICE h) { return reinterpret_cast<FxDevice*>(h); }

  // The device's I/O state lock: the framework's fields of its queues, requests
  // and file objects (each reaches it as device->state) and the lists below.
  tv::Mutex state;
  // Taken before `state` where clients' threads bring requests in or cancel them:
  // however many clients pour requests in at once, one of them at a time meets the
  // dispatch thread (the DPC, the queues' presentation) at the state lock.
  tv::Mutex intake TV_ACQUIRED_BEFORE(state);
  Executor exec;  // the device lock
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
  std::u16string name;  // \Device\...
  std::vector<FxQueue*> queues TV_GUARDED_BY(state);
  FxQueue* defaultQueue TV_GUARDED_BY(state) = nullptr;
  // Between StartQueues (prepare-hardware and D0 entry done) and the next
  // StopQueues: a power-managed queue presents requests only then, and one made
  // before (in device add) holds what arrives until the device has started.
  bool queuesStarted TV_GUARDED_BY(state) = false;
  std::map<int, FxQueue*> dispatching TV_GUARDED_BY(state);
  FxInterrupt* interrupt = nullptr;
  std::vector<InterfaceRecord> interfaces;
  std::vector<std::u16string> links;
  BusDevice* bus = nullptr;
  DEVICE_OBJECT fdo{}, pdo{};
  std::atomic<bool> removed{false};
  std::shared_ptr<void> hostData;
  // What the host hands each connection to the device, so that it keeps the device
  // until the connection is gone; written by SetDeviceUsers and read by ResolvePath,
  // both under the namespace's lock.
  std::weak_ptr<void> users;
};

enum class RequestState { Queued, Presented, Completed };

struct BufferView {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// One I/O request. Owned by shared_ptr (the file object's outstanding list and
// every closure that refers to it). Thread-safe.
class FxRequest : public FxObject, public std::enable_shared_from_this<FxRequest> {
 public:
  WDFREQUEST Handle() { return reinterpret_cast<WDFREQUEST>(this); }
  static FxRequest* From(WDFREQUEST h) { return reinterpret_cast<FxRequest*>(h); }

  WDF_REQUEST_TYPE type = WdfRequestTypeDeviceControl;
  ULONG code = 0;
  ULONG method = 0;
  size_t inLength = 0, outLength = 0;
  BufferView system;  // the buffered-I/O system buffer (input and output)
  BufferView input, output;
  MDL outMdl{};
  bool hasOutMdl = false;
  LONGLONG offset = 0;
  std::shared_ptr<FxFile> file;
  uint64_t id = 0;
  std::thread::id requesterThread;
  // Called once, outside every framework lock, when the request completes, with
  // the status and information it completed with.
  std::function<void(FxRequest&, NTSTATUS status, ULONG_PTR information)> onComplete;
  std::shared_ptr<void> keepAlive;  // buffers the transport lent
  // Called at most once, outside every framework lock, when the driver callback the
  // request was first presented to has returned: the driver completed it or keeps it.
  // Whoever sets `served` first (that return or the completion) takes it.
  std::function<void(FxRequest&)> onServed;
  std::atomic<bool> served{false};

  // `device` is set when the request is dispatched (or made, for a create),
  // before another thread sees it; what follows is the device's I/O state.
  std::vector<std::shared_ptr<FxRequest>> references
      TV_GUARDED_BY(device->state);  // WdfObjectReference
  // Held from dispatch until completion, so a request lives while any party may
  // complete it.
  std::shared_ptr<FxRequest> self TV_GUARDED_BY(device->state);
  RequestState state TV_GUARDED_BY(device->state) = RequestState::Queued;
  FxQueue* queue TV_GUARDED_BY(device->state) = nullptr;
  PFN_WDF_REQUEST_CANCEL cancelRoutine TV_GUARDED_BY(device->state) = nullptr;
  bool cancelRequested TV_GUARDED_BY(device->state) = false;
  bool cancelScheduled TV_GUARDED_BY(device->state) = false;
  bool stopAcknowledged TV_GUARDED_BY(device->state) = false;
  // Where the request waits in its queue's lane, while `waiting`.
  bool waiting TV_GUARDED_BY(device->state) = false;
  std::list<std::shared_ptr<FxRequest>>::iterator waitingAt TV_GUARDED_BY(device->state);
  NTSTATUS status TV_GUARDED_BY(device->state) = STATUS_PENDING;
  ULONG_PTR information TV_GUARDED_BY(device->state) = 0;

 protected:
  bool SelfDeletes() override { return false; }
};

class FxQueue : public FxObject {
 public:
  WDFQUEUE Handle() { return reinterpret_cast<WDFQUEUE>(this); }
  static FxQueue* From(WDFQUEUE h) { return reinterpret_cast<FxQueue*>(h); }
  WDF_IO_QUEUE_CONFIG config{};
  bool powerManaged = true;
  // Requests waiting to be presented, a lane per file object: the queue presents
  // the lanes in turns (one request of each, round), so no client's stream of
  // requests holds back another's. Each request knows its place in its lane.
  struct Lane {
    std::list<std::shared_ptr<FxRequest>> requests;
    std::list<const FxFile*>::iterator turn;
  };
  std::map<const FxFile*, Lane> lanes TV_GUARDED_BY(device->state);
  std::list<const FxFile*> turns TV_GUARDED_BY(device->state);  // the next lane first
  std::set<FxRequest*> driverOwned TV_GUARDED_BY(device->state);
  // Presented and not completed or forwarded away.
  size_t inFlight TV_GUARDED_BY(device->state) = 0;
  // Holding requests (power down, WdfIoQueueStop).
  bool stopped TV_GUARDED_BY(device->state) = false;
  bool purged TV_GUARDED_BY(device->state) = false;  // refusing new requests
  bool pumpScheduled TV_GUARDED_BY(device->state) = false;
};

class FxFile : public FxObject {
 public:
  WDFFILEOBJECT Handle() { return reinterpret_cast<WDFFILEOBJECT>(this); }
  static FxFile* From(WDFFILEOBJECT h) { return reinterpret_cast<FxFile*>(h); }
  std::u16string name;
  UNICODE_STRING unicodeName{};
  std::map<FxRequest*, std::shared_ptr<FxRequest>> outstanding TV_GUARDED_BY(device->state);
  bool closing TV_GUARDED_BY(device->state) = false;
  bool closed TV_GUARDED_BY(device->state) = false;
  std::function<void()> onClosed TV_GUARDED_BY(device->state);

 protected:
  bool SelfDeletes() override { return false; }
};

class FxInterrupt : public FxObject {
 public:
  WDF_INTERRUPT_CONFIG config{};
  // The interrupt lock (DIRQL): held around the ISR, the enable and disable
  // callbacks and WdfInterruptSynchronize's callback, and what a driver takes as
  // its WDFINTERRUPT handle (WdfInterruptAcquireLock).
  tv::RecursiveMutex lock;
  bool enabled TV_GUARDED_BY(lock) = false;  // the ISR runs only while set
  std::atomic<bool> dpcQueued{false};
};

class FxCmResList : public FxObject {
 public:
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
};

struct WDFDEVICE_INIT_Impl;

// ---- Services the host uses ----
FxQueue* QueueFor(FxDevice* device, WDF_REQUEST_TYPE type);
// Hands a new request to its queue (or fails it at once).
void Dispatch(FxDevice* device, std::shared_ptr<FxRequest> request);
// Asks for cancellation as the caller's CancelIo does.
void Cancel(const std::shared_ptr<FxRequest>& request);
// Cancels the file object's requests; `onClosed` runs the cleanup and close
// callbacks once the last one completes.
// Answers whether the file's close is under way: false while the driver keeps one of
// its requests past the cancellation.
bool CloseFile(FxDevice* device, const std::shared_ptr<FxFile>& file);
void StopQueues(FxDevice* device, bool purge);
// Requests still outstanding on file objects that were closed (a driver that keeps a
// request without a cancel routine and never completes it).
std::vector<std::string> LeakedAtClose();
// Keeps the reports of what the closed file objects of a device being deleted leaked
// for the next LeakedAtClose, and lets go of those requests and files: nothing may
// reach the device through them once it is gone.
void TakeLeaksOfDevice(FxDevice* device);
void StartQueues(FxDevice* device);
void SchedulePump(FxQueue* queue);
// Runs fn on the passive worker (work items, file callbacks).
void PostPassive(std::function<void()> fn);
void FlushPassive();
// Waits until every timer due by the clock's reading now has fired and its
// callback has returned (not from a timer callback or a device's executor).
void FlushTimers();
void ShutdownServices();

// Faults of drivers caught by the request checker ("completed twice" ...).
void RecordViolation(const std::string& what);
std::vector<std::string> TakeViolations();

// The object namespace: device names, symbolic links and device interfaces.
void RegisterDeviceName(FxDevice* device, const std::u16string& name);
void UnregisterDevice(FxDevice* device);
NTSTATUS AddSymbolicLink(const std::u16string& link, const std::u16string& target);
NTSTATUS RemoveSymbolicLink(const std::u16string& link);
// Called with each link's canonical name ("\??\name", lower case) after it was
// added or removed, outside the namespace's lock; nullptr for none. A failure for
// an added link takes it away again, and AddSymbolicLink answers that failure.
using LinkObserver = NTSTATUS (*)(const std::u16string& link, bool added);
void SetLinkObserver(LinkObserver observer);
// Resolves a user path (\\.\NAME, \\?\...) to a device and the file name after it.
// With `users`, also the device's users token (see FxDevice::users), taken while the
// device cannot be removed from the namespace.
FxDevice* ResolvePath(const std::u16string& path, std::u16string* fileName,
                      std::shared_ptr<void>* users = nullptr);
void SetDeviceUsers(FxDevice* device, std::weak_ptr<void> users);
std::vector<std::u16string> ListInterfaces(const GUID& guid);
// The Win32 names (Global\NAME) of the named events drivers made in this process,
// also of those closed since.
std::vector<std::u16string> NamedEventNames();

// Register windows of attached devices.
class RegisterSpace {
 public:
  virtual ~RegisterSpace() = default;
  virtual uint64_t Read64(uint32_t offset) = 0;
  virtual void Write64(uint32_t offset, uint64_t value) = 0;
};
// The host publishes each window at a bus address; MmMapIoSpace finds it there.
void PublishWindow(uint64_t busAddress, uint64_t size, std::shared_ptr<RegisterSpace> space);
void WithdrawWindow(uint64_t busAddress);

// A reader-writer lock on which a waiting writer goes before the readers that come
// after it: a writer waits for the holders it found, never for a stream of new
// ones. Thread-safe.
class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The IOMMU: bus addresses of host memory that devices may reach.
class Iommu {
 public:
  // Maps [p, p + length) (page-granular); returns the bus address of p. Without a
  // keepAlive of its own, a mapping inside memory lent to a request keeps that
  // memory alive until it is unmapped: a device never writes into memory that was
  // freed or reused under it.
  uint64_t Map(void* p, size_t length, std::shared_ptr<void> keepAlive);
  void Unmap(uint64_t busAddress);
  // Memory the host lends to requests ([base, base + size), owned by `owner`), and
  // its withdrawal when the owner goes.
  void Lend(const void* base, size_t size, std::weak_ptr<void> owner);
  void Withdraw(const void* base);
  // Copies or faults; false (and a fault counted) when any byte is outside a mapping.
  bool Write(uint64_t bus, const void* data, size_t length);
  bool Read(uint64_t bus, void* data, size_t length);
  // Write of what `source` produces in place; the whole range is checked first.
  bool WriteFrom(uint64_t bus, simbus::DmaSource& source, size_t length, size_t* produced);
  uint64_t Faults() const { return faults_.load(); }

 private:
  struct Mapping {
    uint8_t* base;
    size_t length;
    std::shared_ptr<void> keepAlive;
  };
  struct Lent {
    size_t size;
    std::weak_ptr<void> owner;
  };
  // The host address of [bus, bus + length) in one mapping; false, with the fault
  // counted, when any byte is outside.
  bool Find(uint64_t bus, size_t length, uint8_t** p);
  // Shared while devices read or write through a mapping (the two ports of a card
  // move their frames at once), exclusive while mappings change: a mapping never
  // goes away under a transfer. The driver maps and unmaps in its DPC while frames
  // stream in 64 KiB writes, so a change waits only for the writes under way.
  WriterFirstMutex mutex_;
  std::map<uint64_t, Mapping> maps_;
  // Requests lend and withdraw memory for every buffer the host makes for them:
  // under a lock of its own, that never waits for a transfer under way, nor holds
  // one up behind it.
  tv::Mutex lentMutex_;
  std::map<uintptr_t, Lent> lent_ TV_GUARDED_BY(lentMutex_);  // by base address
  uint64_t next_ = 0x100000000ull;
  std::atomic<uint64_t> faults_{0};
};
Iommu& TheIommu();

// A kernel time-out in 100 ns units (negative: relative, positive: absolute, both
// taken as a span here) in nanoseconds, and a deadline that far from `now`; both
// saturate, so a huge time-out is a long wait, never an overflow.
int64_t TimeoutNanoseconds(LONGLONG hundredNs);
int64_t DeadlineAfter(int64_t now, int64_t nanoseconds);

// DbgPrint output goes here (default: where TESSAVIEW_DEBUG_OUTPUT says, as the
// debugger output of user mode).
using DebugSink = std::function<void(const std::string&)>;
void SetDebugSink(DebugSink sink);

// NUL-terminated UTF-16 helpers.
std::u16string FromUnicode(PCUNICODE_STRING s);
std::u16string Lower(std::u16string s);
std::string Narrow(const std::u16string& s);
std::u16string Widen(const std::string& s);

}  // namespace tv::kmdf

struct WDFDEVICE_INIT {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
  std::u16string name;
  tv::kmdf::BusDevice* bus = nullptr;
  std::shared_ptr<void> hostData;
  tv::kmdf::FxDevice* created = nullptr;
};
