// The process-wide locks of this library across fork(). A child forked while other
// threads were inside the library has one thread, and those threads' locks would
// stay taken in it for good: each lock is taken before the fork, by the forking
// thread, and released after it in the parent and in the child (or made anew in
// the child, for a lock whose holder may wait for another program).
#pragma once

#include "win32/thread_safety.h"

namespace tv::win32 {

enum class ForkStep {
  kPrepare,  // in the forking thread, before the fork: take the lock
  kParent,   // after it, in the parent: release it
  kChild,    // after it, in the child, its one thread: release it, forget the
             // parent's other threads
};

// One lock order for every fork: a thread that holds a lock of a rank takes only
// locks of later ranks. Prepare steps run in this order, the others in reverse.
enum class ForkRank : int {
  kDebugSink,  // its capture may call anything of the library
  kModules,
  kSegments,  // the table of mapped named-object segments
  kDispatcher,
  kHandles,
  kDeviceOpeners,
  kConnections,  // the device client's open connections
  kTimerQueue,   // the default timer queue
  kWorkers,
  kShares,
  kRegions,
  kGlobalMemory,
  kRegistry,
  kCount
};

// A hook takes its lock in one step and releases it in another, which the lock
// analysis cannot follow: hooks are marked TV_NO_THREAD_SAFETY_ANALYSIS.
using ForkHook = void (*)(ForkStep step);

// Registers the hook of a rank, from a static initialiser of the source that owns
// the lock, so it is in place before any thread can fork. Returns true.
bool RegisterForkHook(ForkRank rank, ForkHook hook);

// The hook of a lock that the child only needs free: Get() returns the lock.
template <auto& (*Get)()>
void HoldAcrossFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  if (step == ForkStep::kPrepare)
    Get().lock();
  else
    Get().unlock();
}

}  // namespace tv::win32
