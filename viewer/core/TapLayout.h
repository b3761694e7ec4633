// The tap configuration seen by the user: the cells of the read-out preview, the
// property grid's view of the fields, and the frame geometry that auto-learn
// derives from a measured line and frame. Reentrant.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PropertyMap.h"
#include "nuvgrb/NUVGRB.h"

namespace viewer {

// One 8 x 8 pixel cell of the preview, coloured by its tap index.
struct TapCell {
  int x;
  int y;
  int tap;
  bool operator==(const TapCell&) const = default;
};

// The cells drawn after `*step` read-out steps on a client area of the given pixel
// size, in drawing order. When the step exceeds the cells a tap fills, *step
// becomes 0 (the animation starts over). A channel or tap count of 0, or a segment
// narrower than a cell, draws nothing; directions beyond the record's four tap and
// two channel entries count as unknown (the previous cell's column or line is kept).
std::vector<TapCell> TapPreviewCells(const NUVGRB_TapConfig& taps, int width, int height,
                                     unsigned* step);

// The keys of the tap property set, in exchange order.
extern const char16_t* const kTapKeys[11];

// Texts of the value cells for a configuration: row → text, for every key the set
// has (a list shows the choice at the field's index, empty beyond the choices).
std::vector<std::pair<int, std::u16string>> TapConfigToCells(const CPropertyMap& set,
                                                             const NUVGRB_TapConfig& taps);
// Reads the value cells back in key order; false at the first cell that does not
// convert (fields before it are already taken). Keys the set lacks keep their field.
bool CellsToTapConfig(const CPropertyMap& set, const std::function<std::u16string(int row)>& cell,
                      NUVGRB_TapConfig* taps);

// The auto-learn geometry: totals from the measurement and the operating mode, and
// the pre-valid, valid and post-valid parts of a line and a frame.
struct LearnGeometry {
  UINT clocksPerLine = 0;
  UINT linesPerFrame = 0;
  NUVGRB_TapConfig taps{};
  UINT widthPre = 0, width = 0, widthPost = 0;
  UINT heightPre = 0, height = 0, heightPost = 0;
  UINT totalWidth = 0, totalHeight = 0;

  // Totals; pre and post parts that do not fit become 0; the valid parts take the rest.
  void Recalculate();
  // Clamps an edited pre or post part (one of the four members) to the total minus
  // its partner; true when it had to (the caller beeps). Then recalculates.
  bool Edit(UINT LearnGeometry::*part, UINT value);
  // A new operating mode: pre and post parts reset, totals recalculated.
  void SetMode(const NUVGRB_TapConfig& mode);
};

}  // namespace viewer
