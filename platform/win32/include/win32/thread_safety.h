// Lock labels the compiler checks: clang's thread-safety analysis (-Wthread-safety)
// proves that a field marked TV_GUARDED_BY(mu) is touched only with mu held and that
// a function marked TV_REQUIRES(mu) is called only so. Other compilers read the
// labels as nothing. std::mutex carries no labels in libstdc++: shared objects that
// want the check hold a tv::Mutex and take it through tv::MutexLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TV_THREAD_ATTRIBUTE(x)
#endif

#define TV_CAPABILITY(name) TV_THREAD_ATTRIBUTE(capability(name))
#define TV_SCOPED_CAPABILITY TV_THREAD_ATTRIBUTE(scoped_lockable)
#define TV_GUARDED_BY(mu) TV_THREAD_ATTRIBUTE(guarded_by(mu))
#define TV_PT_GUARDED_BY(mu) TV_THREAD_ATTRIBUTE(pt_guarded_by(mu))
#define TV_REQUIRES(...) TV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TV_ACQUIRED_AFTER(...) TV_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define TV_ACQUIRED_BEFORE(...) TV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define TV_ACQUIRE(...) TV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TV_TRY_ACQUIRE(...) TV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ATTRIBUTE(lock_returned(x))
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ATTRIBUTE(assert_capability(x))
// For the rare function whose locking the analysis cannot follow; say why beside it.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tv {

// A std::mutex the analysis knows. Thread-safe.
class TV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  bool try_lock() TV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the mutex, where a function's contract
  // says so but its declaration cannot carry the label. Checks nothing at run time.
  void AssertHeld() const TV_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::unique_lock does; Native() hands the lock to
// a std::condition_variable, whose waits give the mutex back before they return.
class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TV_ACQUIRE(mu) : lock_(mu.mutex_) {}
  ~MutexLock() TV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up early, or takes it again.
  void Unlock() TV_RELEASE() { lock_.unlock(); }
  void Lock() TV_ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A Mutex its holder may take again: for a lock held while calling out to code
// that may come back through it (a callback run under the lock). Thread-safe.
class TV_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex for its scope.
class TV_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) TV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RecursiveMutexLock() TV_RELEASE() { mu_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

// A Mutex whose wait may be bounded. TryLockFor is a try-lock: what the mutex
// guards is reachable only on the branch where it answered true, never after a
// wait that ran out. Thread-safe.
//
// Built on a plain mutex and a condition variable rather than std::timed_mutex:
// the library's timed wait goes through pthread_mutex_clocklock, which the thread
// sanitizer of this toolchain does not see, so it reported a release of a mutex it
// never saw taken.
class TV_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() TV_ACQUIRE() {
    std::unique_lock<std::mutex> state(state_);
    free_.wait(state, [this] { return !held_; });
    held_ = true;
  }
  void unlock() TV_RELEASE() {
    {
      std::lock_guard<std::mutex> state(state_);
      held_ = false;
    }
    free_.notify_one();
  }
  bool try_lock() TV_TRY_ACQUIRE(true) {
    std::lock_guard<std::mutex> state(state_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits at most `span` for the mutex; false when another holder kept it so long.
  bool TryLockFor(std::chrono::nanoseconds span) TV_TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> state(state_);
    if (!free_.wait_for(state, span, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex state_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by state_ (a std::mutex: the analysis cannot name it)
};

}  // namespace tv
