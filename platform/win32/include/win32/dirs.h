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
// Created with mode 0700 (tightened to it when it is open to others); refused (empty
// string) when it belongs to another user or is no folder (last error
// ERROR_ACCESS_DENIED), or cannot be made (the system's reason).
TVWIN32_API std::string RuntimeDir();
// The folder RuntimeDir() stands for, usable or not: for telling a user which one
// was refused.
TVWIN32_API std::string RuntimeDirChoice();
// StateDir(), checked as RuntimeDir() is: empty when it belongs to another user or
// cannot be closed to others. For whoever takes settings from it on others'
// behalf (the device host reads its drivers' registry keys and files there).
TVWIN32_API std::string PrivateStateDir();

}  // namespace tv
