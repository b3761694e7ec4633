// A bare lock on the list is let through; a labelled one is no concern of the check.
#include <mutex>

#include "win32/thread_safety.h"

std::recursive_mutex g_listed;
tv::Mutex g_labelled;
