// The viewer's string table.
#pragma once

namespace viewer {

// Adds the viewer's strings to the process's table. Thread-safe.
void RegisterStrings();

}  // namespace viewer
