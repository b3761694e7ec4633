// The viewer's profile: HKEY_CURRENT_USER\Software\Zentak\Tessaview Express, and
// the window placements stored there. Thread-bound (the user-interface thread).
#pragma once

#include <QWidget>
#include <functional>

#include "ui/placement.h"
#include "ui/profile.h"

namespace viewer {

inline tv::ui::AppProfile Profile() {
  return tv::ui::AppProfile(u"Zentak", u"Tessaview Express");
}

// Section of the stored window placements (44-byte WINDOWPLACEMENT values).
inline constexpr char16_t kPlacementSection[] = u"FloatingWindows";

// When a placement is stored under `name`: the window keeps its size, moves its
// normal position to the stored corner and is shown by showCmd(stored show
// command). FALSE (nothing changed) when none is stored or it is unreadable.
BOOL RestorePlacement(QWidget* window, const char16_t* name,
                      const std::function<UINT(UINT)>& showCmd);
// Stores the window's placement under `name` with the given show command.
void StorePlacement(const QWidget* window, const char16_t* name, UINT showCmd);

}  // namespace viewer
