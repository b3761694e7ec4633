// Compiled by the thread-safety check, which expects it to be refused: the
// same counter as guarded.cpp with one read that forgets the lock.
#include "win32/thread_safety.h"

class Counter {
 public:
  void Add(int n) {
    tv::MutexLock lock(mu_);
    value_ += n;
  }
  int Get() { return value_; }  // planted: no lock held

 private:
  tv::Mutex mu_;
  int value_ TV_GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Add(1);
  return c.Get() == 1 ? 0 : 1;
}
