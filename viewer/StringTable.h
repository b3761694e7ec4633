// The viewer's string table, and the message box every viewer message goes through.
#pragma once

#include <string>

#include "ui/dialogs.h"

class QWidget;

namespace viewer {

// Adds the viewer's strings to the process's table. Thread-safe.
void RegisterStrings();

// A message box titled with the application's name, as every failure, warning and
// question of the viewer is shown; answers the button chosen. A box without an icon
// of its own takes the exclamation mark. Thread-bound (the user-interface thread).
int AppMessageBox(QWidget* owner, const std::u16string& text, UINT type = MB_OK);
int AppMessageBox(QWidget* owner, UINT stringId, UINT type = MB_OK);

}  // namespace viewer
