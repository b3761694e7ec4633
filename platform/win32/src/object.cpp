/*
 * Maps handle values to shared kernel objects and keeps the chain of functions that open devices.
 * InsertHandle stores a shared reference under a free number, ReferenceHandle hands out a further
 * one, and RemoveHandle drops the table's and tells the object when its last handle goes. Table
 * and chain each have a mutex, both registered with the fork hooks, while the current opener is an
 * atomic read without a lock.
 */
#include "win32/object.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "win32/lasterror.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

struct HandleTable {
  tv::Mutex mutex;
  // Each entry owns a reference, so an object lives at least as long as one of its handles is
  // open.
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> handles TV_GUARDED_BY(mutex);
  // Open handles per object, so the last close is noticed even with duplicates.
  std::unordered_map<KernelObject*, int> counts TV_GUARDED_BY(mutex);
  uintptr_t next TV_GUARDED_BY(mutex) = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

std::atomic<DeviceOpenFn> g_deviceOpener{nullptr};

// The pushed openers and the opener each one found below it.
struct OpenerChain {
  tv::Mutex mutex;
  std::vector<std::pair<DeviceOpenFn, DeviceOpenFn>> links TV_GUARDED_BY(mutex);  // {opener, below}
};

OpenerChain& Chain() {
  static OpenerChain* chain = new OpenerChain;  // modules remove theirs at any time
  return *chain;
}

tv::Mutex& TableMutex() {
  return Table().mutex;
}
tv::Mutex& ChainMutex() {
  return Chain().mutex;
}
[[maybe_unused]] const bool g_forkHooks =
    RegisterForkHook(ForkRank::kHandles, HoldAcrossFork<TableMutex>) &&
    RegisterForkHook(ForkRank::kDeviceOpeners, HoldAcrossFork<ChainMutex>);

}  // namespace

KernelObject::~KernelObject() = default;

BOOL IoObject::Read(LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::Write(LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::DeviceIoControl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::CancelIo(LPOVERLAPPED, bool) {
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}
BOOL IoObject::FlushBuffers() {
  return TRUE;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  tv::MutexLock g(t.mutex);
  // The first handle is 0x100, the next 0x104. After the wrap at 2^40 old handles may still be
  // open, so values in use are passed over.
  uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= (uintptr_t(1) << 40)) t.next = 0x100;
  } while (t.handles.count(value));
  // Must come before the move below, which empties `object`.
  t.counts[object.get()]++;
  t.handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// The reference returned keeps the object alive even if another thread closes the handle
// meanwhile. The last error is set only on a miss.
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
  HandleTable& t = Table();
  {
    tv::MutexLock g(t.mutex);
    auto it = t.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.handles.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool RemoveHandle(HANDLE handle) {
  HandleTable& t = Table();
  // Declared outside the locked block so that the table's reference is released after the mutex: a
  // destructor that closes handles itself would otherwise lock it twice.
  std::shared_ptr<KernelObject> object;
  bool last = false;
  {
    tv::MutexLock g(t.mutex);
    auto it = t.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.handles.end()) return false;
    object = std::move(it->second);
    t.handles.erase(it);
    auto c = t.counts.find(object.get());
    // With two handles on one object, the first close leaves 1 and stays quiet; the second reaches
    // 0 and triggers the callback.
    if (--c->second == 0) {
      t.counts.erase(c);
      last = true;
    }
  }
  // Outside the table lock: cleanup may block on the object's own work.
  if (last) object->OnLastHandleClosed();
  return true;
}

void SetDeviceOpener(DeviceOpenFn fn) {
  g_deviceOpener.store(fn);
}
DeviceOpenFn GetDeviceOpener() {
  return g_deviceOpener.load();
}

// Pushing A, then B, onto an empty chain gives the links {A, null} and {B, A}. Pushing an opener
// already linked changes nothing.
void PushDeviceOpener(DeviceOpenFn fn) {
  OpenerChain& chain = Chain();
  tv::MutexLock lock(chain.mutex);
  for (const auto& link : chain.links)
    if (link.first == fn) return;
  chain.links.emplace_back(fn, g_deviceOpener.exchange(fn));
}

void RemoveDeviceOpener(DeviceOpenFn fn) {
  OpenerChain& chain = Chain();
  tv::MutexLock lock(chain.mutex);
  auto it = std::find_if(chain.links.begin(), chain.links.end(),
                         [&](const auto& link) { return link.first == fn; });
  if (it == chain.links.end()) return;
  const DeviceOpenFn below = it->second;
  chain.links.erase(it);
  // Whoever sat on top of it now passes on to what was below it.
  DeviceOpenFn expected = fn;
  // In that example, removing B makes A current again; removing A fails the exchange, as B is
  // current, and B's link becomes {B, null}.
  if (!g_deviceOpener.compare_exchange_strong(expected, below))
    for (auto& link : chain.links)
      if (link.second == fn) link.second = below;
}

// Null means either that `fn` is at the bottom or that it was not pushed.
DeviceOpenFn NextDeviceOpener(DeviceOpenFn fn) {
  OpenerChain& chain = Chain();
  tv::MutexLock lock(chain.mutex);
  for (const auto& link : chain.links)
    if (link.first == fn) return link.second;
  return nullptr;
}

}  // namespace tv::win32
