// Umbrella header of the Win32 layer: system code includes <windows.h> as it would
// on Windows and gets the types and calls it uses, with Win32 semantics.
#pragma once

// The layer's headers in the order they build on each other.
// clang-format off
#include "win32/base.h"
#include "win32/windef.h"
#include "win32/winerror.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/threadpool.h"
#include "win32/interlocked.h"
#include "win32/systime.h"
#include "win32/registry.h"
#include "win32/file.h"
#include "win32/io.h"
#include "win32/memory.h"
#include "win32/text.h"
#include "win32/format.h"
#include "win32/profile.h"
#include "win32/debug.h"
#include "win32/module.h"
#include "win32/locale.h"
#include "win32/com.h"
#include "win32/shell.h"
#include "win32/gdi.h"
#include "win32/comm.h"
#include "win32/crash.h"
#include "win32/console.h"
// clang-format on
