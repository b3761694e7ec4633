#include <algorithm>

#include "card_state.h"

namespace tv::cardsim {
namespace {

constexpr size_t kRxFifoDepth = 64;

// A real card's driver empties the receive FIFO within microseconds of its interrupt.
// Here the interrupt thread, and the timeline that puts the camera's bytes in, are
// ordinary threads of the host: a loaded machine keeps them from running for far
// longer than 64 bytes last, and the timeline then puts in at once all that arrived
// meanwhile. A byte that finds the FIFO full while the driver takes the port's receive
// interrupts waits this long for it before it is lost: a slow machine costs no camera
// bytes, and a driver that does not take them still loses them.
constexpr int64_t kRxServeAllowanceNs = 1000000000;

}  // namespace

// (or of either, when negative); false if none.
bool Card::State::NextEvent(int64_t limit, bool freeFrames, int only, int64_t* at, int* chan,
                            EventKind* kind) const {
  if (host == nullptr || !powered) return false;  // nothing moves on a card that is off
  bool found = false;
  auto consider = [&](int64_t t, int c, EventKind what) {
    if (t < 0 || t > limit) return;
    if (!found || t < *at) {
      found = true;
      *at = t;
      *chan = c;
      *kind = what;
    }
  };
  for (int c = 0; c < kChannels; ++c) {
    if (only >= 0 && c != only) continue;
    const Channel& k = ch[c];
    if (k.uart.txBusy) consider(k.uart.txDoneAt, c, EventKind::kUartTxDone);
    if (!k.uart.fromCamera.empty()) {
      int64_t t = k.uart.fromCamera.front().first;
      if (k.uart.rx.size() >= kRxFifoDepth && (k.mask & UART_RX) && k.uart.rxFullSince >= 0)
        t = std::max(t, k.uart.rxFullSince + kRxServeAllowanceNs);
      consider(t, c, EventKind::kUartRxArrival);
    }
    if (!k.connected) continue;
    if (k.cam.trigger == 0) {
      // Frames of a port that does not capture are counted by CatchUpIdleFrames.
      if (freeFrames && k.ce) consider(k.nextFrameAt, c, EventKind::kFreeFrame);
    } else if (k.triggeredFrameEnd >= 0) {
      consider(k.triggeredFrameEnd, c, EventKind::kTriggeredFrameEnd);
    } else {
      consider(NextTriggerEdge(c, k.triggerScan), c, EventKind::kTriggerEdge);
    }
  }
  return found;
}

int64_t Card::State::NextWake(int port) const {
  int64_t at = 0;
  int c = 0;
  EventKind kind = EventKind::kFreeFrame;
  if (NextEvent(INT64_MAX, true, port, &at, &c, &kind)) return at;
  return INT64_MAX;
}

int64_t Card::State::ReloadHold(int port) const {
  const Channel& k = ch[port];
  if (host == nullptr || !powered || !k.connected || !k.ce || k.cam.trigger != 0) return INT64_MIN;
  const PtrQueue& q = k.q[k.turn];
  if (q.state == kPtrqStateLoaded || !q.reloadDue) return INT64_MIN;
  // A real card gives the driver more than a frame period between a queue's end and
  // its next frame; here the frame, or the one before, may have been made late.
  return std::max(k.nextFrameAt, q.doneAt) + FramePeriodNs(port);
}

void Card::State::WakeFramesIfSooner() {
  // A held frame looks again at whatever changed: a load, capture, the camera.
  if (holding[0] || holding[1]) {
    wakeFrames.notify_all();
    return;
  }
  for (int c = 0; c < kChannels; ++c)
    if (frameSleep[c] != kAwake && NextWake(c) < frameSleep[c]) {
      wakeFrames.notify_all();
      return;
    }
}

// Processes every event of port `only` (of both, in time order, when negative) due
// up to `until`. Takes the ports' stepMu.
void Card::Advance(int64_t until, bool freeFrames, int only) {
  State& s = *s_;
  State::StepLock step(s, only);
  for (;;) {
    int64_t at = 0;
    int c = 0;
    EventKind kind = EventKind::kFreeFrame;
    {
      tv::MutexLock lock(s.mu);
      // A camera's answer or a trigger change of the last event may be due sooner
      // than a sleeping frame thread knows (a poll from another thread runs this).
      s.WakeFramesIfSooner();
      if (s.host == nullptr || !s.powered) return;
      if (!s.NextEvent(until, freeFrames, only, &at, &c, &kind)) return;
      State::Channel& k = s.ch[c];
      switch (kind) {
        case EventKind::kUartTxDone:
          k.uart.txBusy = false;
          ++k.counters.uartTx;
          s.CameraReceive(c, at, k.uart.txByte);
          s.KickIrq();
          continue;
        case EventKind::kUartRxArrival: {
          const uint8_t b = k.uart.fromCamera.front().second;
          k.uart.fromCamera.pop_front();
          if (k.uart.rx.size() >= kRxFifoDepth) {
            ++k.counters.uartRxLost;
          } else {
            k.uart.rx.push_back(b);
            ++k.counters.uartRx;
            if (k.uart.rx.size() == kRxFifoDepth) k.uart.rxFullSince = s.clock().Now();
          }
          s.KickIrq();
          continue;
        }
        case EventKind::kFreeFrame: {
          // Held for the driver's reload: the port's frame thread waits for it.
          if (only >= 0 && s.ReloadHold(c) > s.clock().Now()) return;
          const int64_t period = s.FramePeriodNs(c);
          // A clock that jumped far ahead (a manual clock) does not replay every frame.
          if (until - at > 1000000000) at = until - (until - at) % period;
          k.nextFrameAt = at + period;
          break;
        }
        case EventKind::kTriggerEdge:
          k.triggerScan = at;
          ++k.counters.triggers;
          k.triggeredFrameEnd = at + s.ReadoutNs(c);
          k.lastTrigger = at;
          continue;
        case EventKind::kTriggeredFrameEnd: {
          k.triggeredFrameEnd = -1;
          // Edges while reading out are missed.
          const int64_t busyUntil = at + s.LineTimeNs(c) * k.cam.vblank;
          while (true) {
            const int64_t e = s.NextTriggerEdge(c, k.triggerScan);
            if (e < 0 || e >= busyUntil || e > until) break;
            if (e > k.lastTrigger) ++k.counters.triggersMissed;
            k.triggerScan = e;
          }
          if (k.triggerScan < at) k.triggerScan = at;
          break;
        }
      }
    }
    Produce(c, at, kind == EventKind::kTriggeredFrameEnd ? false : !freeFrames);
  }
}

void Card::Poll() {
  Advance(CurrentClock().Now(), !s_->settings.stepped, -1);
  WaitInterrupts();
}

}  // namespace tv::cardsim
