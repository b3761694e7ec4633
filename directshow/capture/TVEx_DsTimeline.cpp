#include "TVEx_DsTimeline.h"

#include <algorithm>

namespace tv::capture {
namespace {

// a x b / c rounded to the nearest, without overflow; c > 0, a, b >= 0.
int64_t MulDivRound(int64_t a, int64_t b, int64_t c) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * static_cast<uint64_t>(b);
  return static_cast<int64_t>((p * 2 + static_cast<uint64_t>(c)) / (static_cast<uint64_t>(c) * 2));
}

}  // namespace

std::vector<int64_t> CameraTimeline::Settle(const std::vector<REFERENCE_TIME>& starts,
                                            REFERENCE_TIME cameraPeriod) {
  *this = CameraTimeline();
  std::vector<int64_t> counts(starts.size(), 0);
  if (starts.size() < 2) return counts;
  REFERENCE_TIME shortest = starts[1] - starts[0];
  for (size_t i = 2; i < starts.size(); ++i)
    shortest = std::min(shortest, starts[i] - starts[i - 1]);
  // The first count: the steps of single periods, which a stamp's microsecond
  // leaves up to half a period apart at the fastest rates, together; or the
  // camera's own count when the card took no two frames in a row.
  REFERENCE_TIME span = 0;
  int64_t frames = 0;
  if (cameraPeriod > 0 && cameraPeriod <= kSlowestCountedPeriod &&
      2 * shortest >= 3 * cameraPeriod) {
    span = cameraPeriod;
    frames = 1;
  } else {
    for (size_t i = 1; i < starts.size(); ++i) {
      const REFERENCE_TIME step = starts[i] - starts[i - 1];
      if (2 * step < 3 * shortest) {
        span += step;
        ++frames;
      }
    }
  }
  m_span = span;
  m_count = frames;
  int64_t count = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    count += Periods(starts[i] - starts[i - 1]);
    counts[i] = count;
  }
  m_first = starts.front();
  m_last = starts.back();
  m_lastCount = count;
  m_span = m_timedSpan = m_last - m_first;
  m_count = m_timedCount = count;
  return counts;
}

int64_t CameraTimeline::Add(REFERENCE_TIME start) {
  m_timedSpan = m_span;
  m_timedCount = m_count;
  if (start <= m_last) {
    // A stamp that went back: the frame is the next one, and measures nothing.
    m_last += Period();
    return ++m_lastCount;
  }
  m_lastCount += Periods(start - m_last);
  m_last = start;
  m_span = m_last - m_first;
  m_count = m_lastCount;
  return m_lastCount;
}

REFERENCE_TIME CameraTimeline::Period() const {
  return std::max<REFERENCE_TIME>(1, MulDivRound(1, m_timedSpan, m_timedCount));
}

REFERENCE_TIME CameraTimeline::Scaled(int64_t count) const {
  return MulDivRound(count, m_timedSpan, m_timedCount);
}

int64_t CameraTimeline::Periods(REFERENCE_TIME step) const {
  return std::max<int64_t>(1, MulDivRound(step, m_count, m_span));
}

}  // namespace tv::capture
