// The viewer's profile: HKEY_CURRENT_USER\Software\Zentak\Tessaview Express.
#pragma once

#include "ui/profile.h"

namespace viewer {

inline tv::ui::AppProfile Profile() {
  return tv::ui::AppProfile(u"Zentak", u"Tessaview Express");
}

// Section of the stored window placements (44-byte WINDOWPLACEMENT values).
inline constexpr char16_t kPlacementSection[] = u"FloatingWindows";

}  // namespace viewer
