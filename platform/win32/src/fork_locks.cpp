/*
 * Keeps one hook slot per rank and calls the filled slots around fork(), in rising order before it
 * and falling order after.
 */
#include "fork_locks.h"

#include <pthread.h>

#include <atomic>

namespace tv::win32 {
namespace {

constexpr int kRanks = int(ForkRank::kCount);
std::atomic<ForkHook> g_hooks[kRanks];

void Run(ForkStep step, int rank) {
  if (ForkHook hook = g_hooks[rank].load(std::memory_order_acquire)) hook(step);
}

void Prepare() {
  for (int rank = 0; rank < kRanks; ++rank) Run(ForkStep::kPrepare, rank);
}

void Parent() {
  for (int rank = kRanks - 1; rank >= 0; --rank) Run(ForkStep::kParent, rank);
}

void Child() {
  for (int rank = kRanks - 1; rank >= 0; --rank) Run(ForkStep::kChild, rank);
}

}  // namespace

bool RegisterForkHook(ForkRank rank, ForkHook hook) {
  // The static makes pthread_atfork run once for all ranks; a second registration would call every
  // hook twice per step.
  static const bool registered = pthread_atfork(Prepare, Parent, Child) == 0;
  (void)registered;
  g_hooks[int(rank)].store(hook, std::memory_order_release);
  return true;
}

}  // namespace tv::win32
