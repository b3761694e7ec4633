/*
 * Maps a tap configuration to three views: the cells of an animated read-out preview, the texts of
 * a property grid, and the sizes of a learned frame. The two grid functions are counterparts that
 * walk the same eleven keys; a key's index selects both its name and its configuration field, and
 * the grid row comes from the property set. The geometry keeps the pre, valid and post parts
 * adding up to the totals, so its changes end in Recalculate.
 */
#include "TapLayout.h"

#include <algorithm>

namespace viewer {

const char16_t* const kTapKeys[11] = {u"channels",          u"channelOrder",      u"channelOutput",
                                      u"channelDirection0", u"channelDirection1", u"taps",
                                      u"tapOutput",         u"tapDirection0",     u"tapDirection1",
                                      u"tapDirection2",     u"tapDirection3"};

namespace {

constexpr int kCell = 8;

// The order must match kTapKeys, and IsCount relies on the positions 0 and 5.
uint8_t* Field(NUVGRB_TapConfig& t, int key) {
  uint8_t* fields[11] = {&t.Channels.Count,        &t.Channels.Order,        &t.Channels.Output,
                         &t.Channels.Direction[0], &t.Channels.Direction[1], &t.Taps.Count,
                         &t.Taps.Output,           &t.Taps.Direction[0],     &t.Taps.Direction[1],
                         &t.Taps.Direction[2],     &t.Taps.Direction[3]};
  return fields[key];
}

// The counts are shown as list indices (count - 1).
bool IsCount(int key) {
  return key == 0 || key == 5;
}

const CPropertyObject* Find(const CPropertyMap& set, int key) {
  auto it = set.GetProperties().find(kTapKeys[key]);
  return it == set.GetProperties().end() ? nullptr : it->second.get();
}

}  // namespace

std::vector<TapCell> TapPreviewCells(const NUVGRB_TapConfig& t, int width, int height,
                                     unsigned* step) {
  std::vector<TapCell> cells;
  // Rounded down to an even number of cells: 110 pixels give 13 cells, used as 12.
  const int cols = std::max(width, 0) / kCell / 2 * 2;
  const int rows = std::max(height, 0) / kCell / 2 * 2;
  const int C = t.Channels.Count, T = t.Taps.Count;
  if (C == 0 || T == 0) {
    *step = 0;
    return cells;
  }
  if (unsigned(rows * cols / T / C) < *step) *step = 0;

  // g taps share a segment, interleaved cell by cell, and m segments lie side by side. Four taps
  // with output 1 give g = 2 and m = 2, so 32 columns make segW 8, the steps a tap needs for one
  // line.
  const int g = t.Taps.Output == 0   ? 1
                : t.Taps.Output == 1 ? (T > 1 ? 2 : 1)
                : t.Taps.Output == 2 ? T
                                     : 1;
  const int m = std::max(T / g, 1);
  const int segW = cols / (m * g);
  if (segW == 0) return cells;
  const int h = rows / 2;
  const bool interlaced = t.Channels.Output == 1;
  const bool reverse = t.Channels.Order == 1 && C != 1;

  // x and y live outside the loops because a cell with an unknown direction reuses them.
  int x = 0, y = 0;
  for (unsigned n = 0; n < *step; ++n) {
    const int col = int(n % unsigned(segW));
    const int q = int(n / unsigned(segW));
    for (int ch = 0; ch < C; ++ch) {
      for (int s = 0; s < m; ++s) {
        for (int k = 0; k < g; ++k) {
          // With g = 2, m = 2 and segW 8, channel 0 with s = 1 and k = 1 is tap 3. It starts at
          // column 17 going right, or at column 30 going left.
          const int tap = (ch * m + s) * g + k;
          const int tapDir = tap < 4 ? t.Taps.Direction[tap] : -1;
          if (tapDir == 0)
            x = (s * segW + col) * g + k;
          else if (tapDir == 1)
            x = ((s + 1) * segW - col) * g - k - 1;
          const int chDir = ch < 2 ? t.Channels.Direction[ch] : -1;
          if (chDir == 0 || chDir == 1) {
            if (chDir == 0)
              y = interlaced ? q * C + ch : q + h * ch;
            else  // bottom-up: counted from the last line of the channel's part
              y = interlaced ? rows - C * (q + 1) + ch : (ch + 1) * h - q - 1;
            if (reverse && ch < 2) {
              const int shift = interlaced ? 1 : h;
              y += ch == 0 ? shift : -shift;
            }
          }
          cells.push_back({x, y, tap});
        }
      }
    }
  }
  return cells;
}

std::vector<std::pair<int, std::u16string>> TapConfigToCells(const CPropertyMap& set,
                                                             const NUVGRB_TapConfig& taps) {
  std::vector<std::pair<int, std::u16string>> cells;
  NUVGRB_TapConfig copy = taps;
  for (int key = 0; key < 11; ++key) {
    const CPropertyObject* p = Find(set, key);
    if (!p) continue;
    // A count of 0 becomes -1, which leaves a list cell empty.
    const int value = int(*Field(copy, key)) - (IsCount(key) ? 1 : 0);
    std::u16string text;
    if (p->m_nType == PROPERTY_LIST) {
      const auto& choices = static_cast<const CListProperty*>(p)->m_arrChoices;
      if (value >= 0 && size_t(value) < choices.size()) text = choices[size_t(value)];
    } else {
      const std::string digits = std::to_string(value);
      text.assign(digits.begin(), digits.end());
    }
    cells.emplace_back(p->m_nRow, text);
  }
  return cells;
}

bool CellsToTapConfig(const CPropertyMap& set, const std::function<std::u16string(int row)>& cell,
                      NUVGRB_TapConfig* taps) {
  for (int key = 0; key < 11; ++key) {
    const CPropertyObject* p = Find(set, key);
    if (!p) continue;
    const std::u16string text = cell(p->m_nRow);
    LONG value = 0;
    if (p->m_nType == PROPERTY_LIST) {
      const auto& choices = static_cast<const CListProperty*>(p)->m_arrChoices;
      // The first equal choice wins. An empty cell fails here, since CListProperty::ParseArguments
      // stores no empty choice.
      auto it = std::find(choices.begin(), choices.end(), text);
      if (it == choices.end()) return false;
      value = LONG(it - choices.begin());
    } else if (!ParseBaseNumber(text.c_str(), &value)) {
      return false;
    }
    *Field(*taps, key) = uint8_t(value + (IsCount(key) ? 1 : 0));
  }
  return true;
}

void LearnGeometry::Recalculate() {
  totalWidth = UINT(uint64_t(taps.Taps.Count) * clocksPerLine);
  totalHeight = UINT(uint64_t(taps.Channels.Count) * linesPerFrame);
  // Summed in 64 bits so that large parts cannot wrap and pass the test; the subtractions below
  // then cannot drop under 0.
  if (uint64_t(widthPre) + widthPost > totalWidth) widthPre = widthPost = 0;
  if (uint64_t(heightPre) + heightPost > totalHeight) heightPre = heightPost = 0;
  width = totalWidth - widthPost - widthPre;
  height = totalHeight - heightPost - heightPre;
}

bool LearnGeometry::Edit(UINT LearnGeometry::*part, UINT value) {
  const bool horizontal = part == &LearnGeometry::widthPre || part == &LearnGeometry::widthPost;
  UINT LearnGeometry::*partner = part == &LearnGeometry::widthPre    ? &LearnGeometry::widthPost
                                 : part == &LearnGeometry::widthPost ? &LearnGeometry::widthPre
                                 : part == &LearnGeometry::heightPre ? &LearnGeometry::heightPost
                                                                     : &LearnGeometry::heightPre;
  const UINT total = horizontal ? totalWidth : totalHeight;
  // Uses the totals of the last Recalculate. With a total of 2048 and a partner of 100 the limit
  // is 1948, so 2000 is cut and reported.
  const UINT limit = this->*partner <= total ? total - this->*partner : 0;
  const bool clamped = value > limit;
  this->*part = clamped ? limit : value;
  Recalculate();
  return clamped;
}

void LearnGeometry::SetMode(const NUVGRB_TapConfig& mode) {
  taps = mode;
  // Without the reset, Recalculate would keep old parts that still fit the new totals.
  widthPre = widthPost = heightPre = heightPost = 0;
  Recalculate();
}

}  // namespace viewer
