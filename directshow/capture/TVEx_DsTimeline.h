// Where each frame of a run lies on the camera's time line.
//
// The card stamps a frame it transferred with its end, in whole microseconds, and
// numbers its transfers only: a camera frame it dropped shows in neither, and a
// fast camera's period does not fit whole microseconds (1/60 000 s is 16.67 us,
// stamped 16 or 17 apart). So the period is measured over the run: the first
// frames' stamps go on the line of the fewest frames that holds each of them
// within its microsecond, dropped frames included; each later step counts the
// whole periods it spans; the period is the stamps' span over the frames
// counted. Each frame is timed
// from its own count since the run's first, start + count x period computed
// exactly, so no rounding adds up over a run.
//
// Thread-bound: the pin uses it under its held-frame lock.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/streams.h"

namespace tv::capture {

class CameraTimeline {
 public:
  // The span the first frames of a run must cover before their period is taken:
  // a stamp's microsecond is then at most a thousandth of it.
  static constexpr REFERENCE_TIME kSettleSpan = 100000;  // 10 ms
  // The camera's own count of frames a second gives a period only this fast.
  static constexpr REFERENCE_TIME kSlowestCountedPeriod = 10000000 / 20;
  // How far a stamp may lie off the camera's time line: its whole microsecond,
  // at either end of the span the line is drawn over.
  static constexpr REFERENCE_TIME kStampSlack = 20;
  // The most periods the shortest step between a run's first frames is searched
  // for when the camera's own count says nothing.
  static constexpr int64_t kMostPeriodsInStep = 16;

  // Measures the run from the starts of its first frames (100 ns, later each
  // than the one before; two at least): answers each one's count since the first.
  // The count is the fewest frames the span holds with every stamp within its
  // microsecond of its place; stamps that fit no period are counted step by step.
  // `cameraPeriod` is the period of the camera's own frame count (0: none); it
  // stands in for the shortest step when none of them is a single period (the
  // card took no two frames in a row).
  std::vector<int64_t> Settle(const std::vector<REFERENCE_TIME>& starts,
                              REFERENCE_TIME cameraPeriod);
  bool Settled() const { return m_count != 0; }
  // The next frame's count, from its start, and the period refined by it.
  int64_t Add(REFERENCE_TIME start);
  // The start of the frame counted `count`, from the period as it was measured
  // before that frame.
  REFERENCE_TIME StartOf(int64_t count) const { return m_first + Scaled(count); }
  // The period, rounded to 100 ns; at least 1.
  REFERENCE_TIME Period() const;
  void Reset() { *this = CameraTimeline(); }

 private:
  // count x (span / frames), rounded.
  REFERENCE_TIME Scaled(int64_t count) const;
  // Whole periods in `step`, at least 1.
  int64_t Periods(REFERENCE_TIME step) const;
  // Whether `frames` periods over `span` put every start within the slack of its
  // place, each on a count of its own; the counts into *counts.
  static bool Fits(const std::vector<REFERENCE_TIME>& starts, REFERENCE_TIME span, int64_t frames,
                   std::vector<int64_t>* counts);

  REFERENCE_TIME m_first = 0;  // the run's first frame
  REFERENCE_TIME m_last = 0;   // the latest frame
  int64_t m_lastCount = 0;     // and its count
  // The period as a fraction: the span of the stamps over the frames they count.
  REFERENCE_TIME m_span = 0;
  int64_t m_count = 0;  // 0: not settled
  // Times are from the period before the latest frame refined it.
  REFERENCE_TIME m_timedSpan = 0;
  int64_t m_timedCount = 0;
};

}  // namespace tv::capture
