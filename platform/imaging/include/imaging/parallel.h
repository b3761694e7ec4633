// The row loop of the image primitives and of the SDK's unpacking: rows go in
// blocks to a pool of worker threads this library owns, with the calling thread
// taking blocks too.
//
// - Workers sleep on a condition variable between loops; nothing spins, so idle
//   workers cost nothing on a loaded machine, and a loop never waits for a worker
//   that did not take a block (a worker the system holds up simply takes none).
// - The pool has one thread per processor the process may run on (less one: the
//   caller works too), started when a loop first needs them; ippSetNumThreads caps
//   the threads a loop uses.
// - A loop below kParallelBytes, a loop inside another (a row body that calls a
//   primitive), a loop while another thread's loop holds the pool, and a loop on a
//   thread inside an InlineLoops scope run on the calling thread.
// - fork() waits for a loop in progress and for workers still starting up; the
//   child starts with no workers and makes its own when it needs them.
// Thread-safety: thread-safe; every block runs exactly once, on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace tv::imaging {

// Below this many bytes per loop, waking workers costs more than it saves.
constexpr std::int64_t kParallelBytes = 256 * 1024;

// Called with disjoint [begin, end) ranges of rows that together cover every row
// once; slot is below ParallelSlots() and no two ranges run at once in one slot.
// Slot 0 is the calling thread.
using RowBlockFn = void (*)(void* context, std::int64_t begin, std::int64_t end, int slot);

// Threads a loop uses at most (the caller included), at least 1.
int ParallelSlots();

// While one lives, the loops of the thread that made it run on that thread alone:
// for work repeated many times a second on images of a window's size, where waking
// the workers for every call costs more processor time than they save.
class InlineLoops {
 public:
  InlineLoops();
  ~InlineLoops();
  InlineLoops(const InlineLoops&) = delete;
  InlineLoops& operator=(const InlineLoops&) = delete;

 private:
  bool previous_;
};

// Runs fn over [0, rows) in blocks sized for rowBytes bytes per row, on at most
// maxThreads threads (the caller included) where maxThreads > 0.
void RunRowBlocks(std::int64_t rows, std::int64_t rowBytes, RowBlockFn fn, void* context,
                  int maxThreads = 0);

template <typename Body>
void ForEachRowBlock(std::int64_t rows, std::int64_t rowBytes, Body&& body, int maxThreads = 0) {
  using B = std::remove_reference_t<Body>;
  RunRowBlocks(
      rows, rowBytes,
      [](void* c, std::int64_t begin, std::int64_t end, int slot) {
        (*static_cast<B*>(c))(begin, end, slot);
      },
      const_cast<std::remove_const_t<B>*>(&body), maxThreads);
}

// Calls body(y) once for every row y in [0, rows).
template <typename Body>
void ForEachRow(std::int64_t rows, std::int64_t rowBytes, Body&& body) {
  ForEachRowBlock(rows, rowBytes, [&body](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t y = begin; y < end; ++y) body(y);
  });
}

}  // namespace tv::imaging
