#include "TVEx_DsTimeline.h"

#include <algorithm>
#include <cmath>

namespace tv::capture {
namespace {

// a x b / c rounded to the nearest, without overflow; c > 0, a, b >= 0.
int64_t MulDivRound(int64_t a, int64_t b, int64_t c) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * static_cast<uint64_t>(b);
  return static_cast<int64_t>((p * 2 + static_cast<uint64_t>(c)) / (static_cast<uint64_t>(c) * 2));
}

}  // namespace

std::vector<int64_t> CameraTimeline::Settle(const std::vector<REFERENCE_TIME>& starts,
                                            uint32_t cameraRate) {
  *this = CameraTimeline();
  std::vector<int64_t> counts(starts.size(), 0);
  if (starts.size() < 2) return counts;
  const REFERENCE_TIME cameraPeriod =
      cameraRate >= kSlowestCountedRate ? 10000000 / REFERENCE_TIME(cameraRate) : 0;
  m_first = starts.front();
  m_last = starts.back();
  if (cameraPeriod != 0) {
    const int64_t frames = CountedFrames(starts, m_last - m_first, cameraRate, &counts);
    if (frames != 0) {
      m_lastCount = frames;
      m_span = m_timedSpan = m_last - m_first;
      m_count = m_timedCount = frames;
      m_rate = cameraRate;
      return counts;
    }
  }
  REFERENCE_TIME shortest = starts[1] - starts[0];
  for (size_t i = 2; i < starts.size(); ++i)
    shortest = std::min(shortest, starts[i] - starts[i - 1]);
  // The camera's own count stands in for the shortest step when the card took no
  // two frames in a row.
  const bool counted =
      cameraPeriod > 0 && cameraPeriod <= kSlowestCountedPeriod && 2 * shortest >= 3 * cameraPeriod;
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
      // Any count up to twice this one that fits as well is as likely the camera's
      // (twice fits whenever this does): a few stamps with long gaps between them.
      std::vector<int64_t> other(starts.size(), 0);
      for (int64_t more = frames + 1; more < 2 * frames && !m_ambiguous; ++more)
        m_ambiguous = Fits(starts, span, more, &other);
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

int64_t CameraTimeline::CountedFrames(const std::vector<REFERENCE_TIME>& starts,
                                      REFERENCE_TIME span, uint32_t cameraRate,
                                      std::vector<int64_t>* counts) {
  // The card counts the camera's whole frames over its second, one either way of
  // the camera's rate, and each end of the span lies anywhere in its microsecond.
  const double expected = double(span) * cameraRate / 1e7;
  const double error = 2 * expected / cameraRate + 2.0 * kStampSlack * cameraRate / 1e7;
  const int64_t lo = std::max<int64_t>(1, std::llround(expected - error));
  const int64_t hi = std::llround(expected + error);
  std::vector<int64_t> candidates;
  for (int64_t frames = lo; frames <= hi; ++frames) candidates.push_back(frames);
  std::stable_sort(candidates.begin(), candidates.end(), [expected](int64_t a, int64_t b) {
    return std::abs(double(a) - expected) < std::abs(double(b) - expected);
  });
  for (const int64_t frames : candidates)
    if (Fits(starts, span, frames, counts)) return frames;
  return 0;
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
  // The stamps' period is off by up to two slacks over their span, the rate's by a
  // frame over its second: after a long gap the closer one counts the periods.
  if (m_rate != 0 && m_span < 2 * kStampSlack * REFERENCE_TIME(m_rate))
    return std::max<int64_t>(1, MulDivRound(step, m_rate, 10000000));
  return std::max<int64_t>(1, MulDivRound(step, m_count, m_span));
}

}  // namespace tv::capture
