// The worker pool behind the row loop.
#include "imaging/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "imaging/ippi.h"
#include "win32/thread_safety.h"

namespace tv::imaging {
namespace {

int ProcessorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::atomic<int> g_threadCap{0};  // 0: one per processor

// Set on the pool's workers and on a thread while its loop runs: a loop there runs inline.
thread_local bool t_inLoop = false;
// Set on a thread inside an InlineLoops scope.
thread_local bool t_inline = false;

class Pool {
 public:
  explicit Pool(int slots) : slots_(slots) {}

  ~Pool() {
    {
      tv::MutexLock lock(m_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Before fork(): every worker has started and sleeps, and no loop runs, so the
  // child copies no thread halfway through its start-up (inside the allocator or
  // the thread library) and no lock that a thread the child lacks would release.
  // A fork from inside a row body leaves the loop's own lock to its owner.
  void HoldForFork() TV_ACQUIRE(m_) {
    HoldBusyUnlessInLoop();
    m_.lock();
    while (started_ != static_cast<int>(workers_.size())) started_cv_.wait(m_);
  }
  void ReleaseAfterFork() TV_RELEASE(m_) {
    m_.unlock();
    ReleaseBusyIfHeld();
  }

  int Slots() const { return slots_; }

  // False when another loop holds the pool; the caller then runs the loop itself.
  bool Run(std::int64_t blocks, std::int64_t block, std::int64_t rows, int threads, RowBlockFn fn,
           void* context) {
    if (!busy_.try_lock()) return false;
    const Loop loop{fn, context, rows, block, blocks};
    bool wakeAll = true;
    try {
      tv::MutexLock lock(m_);
      while (static_cast<int>(workers_.size()) < threads - 1) {
        const int slot = static_cast<int>(workers_.size()) + 1;
        workers_.emplace_back([this, slot] { Work(slot); });
      }
      loop_ = loop;
      next_.store(0, std::memory_order_relaxed);
      joinable_ = threads - 1;
      open_ = true;
      ++generation_;
      wakeAll = threads - 1 >= static_cast<int>(workers_.size());
    } catch (...) {
      busy_.unlock();
      throw;
    }
    // A loop capped below the pool's size wakes only as many workers as it can use.
    if (wakeAll)
      wake_.notify_all();
    else
      for (int i = 0; i < threads - 1; ++i) wake_.notify_one();
    Drain(loop, 0);
    {
      tv::MutexLock lock(m_);
      // Workers that have not joined by now find the loop closed and go back to sleep.
      open_ = false;
      while (active_ != 0) done_.wait(lock.Native());
    }
    busy_.unlock();
    return true;
  }

 private:
  // The loop in progress, as Run was given it.
  struct Loop {
    RowBlockFn fn = nullptr;
    void* context = nullptr;
    std::int64_t rows = 0, block = 1, blocks = 0;
  };

  void Drain(const Loop& loop, int slot) {
    for (;;) {
      const std::int64_t b = next_.fetch_add(1, std::memory_order_relaxed);
      if (b >= loop.blocks) return;
      loop.fn(loop.context, b * loop.block, std::min(loop.rows, (b + 1) * loop.block), slot);
    }
  }

  void Work(int slot) {
    t_inLoop = true;
    std::uint64_t seen = 0;
    tv::MutexLock lock(m_);
    ++started_;
    started_cv_.notify_all();
    for (;;) {
      while (!stopping_ && generation_ == seen) wake_.wait(lock.Native());
      if (stopping_) return;
      seen = generation_;
      if (!open_ || joinable_ == 0) continue;
      --joinable_;
      ++active_;
      const Loop loop = loop_;
      lock.Unlock();
      Drain(loop, slot);
      lock.Lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  // The forking thread holds busy_ across the fork unless its own loop holds it
  // already (a fork from a row body), which the analysis cannot follow.
  void HoldBusyUnlessInLoop() TV_NO_THREAD_SAFETY_ANALYSIS {
    heldBusy_ = !t_inLoop;
    if (heldBusy_) busy_.lock();
  }
  void ReleaseBusyIfHeld() TV_NO_THREAD_SAFETY_ANALYSIS {
    if (heldBusy_) busy_.unlock();
  }

  const int slots_;
  tv::Mutex busy_;  // guards no field: held by the thread whose loop runs on the pool
  tv::Mutex m_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable_any started_cv_;  // waited on in HoldForFork with m_ kept held
  std::vector<std::thread> workers_ TV_GUARDED_BY(m_);
  // Workers copy the loop when they join it; blocks go out through next_.
  Loop loop_ TV_GUARDED_BY(m_);
  std::atomic<std::int64_t> next_{0};
  std::uint64_t generation_ TV_GUARDED_BY(m_) = 0;
  int joinable_ TV_GUARDED_BY(m_) = 0;  // workers that may still join
  int active_ TV_GUARDED_BY(m_) = 0;    // workers inside the loop
  bool open_ TV_GUARDED_BY(m_) = false;
  bool stopping_ TV_GUARDED_BY(m_) = false;
  int started_ TV_GUARDED_BY(m_) = 0;  // workers that reached their loop
  bool heldBusy_ = false;              // written and read by the forking thread only
};

// The pool lives until this library is unloaded or the process exits; its
// destructor joins the workers so none runs in unloaded code.
struct PoolHolder {
  tv::Mutex m;
  Pool* pool TV_GUARDED_BY(m) = nullptr;
  bool gone TV_GUARDED_BY(m) = false;
  ~PoolHolder() {
    tv::MutexLock lock(m);
    delete pool;
    pool = nullptr;
    gone = true;
  }
} g_holder;

// Pools left behind by fork(): their threads are the parent's and their locks are
// held by the fork. Kept reachable, never touched again.
std::vector<Pool*>* g_forkOrphans = nullptr;

// The fork handlers hold the holder's lock and the pool's from before the fork to
// after it, in both processes: pthread_atfork pairs them, not one function's scope,
// so the analysis cannot follow them.
void BeforeFork() TV_NO_THREAD_SAFETY_ANALYSIS {
  g_holder.m.lock();
  if (g_holder.pool != nullptr) g_holder.pool->HoldForFork();
}

void AfterForkInParent() TV_NO_THREAD_SAFETY_ANALYSIS {
  if (g_holder.pool != nullptr) g_holder.pool->ReleaseAfterFork();
  g_holder.m.unlock();
}

void AfterForkInChild() TV_NO_THREAD_SAFETY_ANALYSIS {
  // Only this thread exists now, and it holds the locks BeforeFork took. The pool's
  // workers are the parent's threads: the child forgets the pool whole and touches
  // none of its std::threads (detaching one that does not exist here is undefined).
  if (g_holder.pool != nullptr) {
    if (g_forkOrphans == nullptr) g_forkOrphans = new std::vector<Pool*>;
    g_forkOrphans->push_back(g_holder.pool);
    g_holder.pool = nullptr;
  }
  g_holder.m.unlock();
}

Pool* GetPool() {
  static const bool registered =
      pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
  (void)registered;
  tv::MutexLock lock(g_holder.m);
  if (g_holder.gone) return nullptr;
  if (g_holder.pool == nullptr) g_holder.pool = new Pool(ProcessorsAvailable());
  return g_holder.pool;
}

void RunInline(std::int64_t rows, RowBlockFn fn, void* context) {
  if (rows > 0) fn(context, 0, rows, 0);
}

}  // namespace

InlineLoops::InlineLoops() : previous_(t_inline) {
  t_inline = true;
}

InlineLoops::~InlineLoops() {
  t_inline = previous_;
}

int ParallelSlots() {
  static const int processors = ProcessorsAvailable();
  const int cap = g_threadCap.load(std::memory_order_relaxed);
  return cap > 0 ? std::min(cap, processors) : processors;
}

void RunRowBlocks(std::int64_t rows, std::int64_t rowBytes, RowBlockFn fn, void* context,
                  int maxThreads) {
  const int threads = maxThreads > 0 ? std::min(maxThreads, ParallelSlots()) : ParallelSlots();
  if (rows < 2 || threads < 2 || t_inLoop || t_inline ||
      rows * std::max<std::int64_t>(rowBytes, 1) < kParallelBytes)
    return RunInline(rows, fn, context);
  // At least 64 KiB, and at most about eight blocks per thread: long runs of rows
  // keep the prefetchers streaming and read the rows around a block only once.
  const std::int64_t byBytes = 65536 / std::max<std::int64_t>(rowBytes, 1);
  const std::int64_t byThreads = rows / (8 * std::int64_t{threads});
  const std::int64_t block = std::max<std::int64_t>({1, byBytes, byThreads});
  const std::int64_t blocks = (rows + block - 1) / block;
  if (blocks < 2) return RunInline(rows, fn, context);
  Pool* pool = GetPool();
  t_inLoop = true;
  const bool ran =
      pool != nullptr &&
      pool->Run(blocks, block, rows, std::min<std::int64_t>(threads, blocks), fn, context);
  t_inLoop = false;
  if (!ran) RunInline(rows, fn, context);
}

}  // namespace tv::imaging

IppStatus ippSetNumThreads(int numThr) {
  if (numThr < 1) return ippStsBadArgErr;
  tv::imaging::g_threadCap.store(numThr, std::memory_order_relaxed);
  return ippStsNoErr;
}

IppStatus ippGetNumThreads(int* pNumThr) {
  if (pNumThr == nullptr) return ippStsNullPtrErr;
  *pNumThr = tv::imaging::ParallelSlots();
  return ippStsNoErr;
}
