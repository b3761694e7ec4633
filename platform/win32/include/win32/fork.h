// Locks of code above the Win32 layer across fork(). The layer's own locks are
// taken before a fork and released after it, in parent and child, so a child
// forked while other threads were inside the layer finds it free; a library above
// it with a process-wide lock of its own registers the same here. Its `prepare`
// runs before the layer takes its locks (a library's lock is taken before the
// layer's wherever both are held), its `parent` and `child` after the layer has
// released its own; the child's one thread may then make the lock anew.
// The handlers belong to the module that registers them (this is inline).
#pragma once

#include <pthread.h>

namespace tv::win32 {

inline bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace tv::win32
