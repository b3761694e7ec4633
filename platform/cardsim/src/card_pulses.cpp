/*
 * Works out the levels and edges of the camera control lines from the registers and the time asked
 * about; no timer toggles anything. Pg turns the raw registers into nanosecond timing, PulseHigh
 * tells whether a train is high at a moment, and NextRise when it next rises. CcLevelAt and
 * NextTriggerEdge decode a line's selector and apply these to the port's own generator or the
 * other port's. After a register write, the train's start and the scan positions move up to the
 * present, so later answers follow the new settings.
 */
#include <algorithm>

#include "card_state.h"

namespace tv::cardsim {

Card::State::PgTiming Card::State::Pg(int c) const {
  const Channel& k = ch[c];
  PgTiming t{};
  t.running = k.pg.running;
  t.start = k.pg.start;
  // A granularity of 0 counts as 1, so it cannot zero every time below. A period of 0 can still
  // occur; PulseHigh and NextRise then report no pulse.
  t.cycle = std::max<int64_t>(1, static_cast<int64_t>(k.ccGran & 0xFFFF)) * kPgTickNs;
  t.period = static_cast<int64_t>(k.ccMasterPeriod & 0xFFFF) * t.cycle;
  t.masterWidth = static_cast<int64_t>(k.ccMasterWidth & 0xFFFF) * t.cycle;
  t.slaveDelay = static_cast<int64_t>(k.ccSlaveDelay & 0xFFFF) * t.cycle;
  t.slaveWidth = static_cast<int64_t>(k.ccSlaveWidth & 0xFFFF) * t.cycle;
  t.pulses = (k.ccControl & CC_PG_MODE) ? (k.ccNumPulses & 0xFFFF) : 0;
  if (t.pulses == 0 && (k.ccControl & CC_PG_MODE)) t.running = false;  // limited to none
  return t;
}

bool Card::State::PulseHigh(const PgTiming& t, int64_t offset, int64_t width, int64_t at) {
  if (!t.running || t.period <= 0 || width <= 0) return false;
  const int64_t rel = at - t.start - offset;
  if (rel < 0) return false;
  const int64_t k = rel / t.period;
  if (t.pulses != 0 && static_cast<uint64_t>(k) >= t.pulses) {
    // Past the last pulse: only the tail of an over-wide last pulse can remain.
    const int64_t lastStart = static_cast<int64_t>(t.pulses - 1) * t.period;
    // With period 100, width 150 and 3 pulses, rel 320 gives k = 3, but 320 - 200 = 120 is below
    // 150, so the line is still high.
    return rel - lastStart < width;
  }
  return (rel - k * t.period) < width || width >= t.period;
}

int64_t Card::State::NextRise(const PgTiming& t, int64_t offset, int64_t width, bool inverted,
                              int64_t after) {
  if (!t.running || t.period <= 0 || width <= 0) return -1;
  // An inverted line rises where the pulse ends, hence the added width.
  const int64_t base = t.start + offset + (inverted ? width : 0);
  if (width >= t.period) {
    // The pulses merge: one rise when the train starts, or (inverted) when it ends.
    if (!inverted) return base > after ? base : -1;
    if (t.pulses == 0) return -1;
    const int64_t end = t.start + offset + static_cast<int64_t>(t.pulses - 1) * t.period + width;
    return end > after ? end : -1;
  }
  // The + 1 keeps `after` exclusive: with base 1000 and period 100, after = 999 gives 1000, while
  // after = 1000 gives k = 1 and so 1100.
  int64_t k = after < base ? 0 : (after - base) / t.period + 1;
  if (t.pulses != 0 && static_cast<uint64_t>(k) >= t.pulses) return -1;
  return base + k * t.period;
}

bool Card::State::CcLevelAt(int c, int line, int64_t at) const {
  const uint32_t sel =
      static_cast<uint32_t>((ch[c].ccControl >> (CC_SELECTOR_SHIFT + 4 * (line - 1))) & 0xF);
  if (sel == kCcLow) return false;
  if (sel == kCcHigh) return true;
  const int src = sel >= kCcOtherMaster ? 1 - c : c;
  const uint32_t kind = sel >= kCcOtherMaster ? sel - 4 : sel;
  if (kind > kCcSlaveInverted) return false;
  const PgTiming t = Pg(src);
  const bool slave = kind == kCcSlave || kind == kCcSlaveInverted;
  const bool inverted = kind == kCcMasterInverted || kind == kCcSlaveInverted;
  const bool high =
      slave ? PulseHigh(t, t.slaveDelay, t.slaveWidth, at) : PulseHigh(t, 0, t.masterWidth, at);
  // An inverted source whose generator is stopped reads high, since PulseHigh is then false.
  return high != inverted;
}

int64_t Card::State::NextTriggerEdge(int c, int64_t after) const {
  // Needs a trigger other than 0, because line - 1 enters the shift below; NextEvent tests for
  // that before it calls.
  const int line = ch[c].cam.trigger;
  const uint32_t sel =
      static_cast<uint32_t>((ch[c].ccControl >> (CC_SELECTOR_SHIFT + 4 * (line - 1))) & 0xF);
  if (sel < kCcMaster || sel > kCcOtherSlaveInverted) return -1;
  const int src = sel >= kCcOtherMaster ? 1 - c : c;
  const uint32_t kind = sel >= kCcOtherMaster ? sel - 4 : sel;
  const PgTiming t = Pg(src);
  const bool slave = kind == kCcSlave || kind == kCcSlaveInverted;
  const bool inverted = kind == kCcMasterInverted || kind == kCcSlaveInverted;
  return slave ? NextRise(t, t.slaveDelay, t.slaveWidth, inverted, after)
               : NextRise(t, 0, t.masterWidth, inverted, after);
}

void Card::State::RestartPgIfRunning(int c, int64_t now) {
  if (ch[c].pg.running) ch[c].pg.start = now;
  RescanTriggers(now);
}

void Card::State::RescanTriggers(int64_t now) {
  for (auto& k : ch) {
    // Both ports are moved, as either may trigger from the other's generator. The scan excludes
    // its own time, so now - 1 still finds an edge at exactly now, while new settings cannot
    // produce edges in the past.
    if (k.cam.trigger != 0 && k.triggerScan < now - 1) k.triggerScan = now - 1;
  }
}

bool Card::CcLevel(int port, int line) {
  if (port < 0 || port >= kChannels || line < 1 || line > 4) return false;
  tv::MutexLock lock(s_->mu);
  return s_->CcLevelAt(port, line, CurrentClock().Now());
}

}  // namespace tv::cardsim
