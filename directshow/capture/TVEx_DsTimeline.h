// Where each frame of a run lies on the camera's time line.
//
// The card stamps a frame it transferred with its end, in whole microseconds, and
// numbers its transfers only: a camera frame it dropped shows in neither, and a
// fast camera's period does not fit whole microseconds (1/60 000 s is 16.67 us,
// stamped 16 or 17 apart). So the period is measured over the run: the first
// frames' stamps go on the line of the fewest frames that holds each of them
// within its microsecond, dropped frames included; each later step counts the
// whole periods it spans; the period is the stamps' span over the frames
// counted. Where the camera counts its own frames a second, that count says how
// many frames the first stamps span, within what a stamp's microsecond and the
// count's own second can be off: the stamps then only pick among those few, as a
// handful of stamps 1 or 2 us wide fits many periods of a fast camera. Each frame is timed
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
  static constexpr uint32_t kSlowestCountedRate = 20;
  static constexpr REFERENCE_TIME kSlowestCountedPeriod = 10000000 / kSlowestCountedRate;
  // How far a stamp may lie off the camera's time line: its whole microsecond,
  // at either end of the span the line is drawn over.
  static constexpr REFERENCE_TIME kStampSlack = 20;
  // The most periods the shortest step between a run's first frames is searched
  // for when the camera's own count says nothing.
  static constexpr int64_t kMostPeriodsInStep = 16;

  // Measures the run from the starts of its first frames (100 ns, later each
  // than the one before; two at least): answers each one's count since the first.
  // `cameraRate` is the camera's own count of its frames in a second (0: none).
  // The count is the one nearest what that rate puts in the span that holds every
  // stamp within its microsecond of its place; without the rate, or when the
  // stamps fit none near it (a count from before the camera changed its rate),
  // the fewest such frames; stamps that fit no period are counted step by step.
  std::vector<int64_t> Settle(const std::vector<REFERENCE_TIME>& starts, uint32_t cameraRate);
  bool Settled() const { return m_count != 0; }
  // Whether the stamps fit another count as well as the one taken, and no rate of
  // the camera's chose between them: more frames, held, will tell.
  bool Ambiguous() const { return m_ambiguous; }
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
  // Whole periods in `step`, at least 1: from the stamps' period, or from the
  // camera's rate while the stamps span too little to be the closer of the two.
  int64_t Periods(REFERENCE_TIME step) const;
  // The count the camera's rate gives the span, found among those its error allows;
  // 0 when the stamps fit none of them.
  static int64_t CountedFrames(const std::vector<REFERENCE_TIME>& starts, REFERENCE_TIME span,
                               uint32_t cameraRate, std::vector<int64_t>* counts);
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
  // The camera's count of frames a second, when the first stamps agreed with it.
  uint32_t m_rate = 0;
  bool m_ambiguous = false;
  // Times are from the period before the latest frame refined it.
  REFERENCE_TIME m_timedSpan = 0;
  int64_t m_timedCount = 0;
};

}  // namespace tv::capture
