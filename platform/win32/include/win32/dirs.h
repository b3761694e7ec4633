// Where the layers keep their state (registry files, machine settings, the kernel's
// c: drive) and their runtime objects (sockets, named-object segments).
#pragma once

#include <string>

#include "win32/base.h"

namespace tv {

// TESSAVIEW_STATE_DIR, else $XDG_CONFIG_HOME/tessaview, else ~/.config/tessaview.
// Created (0700) on first use. Read from the environment on every call, so a test
// that points it elsewhere is honoured at once.
TVWIN32_API std::string StateDir();
// TESSAVIEW_RUNTIME_DIR, else $XDG_RUNTIME_DIR/tessaview, else /tmp/tessaview-$UID.
// Created with mode 0700; refused (empty string) when it exists with wider access
// or belongs to another user.
TVWIN32_API std::string RuntimeDir();
// StateDir(), checked as RuntimeDir() is: empty when it belongs to another user or
// cannot be closed to others. For whoever takes settings from it on others'
// behalf (the device host reads its drivers' registry keys and files there).
TVWIN32_API std::string PrivateStateDir();

}  // namespace tv
