// Holds a Win32 mutex for a scope. Thread-bound: the holding thread releases it.
#pragma once

#include "win32/sync.h"

namespace viewer {

class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex) : m_(mutex) { WaitForSingleObject(m_, INFINITE); }
  ~MutexHold() { ReleaseMutex(m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE m_;
};

}  // namespace viewer
