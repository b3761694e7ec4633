/*
 * Carries window placements between live windows and the profile; both directions start from the
 * window's current placement, so fields not overwritten keep their live values.
 */
#include "ViewerProfile.h"

namespace viewer {

BOOL RestorePlacement(QWidget* window, const char16_t* name,
                      const std::function<UINT(UINT)>& showCmd) {
  WINDOWPLACEMENT saved{};
  auto bytes = Profile().GetProfileBinary(kPlacementSection, name);
  if (!bytes || !tv::ui::PlacementFromBytes(bytes->data(), bytes->size(), &saved)) return FALSE;
  WINDOWPLACEMENT wp{};
  tv::ui::GetWindowPlacement(window, &wp);
  const LONG w = wp.rcNormalPosition.right - wp.rcNormalPosition.left;
  const LONG h = wp.rcNormalPosition.bottom - wp.rcNormalPosition.top;
  // A live 300 x 200 window with stored corner (50, 40) gets (50, 40, 350, 240); the stored right
  // and bottom go unused.
  wp.rcNormalPosition = {saved.rcNormalPosition.left, saved.rcNormalPosition.top,
                         saved.rcNormalPosition.left + w, saved.rcNormalPosition.top + h};
  wp.showCmd = showCmd(saved.showCmd);
  return tv::ui::SetWindowPlacement(window, &wp);
}

void StorePlacement(const QWidget* window, const char16_t* name, UINT showCmd) {
  WINDOWPLACEMENT wp{};
  tv::ui::GetWindowPlacement(window, &wp);
  // The caller's show command replaces the live one before the bytes are made.
  wp.showCmd = showCmd;
  auto bytes = tv::ui::PlacementBytes(wp);
  Profile().WriteProfileBinary(kPlacementSection, name, bytes.data(), UINT(bytes.size()));
}

}  // namespace viewer
