// Compiled by the thread-safety check: every access to the guarded field holds the
// mutex, so the analysis has nothing to say.
#include "win32/thread_safety.h"

class Counter {
 public:
  void Add(int n) {
    tv::MutexLock lock(mu_);
    AddLocked(n);
  }
  int Get() {
    tv::MutexLock lock(mu_);
    return value_;
  }

 private:
  void AddLocked(int n) TV_REQUIRES(mu_) { value_ += n; }

  tv::Mutex mu_;
  int value_ TV_GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Add(1);
  return c.Get() == 1 ? 0 : 1;
}
