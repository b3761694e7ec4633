// Framework objects, executors, the passive worker, the request checker's record
// and the object namespace.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fx.h"
#include "win32/debug.h"

namespace tv::kmdf {

// Runs queued callbacks one at a time on a dedicated thread, and builds the object tree, a shared
// passive worker and a process-wide table of device names and links around it. The flag busy_
// marks an executor's turn as taken, whether by its worker, an inline call or Acquire, so their
// work does not overlap. Deleting an object deletes its children first, then runs its own
// callbacks. The passive worker, violations, debug sink and names share g_servicesMutex, which is
// released before work, sinks or observers are called.
Executor::Executor(std::string, int priority) : thread_([this, priority] { Run(priority); }) {}
Executor::~Executor() {
  Stop();
}

// Both callers hold mutex_. While busy_ is set no wake-up is needed, because whoever has the turn
// looks at the queues when giving it up: Run loops round, RunOrPost and Release notify workCv_.
void Executor::Enqueue(std::deque<std::function<void()>>& to, std::function<void()> fn) {
  to.push_back(std::move(fn));
  ++posted_;
  if (!busy_) workCv_.notify_one();
}

void Executor::Post(std::function<void()> fn) {
  tv::MutexLock lock(mutex_);
  if (!stop_) Enqueue(work_, std::move(fn));
}

// The worker empties first_ before work_, but a running callback is not interrupted. With A
// running and B, C in work_, PostFirst(D) gives the order A, D, B, C.
void Executor::PostFirst(std::function<void()> fn) {
  tv::MutexLock lock(mutex_);
  if (!stop_) Enqueue(first_, std::move(fn));
}

bool Executor::Waiting() {
  tv::MutexLock lock(mutex_);
  return Queued() || acquirers_;
}

// Runs fn on the calling thread if the executor is idle with nobody ahead, otherwise queues it
// behind the rest. A caller cannot assume that fn has finished on return.
void Executor::RunOrPost(std::function<void()> fn) {
  {
    tv::MutexLock lock(mutex_);
    if (stop_) return;
    if (busy_ || acquirers_ || Queued() || OnThread()) {
      Enqueue(work_, std::move(fn));
      return;
    }
    // The turn is taken under the same lock that found the executor idle, so the worker cannot
    // start a callback beside fn. Counting in posted_ makes Flush wait for inline calls too.
    busy_ = true;
    ++posted_;
    inlineOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  fn();
  // Destroys the captures while mutex_ is free and the turn still held, since a captured object's
  // destructor may post here again.
  fn = nullptr;
  tv::MutexLock lock(mutex_);
  inlineOwner_.store(std::thread::id(), std::memory_order_relaxed);
  busy_ = false;
  ++done_;
  if (Queued()) workCv_.notify_one();  // posted meanwhile
  doneCv_.notify_all();
}

// Waits for the running callback, then keeps the turn until Release. A raised acquirers_ stops the
// worker from starting the next queued callback, so a long queue cannot starve the waiter. Not
// recursive: a thread that already has the turn would wait for itself.
void Executor::Acquire() {
  tv::MutexLock lock(mutex_);
  ++acquirers_;
  while (busy_) doneCv_.wait(lock.Native());
  --acquirers_;
  busy_ = true;
  inlineOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Executor::Release() {
  tv::MutexLock lock(mutex_);
  inlineOwner_.store(std::thread::id(), std::memory_order_relaxed);
  busy_ = false;
  if (Queued()) workCv_.notify_one();
  doneCv_.notify_all();  // another Acquire
}

// Waits by count: with posted_ at 5 and done_ at 3 it returns after two more callbacks finish, or
// on Stop. Called from the executor itself it returns at once, as that callback could not finish
// while waiting.
void Executor::Flush() {
  if (OnThread()) return;
  tv::MutexLock lock(mutex_);
  const uint64_t target = posted_;
  while (done_ < target && !stop_) doneCv_.wait(lock.Native());
}

void Executor::Stop() {
  {
    tv::MutexLock lock(mutex_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
    workCv_.notify_all();
    doneCv_.notify_all();
  }
  // Joined without mutex_, which the worker needs to run what is still queued before it exits. A
  // thread cannot join itself, hence the second test.
  if (thread_.joinable() && !OnThread()) thread_.join();
}

void Executor::Run(int priority) {
  KeSetPriorityThread(KeGetCurrentThread(), priority);
  tv::MutexLock lock(mutex_);
  // The wait ends when work is queued, the turn is free and no Acquire is pending, or when stop_
  // is set and both queues are empty. That second case is the way out of the loop.
  for (;;) {
    while (!(stop_ && !Queued()) && (!Queued() || busy_ || acquirers_)) workCv_.wait(lock.Native());
    if (!Queued()) return;
    std::deque<std::function<void()>>& from = first_.empty() ? work_ : first_;
    auto fn = std::move(from.front());
    from.pop_front();
    busy_ = true;
    lock.Unlock();
    fn();
    fn = nullptr;
    lock.Lock();
    busy_ = false;
    ++done_;
    doneCv_.notify_all();
  }
}

// ---- Objects ----
FxObject::~FxObject() {
  for (auto& c : contexts_) ::operator delete(c.memory, std::align_val_t(16));
}

void FxObject::ApplyAttributes(PWDF_OBJECT_ATTRIBUTES a) {
  if (!a) return;
  if (a->EvtCleanupCallback) cleanups_.push_back(a->EvtCleanupCallback);
  if (a->EvtDestroyCallback) destroys_.push_back(a->EvtDestroyCallback);
  if (a->ContextTypeInfo) {
    PVOID unused;
    size_t size = a->ContextSizeOverride > a->ContextTypeInfo->ContextSize
                      ? a->ContextSizeOverride
                      : a->ContextTypeInfo->ContextSize;
    AllocateContext(a->ContextTypeInfo, size, &unused);
  }
}

// Contexts are keyed by UniqueType where there is one. Asking again for the same type hands back
// the existing memory together with the collision status. New memory is zeroed, and size 0 still
// allocates one byte. The block does not move when contexts_ grows, so the pointer holds until the
// object is destroyed.
NTSTATUS FxObject::AllocateContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, size_t size, PVOID* out) {
  if (!info) return STATUS_INVALID_PARAMETER;
  if (size > (size_t(1) << 30)) return STATUS_INSUFFICIENT_RESOURCES;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = info->UniqueType ? info->UniqueType : info;
  tv::MutexLock lock(mutex_);
  for (auto& c : contexts_)
    if (c.info == unique) {
      if (out) *out = c.memory;
      return STATUS_OBJECT_NAME_COLLISION;
    }
  void* memory = ::operator new(size ? size : 1, std::align_val_t(16), std::nothrow);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  memset(memory, 0, size ? size : 1);
  contexts_.push_back({unique, memory});
  if (out) *out = memory;
  return STATUS_SUCCESS;
}

PVOID FxObject::GetContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
  if (!info) return nullptr;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = info->UniqueType ? info->UniqueType : info;
  tv::MutexLock lock(mutex_);
  for (auto& c : contexts_)
    if (c.info == unique) return c.memory;
  return nullptr;
}

void FxObject::SetParent(FxObject* p) {
  parent = p;
  if (p) {
    tv::MutexLock lock(p->mutex_);
    p->children_.push_back(this);
  }
}

// Order matters: children in reverse order of creation, OnDelete, cleanup callbacks, removal from
// the parent, destroy callbacks, then the memory if the object owns itself. A second call returns
// at deleting_.
void FxObject::Delete() {
  std::vector<FxObject*> children;
  {
    tv::MutexLock lock(mutex_);
    if (deleting_) return;
    deleting_ = true;
    // The list is taken out so that children are deleted without this mutex, which each child's
    // Delete locks to remove itself from its parent.
    children.swap(children_);
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->Delete();
  OnDelete();
  for (auto fn : cleanups_) fn(Handle());
  if (parent) {
    tv::MutexLock lock(parent->mutex_);
    auto& siblings = parent->children_;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
      if (*it == this) {
        siblings.erase(it);
        break;
      }
  }
  for (auto fn : destroys_) fn(Handle());
  if (SelfDeletes()) delete this;
}

// The device lock's thread runs the DPC, which on the real system pre-empts every
// thread: above ordinary threads, below the card's (the hardware and its interrupt).
// Its work is bounded, a DPC or a callback each, each short.
FxDevice::FxDevice() : exec("device", HIGH_PRIORITY - 1) {
  fdo.HostDevice = this;
  pdo.HostDevice = this;
}
FxDevice::~FxDevice() {
  // Stopped first, because callbacks still queued run during Stop and may use the device's
  // members.
  exec.Stop();
  TakeLeaksOfDevice(this);
}

// ---- Passive worker ----
namespace {
// Constant initialised: usable from static destructors, as the services are.
tv::Mutex g_servicesMutex;
struct Services {
  std::unique_ptr<Executor> passive TV_GUARDED_BY(g_servicesMutex);
  std::vector<std::string> violations TV_GUARDED_BY(g_servicesMutex);
  DebugSink sink TV_GUARDED_BY(g_servicesMutex);
  // Namespace, keyed by lower-case name.
  std::map<std::u16string, FxDevice*> devices TV_GUARDED_BY(g_servicesMutex);
  std::map<std::u16string, std::u16string> links TV_GUARDED_BY(g_servicesMutex);
};
Services& S() {
  // Not deleted at exit, so static destructors can still reach it.
  static Services* s = new Services;
  return *s;
}
}  // namespace

void PostPassive(std::function<void()> fn) {
  Executor* e;
  {
    tv::MutexLock lock(g_servicesMutex);
    // A system worker thread of the delayed work queue: above normal threads, below
    // real-time ones.
    if (!S().passive) S().passive = std::make_unique<Executor>("passive", 12);
    e = S().passive.get();
  }
  e->Post(std::move(fn));
}

void FlushPassive() {
  Executor* e;
  {
    tv::MutexLock lock(g_servicesMutex);
    e = S().passive.get();
  }
  if (e) e->Flush();
}

void ShutdownServices() {
  std::unique_ptr<Executor> e;
  {
    tv::MutexLock lock(g_servicesMutex);
    // Moved out and destroyed without the lock: the destructor runs the remaining work and joins,
    // and that work may itself need g_servicesMutex, for instance through EmitDebug.
    e = std::move(S().passive);
  }
  e.reset();
}

void RecordViolation(const std::string& what) {
  fprintf(stderr, "kmdf request checker: %s\n", what.c_str());
  tv::MutexLock lock(g_servicesMutex);
  S().violations.push_back(what);
}

std::vector<std::string> TakeViolations() {
  tv::MutexLock lock(g_servicesMutex);
  return std::move(S().violations);
}

void SetDebugSink(DebugSink sink) {
  tv::MutexLock lock(g_servicesMutex);
  S().sink = std::move(sink);
}

void EmitDebug(const std::string& text) {
  DebugSink sink;
  {
    tv::MutexLock lock(g_servicesMutex);
    // Called from a copy outside the lock, so a sink may use these services or replace itself.
    sink = S().sink;
  }
  if (sink) {
    sink(text);
    return;
  }
  tv::win32::WriteDebugOutput(text);
}

// ---- Strings ----
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  // Length counts bytes, so 10 gives five characters; no terminator is needed.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Folds ASCII letters and leaves others as they are, so names match without regard to case for A
// to Z alone.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate
    // without its partner becomes U+FFFD.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    uint32_t c;
    int n;
    if (b < 0x80)
      c = b, n = 1;
    else if ((b & 0xE0) == 0xC0)
      c = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0)
      c = b & 0x0F, n = 3;
    else if ((b & 0xF8) == 0xF0)
      c = b & 0x07, n = 4;
    else
      c = 0xFFFD, n = 1;
    // A sequence cut off by the end of the text yields one U+FFFD and ends the conversion.
    if (i + n > s.size()) {
      out += u'\xFFFD';
      break;
    }
    for (int k = 1; k < n; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// ---- Namespace ----
namespace {
// \DosDevices\X, \??\X and \GLOBAL??\X are one name: \??\X.
std::u16string CanonicalLink(std::u16string name) {
  std::u16string lower = Lower(name);
  for (const std::u16string prefix : {u"\\dosdevices\\", u"\\global??\\"})
    if (lower.rfind(prefix, 0) == 0) return u"\\??\\" + lower.substr(prefix.size());
  return lower;
}
}  // namespace

void RegisterDeviceName(FxDevice* device, const std::u16string& name) {
  tv::MutexLock lock(g_servicesMutex);
  S().devices[Lower(name)] = device;
}

void UnregisterDevice(FxDevice* device) {
  tv::MutexLock lock(g_servicesMutex);
  // Searched by value, since a device may be registered under several names.
  for (auto it = S().devices.begin(); it != S().devices.end();)
    it = it->second == device ? S().devices.erase(it) : std::next(it);
  for (auto& link : device->links) S().links.erase(CanonicalLink(link));
  for (auto& i : device->interfaces) S().links.erase(CanonicalLink(i.link));
}

namespace {
std::atomic<LinkObserver> g_linkObserver{nullptr};

NTSTATUS Notify(const std::u16string& key, bool added) {
  if (auto observer = g_linkObserver.load()) return observer(key, added);
  return STATUS_SUCCESS;
}
}  // namespace

void SetLinkObserver(LinkObserver observer) {
  g_linkObserver = observer;
}

// The name is reserved under the lock before the observer is told, so two callers cannot both make
// it. The observer runs unlocked and may look names up; if it fails, the entry is withdrawn.
NTSTATUS AddSymbolicLink(const std::u16string& link, const std::u16string& target) {
  const auto key = CanonicalLink(link);
  {
    tv::MutexLock lock(g_servicesMutex);
    if (S().links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    S().links[key] = target;
  }
  const NTSTATUS served = Notify(key, true);
  if (NT_SUCCESS(served)) return STATUS_SUCCESS;
  // A name the host cannot serve is not made at all.
  tv::MutexLock lock(g_servicesMutex);
  // The target is compared because another thread may have removed the link and made it anew
  // meanwhile.
  if (auto it = S().links.find(key); it != S().links.end() && it->second == target)
    S().links.erase(it);
  return served;
}

NTSTATUS RemoveSymbolicLink(const std::u16string& link) {
  const auto key = CanonicalLink(link);
  {
    tv::MutexLock lock(g_servicesMutex);
    if (!S().links.erase(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  Notify(key, false);
  return STATUS_SUCCESS;
}

void SetDeviceUsers(FxDevice* device, std::weak_ptr<void> users) {
  tv::MutexLock lock(g_servicesMutex);
  device->users = std::move(users);
}

FxDevice* ResolvePath(const std::u16string& path, std::u16string* fileName,
                      std::shared_ptr<void>* users) {
  std::u16string p = path;
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.size() < 4 || p[0] != u'\\' || p[1] != u'\\' || (p[2] != u'.' && p[2] != u'?') ||
      p[3] != u'\\')
    return nullptr;
  std::u16string name = u"\\??\\" + p.substr(4);
  tv::MutexLock lock(g_servicesMutex);
  // Each link followed costs one round, so links that form a circle end in null after eight.
  for (int depth = 0; depth < 8; ++depth) {
    std::u16string lower = CanonicalLink(name);
    // The longest link or device name that prefixes the path wins; the rest is the file name.
    for (size_t cut = lower.size(); cut > 0; cut = lower.rfind(u'\\', cut - 1)) {
      // The rest is cut from name, not from lower, so the file name keeps its case.
      std::u16string head = lower.substr(0, cut), rest = name.substr(cut);
      if (auto d = S().devices.find(head); d != S().devices.end()) {
        if (d->second->removed) return nullptr;
        *fileName = rest;
        // Locked under the mutex that SetDeviceUsers takes; the caller gets null if the owner is
        // already gone.
        if (users) *users = d->second->users.lock();
        return d->second;
      }
      if (auto l = S().links.find(head); l != S().links.end()) {
        name = l->second + rest;
        goto next;
      }
      if (cut == 0) break;
    }
    return nullptr;
  next:;
  }
  return nullptr;
}

std::vector<std::u16string> ListInterfaces(const GUID& guid) {
  tv::MutexLock lock(g_servicesMutex);
  std::vector<std::u16string> out;
  // A device registered under two names would otherwise be listed twice.
  std::set<FxDevice*> seen;
  for (auto& [name, device] : S().devices) {
    if (device->removed || !seen.insert(device).second) continue;
    for (auto& i : device->interfaces)
      if (i.guid == guid) out.push_back(u"\\\\?\\" + i.link.substr(4));
  }
  return out;
}

}  // namespace tv::kmdf

using namespace tv::kmdf;

WDFAPI PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle,
                                            PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
  return Handle ? FxObject::From(Handle)->GetContext(TypeInfo) : nullptr;
}

WDFAPI NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES a,
                                         PVOID* Context) {
  if (!Handle || !a || !a->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
  size_t size = a->ContextSizeOverride > a->ContextTypeInfo->ContextSize
                    ? a->ContextSizeOverride
                    : a->ContextTypeInfo->ContextSize;
  return FxObject::From(Handle)->AllocateContext(a->ContextTypeInfo, size, Context);
}

WDFAPI VOID WdfObjectDelete(WDFOBJECT Object) {
  if (Object) FxObject::From(Object)->Delete();
}

// Holding the lock means holding the turn of the device's executor, so its callbacks wait until
// WdfObjectReleaseLock. For an object without a device both calls do nothing.
WDFAPI VOID WdfObjectAcquireLock(WDFOBJECT Object) {
  FxObject* o = Object ? FxObject::From(Object) : nullptr;
  if (o && o->device) o->device->exec.Acquire();
}

WDFAPI VOID WdfObjectReleaseLock(WDFOBJECT Object) {
  FxObject* o = Object ? FxObject::From(Object) : nullptr;
  if (o && o->device) o->device->exec.Release();
}
