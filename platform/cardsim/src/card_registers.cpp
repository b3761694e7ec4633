/*
 * Decodes one port's register accesses, with mu held, into views of its Channel and changes to it.
 * Both directions first run CatchUpIdleFrames, so counts are current when read, and frames already
 * past are accounted before a write changes the settings. Many registers just store or return a
 * field; others start pulse trains, load queues, abort a transfer or acknowledge interrupts.
 * Writes end by notifying the interrupt and frame threads where needed; among reads, only that of
 * UART data does so.
 */
#include <algorithm>

#include "card_state.h"

namespace tv::cardsim {

uint64_t Card::State::Read(int c, uint32_t off) {
  Channel& k = ch[c];
  const int64_t now = clock().Now();
  CatchUpIdleFrames(c, now);
  switch (off) {
    case REG_TEST_PATTERN:
      return k.testPattern;
    case REG_FPGA_REVISION:
      return settings.fpgaRevision | (uint64_t{settings.imageId & 0xF} << 60);
    case REG_CONTROL:
      return k.ce ? CONTROL_CAPTURE_ENABLE : 0;
    case REG_CAMERA_PARAMS:
      return k.cameraParams;
    case REG_LINE_SCAN:
      return k.lineScan;
    case REG_STAT_CL_CLOCK_RATE:
      return k.connected ? (k.cam.pixelClockMHz & 0xFF) : 0;
    case REG_UART_BAUD:
      return k.uart.divisor;
    case REG_UART_DATA: {
      // Reading consumes the byte. An empty FIFO gives 0, which the value alone does not tell from
      // a received 0.
      if (k.uart.rx.empty()) return 0;
      const uint8_t b = k.uart.rx.front();
      k.uart.rx.pop_front();
      if (k.uart.rxFullSince >= 0) {
        // A byte held for room goes in now.
        k.uart.rxFullSince = -1;
        WakeFramesIfSooner();
      }
      KickIrq();
      return b;
    }
    case REG_PTRQ_CONTROL:
      return 0;
    case REG_PTRQ_ADDRESS:
      return k.ptrqAddress;
    case REG_PTRQ_SIZE:
      return k.ptrqSize;
    case REG_PTRQ_STATUS: {
      // Queue 1's bits sit 8 above queue 0's: state at 0 and 8, overrun at 16 and 24, the transfer
      // value at 32 and 40. The port has a single writing flag, so the active state decides which
      // queue shows it.
      uint64_t v = k.q[0].state | (k.q[1].state << 8);
      if (k.q[0].overrunSeen) v |= 1ull << 16;
      if (k.q[1].overrunSeen) v |= 1ull << 24;
      if (k.writing && k.q[0].state == kPtrqStateActive) v |= 8ull << 32;
      if (k.writing && k.q[1].state == kPtrqStateActive) v |= 8ull << 40;
      return v;
    }
    case REG_CC_CONTROL:
      return k.ccControl;
    case REG_CC_GRANULARITY:
      return k.ccGran;
    case REG_CC_MASTER_WIDTH:
      return k.ccMasterWidth;
    case REG_CC_MASTER_PERIOD:
      return k.ccMasterPeriod;
    case REG_CC_NUM_PULSES:
      return k.ccNumPulses;
    case REG_CC_SLAVE_DELAY:
      return k.ccSlaveDelay;
    case REG_CC_SLAVE_WIDTH:
      return k.ccSlaveWidth;
    case REG_STAT_BUFFER_STATUS:
      return (k.fifoLevel[0] & 0xFFFF) | ((k.fifoLevel[1] & 0xFFFF) << 16) |
             ((k.fifoMax[0] & 0xFFFF) << 32) | ((k.fifoMax[1] & 0xFFFF) << 48);
    case REG_STAT_NUM_PIXELS:
      return k.numPixels & 0xFFFF;
    case REG_STAT_NUM_LINES:
      return k.numLines & 0xFFFF;
    case REG_STAT_NUM_DROP:
      return k.drops & 0xFFFF;
    case REG_STAT_NUM_OVERRUN:
      return k.overruns & 0xFFFF;
    case REG_STAT_DMA_PERF:
      // These counts keep their low 16 bits and wrap: 65536 pages read as 0.
      return (k.writing ? (1ull | DMA_PERF_BUSY) : 0) |
             ((k.pages & 0xFFFF) << DMA_PERF_PAGES_SHIFT) |
             ((k.frames & 0xFFFF) << DMA_PERF_FRAMES_SHIFT) |
             ((k.aborts & 0xFFFF) << DMA_PERF_ABORTS_SHIFT);
    case REG_STAT_DMA_PERF_TIMED:
      TickStats(k, now);
      // Capped instead of wrapped: 70000 reads as 65535, where masking would give 4464.
      return (std::min<uint64_t>(k.last[0], 0xFFFF)) |
             (std::min<uint64_t>(k.last[1], 0xFFFF) << 16) |
             (std::min<uint64_t>(k.last[2], 0xFFFF) << 32) |
             (std::min<uint64_t>(k.last[3], 0xFFFF) << 48);
    case REG_STAT_DMA_TIMESTAMP:
      return uint64_t{k.ts[0]} | (uint64_t{k.ts[1]} << 32);
    case REG_IRQ_MASK:
      return k.mask;
    case REG_IRQ_STATUS:
      return LiveStatus(c);
    case REG_POCL_CONTROL:
      return settings.deviceId == kDeviceIdPoCL ? k.poclControl : 0;
    case REG_POCL_STATUS:
      return PoclStatus(c);
    default:
      return 0;
  }
}

void Card::State::Write(int c, uint32_t off, uint64_t v) {
  Channel& k = ch[c];
  const int64_t now = clock().Now();
  CatchUpIdleFrames(c, now);
  switch (off) {
    case REG_TEST_PATTERN:
      k.testPattern = v;
      break;
    case REG_CONTROL: {
      const bool on = (v & CONTROL_CAPTURE_ENABLE) != 0;
      // Only a change from off to on sets ceSince; enabling again keeps the old time. Both tests
      // need the previous k.ce, so it is assigned last.
      if (on && !k.ce) k.ceSince = now;
      if (!on && k.ce) {
        // A running transfer is only asked to stop here; the writer reads the flag. The next
        // capture begins with queue 0, and with reloadDue cleared ReloadHold does not hold its
        // frames for a reload that was due before the stop.
        if (k.writing) k.abort = true;
        k.turn = 0;
        for (auto& q : k.q) q.reloadDue = false;
      }
      k.ce = on;
      break;
    }
    case REG_CAMERA_PARAMS:
      k.cameraParams = v;
      break;
    case REG_LINE_SCAN:
      k.lineScan = v;
      break;
    case REG_UART_BAUD:
      k.uart.divisor = static_cast<uint32_t>(v & 0xFFF);
      break;
    case REG_UART_DATA:
      UartWrite(c, static_cast<uint8_t>(v), now);
      break;
    case REG_PTRQ_CONTROL:
      for (int n = 0; n < 2; ++n) {
        if (v & (PTRQ1_RESET << n)) {
          k.q[n].state = kPtrqStateEmpty;
          // Drops only the queue's own reference; a page list shared elsewhere stays alive until
          // its last holder lets go.
          k.q[n].pages.reset();
          ++k.q[n].generation;
        }
      }
      // Loads follow both resets, so when one write carries reset and load for a queue, the reset
      // cannot undo the load.
      for (int n = 0; n < 2; ++n)
        if (v & (PTRQ1_LOAD << n)) LoadQueue(c, n);
      break;
    case REG_PTRQ_ADDRESS:
      k.ptrqAddress = v;
      break;
    case REG_PTRQ_SIZE:
      k.ptrqSize = v;
      break;
    case REG_CC_CONTROL: {
      // The old enable and mode bits are compared before the register is overwritten.
      const bool was = (k.ccControl & CC_PG_ENABLE) != 0;
      const bool on = (v & CC_PG_ENABLE) != 0;
      const bool modeChanged = ((k.ccControl ^ v) & CC_PG_MODE) != 0;
      k.ccControl = v;
      if (on && !was) {
        k.pg.running = true;
        k.pg.start = now;
      } else if (!on) {
        k.pg.running = false;
      } else if (modeChanged) {
        // A mode change restarts a running train, so its pulses count from now. A write that
        // changes only a selector keeps the train's phase.
        k.pg.start = now;
      }
      RescanTriggers(now);
      break;
    }
    case REG_CC_GRANULARITY:
      // The value is stored before the restart, here and in the cases below: the train begins
      // afresh at now instead of applying the new timing from its old start.
      k.ccGran = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_CC_MASTER_WIDTH:
      k.ccMasterWidth = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_CC_MASTER_PERIOD:
      k.ccMasterPeriod = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_CC_NUM_PULSES:
      k.ccNumPulses = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_CC_SLAVE_DELAY:
      k.ccSlaveDelay = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_CC_SLAVE_WIDTH:
      k.ccSlaveWidth = v;
      RestartPgIfRunning(c, now);
      break;
    case REG_IRQ_MASK:
      // Clearing UART_RX can bring an event forward: NextEvent delays a byte for a full FIFO only
      // while that bit is set.
      k.mask = v;
      break;
    case REG_IRQ_STATUS:
      // Writing a 1 clears a latched source; bits outside IRQ_LATCHED have no effect on status.
      k.status &= ~(v & IRQ_LATCHED);
      // inService is one flag for the whole card, and only a write through port 0 ends it.
      if (c == 0 && (v & IRQ_END_OF_INTERRUPT)) inService = false;
      break;
    case REG_POCL_CONTROL:
      if (settings.deviceId != kDeviceIdPoCL) break;
      // Writing bit 0 as 0 rearms a tripped fuse. The connection depends on power, so it is
      // re-evaluated after both fields are set.
      if (!(v & 1)) k.fuseTripped = false;
      k.poclControl = v;
      UpdateConnection(c);
      break;
    default:
      break;
  }
  // Any write may move the interrupt line or bring a trigger edge or a byte forward, so both
  // checks run for every register.
  KickIrq();
  WakeFramesIfSooner();
}

uint64_t Card::State::PoclStatus(int c) const {
  const Channel& k = ch[c];
  if (settings.deviceId != kDeviceIdPoCL) return 0;
  uint64_t v = 0;
  // A tripped fuse hides all other bits, even while power is switched on.
  if (k.fuseTripped) return POCL_FUSE_TRIP;
  if (k.poclControl & 1) {
    v |= 3 | POCL_VSENSE;
    if (k.cam.connected) v |= POCL_STD_VSENSE;
  } else if (k.cam.connected && k.cam.pocl) {
    v |= 1;  // a PoCL camera is sensed on the cable
  }
  return v;
}

}  // namespace tv::cardsim
