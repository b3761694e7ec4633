// The capture pin's time line fed the frames a grab kept, as the pin feeds it:
// the first ones held until they span the settling span, each later one added.
// The card stamps a frame's end in whole microseconds; a loaded machine keeps
// frames in bursts with long gaps between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "TVEx_DsTimeline.h"

namespace capturetest {
namespace {

using tv::capture::CameraTimeline;

struct KeptRow {
  const char* name;
  uint32_t fps;
  // The camera's own count of frames in the card's second (0: none counted).
  uint32_t counted;
  int64_t phaseNs;            // where the first frame ends within its microsecond
  std::vector<int64_t> kept;  // camera frames the grab kept, from the first
};

void PrintTo(const KeptRow& r, std::ostream* os) {
  *os << r.name;
}

class KeptFrames : public ::testing::TestWithParam<KeptRow> {
 protected:
  // The card's stamp of camera frame `i`, in 100 ns.
  static REFERENCE_TIME Stamp(const KeptRow& row, int64_t i) {
    const int64_t endNs = 7000000000LL + row.phaseNs + i * 1000000000LL / row.fps;
    return endNs / 1000 * 10;
  }
};

TEST_P(KeptFrames, TimeEveryFrameInItsSlotAtTheCamerasRate) {
  const KeptRow& row = GetParam();
  CameraTimeline timeline;
  std::vector<REFERENCE_TIME> held;
  std::vector<int64_t> counts;
  size_t next = 0;
  for (; next < row.kept.size() && !timeline.Settled(); ++next) {
    held.push_back(Stamp(row, row.kept[next]));
    if (held.size() >= 3 && held.back() - held.front() >= CameraTimeline::kSettleSpan)
      counts = timeline.Settle(held, row.counted);
  }
  ASSERT_TRUE(timeline.Settled()) << "the kept frames never spanned the settling span";
  for (; next < row.kept.size(); ++next) counts.push_back(timeline.Add(Stamp(row, row.kept[next])));
  ASSERT_EQ(counts.size(), row.kept.size());
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], row.kept[i] - row.kept[0]) << "kept frame " << i;
  const double fps = 1e7 / double(timeline.Period());
  EXPECT_NEAR(fps, double(row.fps), 0.01 * row.fps);
}

std::vector<int64_t> Burst(std::vector<int64_t> frames, int64_t from, int count) {
  for (int i = 0; i < count; ++i) frames.push_back(from + i);
  return frames;
}

// The first rows are grabs seen on a loaded machine: two frames in a row, then a
// few with long gaps, so that a handful of stamps each 1 us wide fit a period 5 to
// 12 % off; then a gap of a third of a second, which a period from 15 ms of stamps
// would miscount by two frames. The last ones keep what worked before: no count at
// all, a count from before the camera changed its rate, and frames never two in a
// row.
const KeptRow kKept[] = {
    {"Fps60000Loaded", 60000, 60000, 0, Burst({0, 1, 66, 931}, 932, 200)},
    {"Fps60000LoadedMidMicrosecond", 60000, 60000, 500, Burst({0, 1, 66, 931}, 1500, 50)},
    {"Fps60000LongGapCountOneShort", 60000, 59999, 250, Burst({0, 1, 66, 931}, 20000, 100)},
    {"Fps30000Loaded", 30000, 30000, 0, Burst({0, 1, 33, 466}, 3000, 100)},
    {"Fps45000Bursts", 45000, 45000, 700, Burst(Burst({0, 1, 2, 97}, 700, 3), 9000, 60)},
    {"Fps60000Uncounted", 60000, 0, 0, Burst({}, 0, 700)},
    {"Fps60000StaleCount", 60000, 25, 0, Burst({}, 0, 700)},
    {"Fps45000NoTwoInARow", 45000, 45000, 300, {0, 2, 5, 7, 10, 12, 15, 460, 920, 1500}},
};
INSTANTIATE_TEST_SUITE_P(Grabs, KeptFrames, ::testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capturetest
