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
  // The camera's own count stands in for the shortest step when the card took no
  // two frames in a row.
  const bool counted =
      cameraPeriod > 0 && cameraPeriod <= kSlowestCountedPeriod && 2 * shortest >= 3 * cameraPeriod;
  m_first = starts.front();
  m_last = starts.back();
  const REFERENCE_TIME span = m_last - m_first;
  // The fewest frames the span can hold: the period is at most the shortest step
  // (or a little over the counted period); the first count from there that puts
  // every stamp on the line is the camera's. Half the period would fit as well.
  // Without the camera's count the shortest step may hold a few periods (the card
  // took no two frames in a row), down to what the stamps still tell apart.
  const REFERENCE_TIME longest =
      (counted ? cameraPeriod + cameraPeriod / 20 : shortest) + kStampSlack;
  const int64_t fewest = std::max<int64_t>(1, (span + longest - 1) / longest);
  const int64_t most =
      counted ? 2 * fewest
              : std::max(fewest, std::min(kMostPeriodsInStep * fewest, span / (2 * kStampSlack)));
  for (int64_t frames = fewest; frames <= most; ++frames)
    if (Fits(starts, span, frames, &counts)) {
      m_lastCount = frames;
      m_span = m_timedSpan = span;
      m_count = m_timedCount = frames;
      return counts;
    }
  // Stamps off any period (a camera triggered at will): each step counts the
  // periods the steps before measured, from the single steps or the count on.
  m_span = 0;
  m_count = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    const REFERENCE_TIME step = starts[i] - starts[i - 1];
    if (counted ? i == 1 : 2 * step < 3 * shortest) {
      m_span += counted ? cameraPeriod : step;
      ++m_count;
    }
  }
  for (size_t i = 1; i < starts.size(); ++i) {
    counts[i] = counts[i - 1] + Periods(starts[i] - starts[i - 1]);
    m_span = starts[i] - m_first;
    m_count = counts[i];
  }
  m_lastCount = m_count;
  m_timedSpan = m_span;
  m_timedCount = m_count;
  return counts;
}

bool CameraTimeline::Fits(const std::vector<REFERENCE_TIME>& starts, REFERENCE_TIME span,
                          int64_t frames, std::vector<int64_t>* counts) {
  int64_t previous = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    const REFERENCE_TIME offset = starts[i] - starts[0];
    const int64_t count = MulDivRound(offset, frames, span);
    if (count <= previous) return false;
    // offset - count x span / frames, in units of 1 / frames.
    const __int128 off =
        static_cast<__int128>(offset) * frames - static_cast<__int128>(count) * span;
    if (off > static_cast<__int128>(kStampSlack) * frames ||
        -off > static_cast<__int128>(kStampSlack) * frames)
      return false;
    (*counts)[i] = previous = count;
  }
  return true;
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
