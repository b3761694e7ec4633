/*
 * Counts calls under a mutex and touches the event just when the count goes from 0 to 1 or back to
 * 0.
 */
#include "CallCount.h"

CallCount::CallCount() {
  lock_.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  idle_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CallCount::~CallCount() {
  if (idle_ != nullptr) CloseHandle(idle_);
}

void CallCount::Enter() {
  MutexHold hold(lock_);
  if (count_++ == 0) ResetEvent(idle_);
}

void CallCount::Leave() {
  MutexHold hold(lock_);
  if (--count_ == 0) SetEvent(idle_);
}

bool CallCount::WaitIdle(DWORD milliseconds) {
  // Waits without the lock, which Leave needs to set the event.
  return WaitForSingleObject(idle_, milliseconds) == WAIT_OBJECT_0;
}

LONG CallCount::Count() {
  MutexHold hold(lock_);
  return count_;
}
