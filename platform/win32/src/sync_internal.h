// Internals shared by the synchronisation, thread and thread-pool sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "win32/base.h"
#include "win32/object.h"

namespace tv::win32 {

// A thread of some process of the user. The process is told by its token, drawn at
// random when it starts (a forked child draws its own): a pid means nothing in
// another PID namespace and comes back in a later process.
struct OwnerId {
  int32_t pid;
  int32_t tid;
  uint64_t start;  // the process's token
};

enum : uint32_t {
  kTypeEvent = 1,
  kTypeMutex = 2,
  kTypeSemaphore = 3,
  kTypeThread = 4,
  kTypeProcess = 5
};

// State of a waitable object. Plain data, so a named object keeps it in shared memory.
// Guarded by the lock of its domain (the process dispatcher or a named-object segment).
struct SyncState {
  uint32_t type;
  uint32_t manualReset;
  int32_t count;    // event: 0/1; semaphore: count; mutex: recursion; thread: 1 once ended
  int32_t maximum;  // semaphore
  OwnerId owner;    // mutex; pid 0 when free
  uint32_t abandoned;
  uint32_t waiters;  // threads asleep on the object, for PulseEvent
  uint32_t pulseGen;
  uint32_t pulseTokens;
};
static_assert(std::is_trivially_copyable_v<SyncState> && sizeof(SyncState) == 48);

class NamedSegment;

// A waitable kernel object. Thread-safe.
class TVWIN32_API SyncObject : public KernelObject {
 public:
  // Local object, state in the process.
  explicit SyncObject(const SyncState& initial);
  // Named object, state in a slot of a segment shared between processes.
  SyncObject(NamedSegment* segment, int slot);
  ~SyncObject() override;

  SyncState& State() { return *state_; }
  NamedSegment* Segment() const { return segment_; }
  uint32_t Type() const { return state_->type; }

 private:
  SyncState local_{};
  SyncState* state_;
  NamedSegment* segment_ = nullptr;
  int slot_ = -1;
  uint64_t holder_ = 0;  // the token of the process whose hold a named object's handle is
};

// Thread objects additionally carry what GetExitCodeThread and the priority calls see.
class ThreadObject : public SyncObject {
 public:
  ThreadObject();
  std::atomic<DWORD> exitCode{259};  // STILL_ACTIVE until the thread ends
  std::atomic<int> priority{0};
  std::atomic<int32_t> tid{0};
};

OwnerId CurrentOwner();
// Whether the owner of a mutex of `segment` lives; true when that cannot be told.
// The caller holds the segment's lock.
bool OwnerAlive(NamedSegment* segment, const OwnerId& owner);
// Gives this process its record in `segment`, which it needs before it owns an
// object there; false with the last error when it cannot. The caller holds the
// segment's lock.
bool EnrolInSegment(NamedSegment* segment);

// Waits on objects; timeoutNs < 0 means for ever. Returns a WAIT_* value.
// `counted` runs once, under the objects' locks, when the thread has counted
// itself among their waiters (from then on a pulse reaches it); it must take no
// lock but its own.
DWORD WaitObjects(const std::vector<std::shared_ptr<SyncObject>>& objects, bool waitAll,
                  int64_t timeoutNs, const std::function<void()>& counted = nullptr);
// Signals or changes an object under its domain's lock and wakes its waiters;
// false, with the last error set, when a named object's lock is refused.
bool SignalEvent(SyncObject& object);
// Marks a thread object ended and abandons what the thread owned.
void MarkThreadEnded(ThreadObject& thread, DWORD exitCode);

// Resolves a handle (pseudo handles included) to a waitable object; nullptr and
// ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<SyncObject> ReferenceWaitable(HANDLE handle);
std::shared_ptr<ThreadObject> CurrentThreadObject();
// For threads made by CreateThread: their object, and the code ExitThread leaves.
void SetCurrentThreadObject(std::shared_ptr<ThreadObject> self);
void SetCurrentThreadExitCode(DWORD code);
std::shared_ptr<SyncObject> CurrentProcessObject();

// The per-thread record of owned mutexes, abandoned when the thread ends.
void NoteMutexOwned(const std::shared_ptr<SyncObject>& mutex);
void NoteMutexReleased(SyncObject* mutex);

// Named objects. name is UTF-8 without a Global\ or Local\ prefix.
// Returns nullptr with the last error set; *existed tells whether the name was there.
std::shared_ptr<SyncObject> CreateNamed(const std::string& name, const SyncState& initial,
                                        bool* existed);
std::shared_ptr<SyncObject> OpenNamed(const std::string& name, uint32_t type);
// The living programs other than this one that hold the object `name`, by their
// tokens (OwnerId::start).
std::vector<uint64_t> NamedHoldersElsewhere(const std::string& name);

// The shared segment's lock and wake-up word, for the dispatcher.
// A living program that holds the lock (one stopped inside it, a slow one) is
// waited for as long as it holds it; the lock is refused, with the last error set
// (ERROR_ACCESS_DENIED), when it cannot be had within seconds and no living holder
// is known: its word was damaged, or its holder ended unseen. No caller holds a
// lock of this process's own while it waits here.
enum class TableLock { kTaken, kTimedOut, kRefused };
// With budgetNs >= 0 the wait for a living holder ends, kTimedOut, once that much
// (at least a second) has passed; budgetNs < 0 waits for it without end.
TableLock LockSegmentFor(NamedSegment* segment, int64_t budgetNs);
bool LockSegment(NamedSegment* segment);  // LockSegmentFor without a budget: taken
void UnlockSegment(NamedSegment* segment);
uint32_t SegmentGeneration(NamedSegment* segment);
void WakeSegment(NamedSegment* segment);  // caller holds the lock
void WaitSegment(NamedSegment* segment, uint32_t generation, int64_t timeoutNs);

}  // namespace tv::win32
