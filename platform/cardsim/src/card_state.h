// The card model's state, shared by the files of its roles: card.cpp (power, reset,
// the interrupt line, configuration space), card_registers.cpp (register decode),
// card_uart.cpp, card_pulses.cpp (pulse generator and triggers), card_dma.cpp (frame
// transfers), card_timeline.cpp (events) and card_control.cpp (the control channel).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/pixels.h"
#include "cardsim/responder.h"
#include "win32/clock.h"
#include "win32/thread_safety.h"

namespace tv::cardsim {

constexpr uint32_t kDefaultDivisor = 814;

struct PtrQueue {
  uint64_t state = kPtrqStateEmpty;
  uint64_t generation = 0;
  bool overrunSeen = false;
  // Completed and not loaded again since: the driver's reload is due. When it
  // completed, on the clock.
  bool reloadDue = false;
  int64_t doneAt = 0;
  std::shared_ptr<const std::vector<uint64_t>> pages;
};

struct PulseGen {
  bool running = false;
  int64_t start = 0;
};

struct Uart {
  uint32_t divisor = kDefaultDivisor;
  std::deque<uint8_t> rx;
  bool txBusy = false;
  uint8_t txByte = 0;
  int64_t txDoneAt = 0;
  std::deque<std::pair<int64_t, uint8_t>> fromCamera;  // arrival time, byte
  int64_t rxFullSince = -1;  // when rx last became full; -1 while it has room
  int64_t cameraTxFree = 0;
};

// What the next event of the card's timeline is.
enum class EventKind {
  kUartTxDone,        // the transmitter finished a byte
  kUartRxArrival,     // a byte from the camera arrived
  kFreeFrame,         // a free-running camera starts a frame
  kTriggerEdge,       // a rising edge on the camera's trigger line
  kTriggeredFrameEnd  // a triggered camera finished reading out
};

struct Card::State {
  CardSettings settings;
  Clock& clock() const { return CurrentClock(); }

  // Everything below is guarded by mu, except where noted.
  mutable tv::Mutex mu;
  std::condition_variable wakeFrames;  // frame threads: an event came sooner, or stop
  std::condition_variable irqCv;       // interrupt thread and stepped waiters
  simbus::HostPort* host TV_GUARDED_BY(mu) = nullptr;
  bool powered TV_GUARDED_BY(mu) = true;
  uint8_t config[256] TV_GUARDED_BY(mu) = {};
  struct Channel {
    CameraSettings cam;
    // Replaced under the port's stepMu and mu together, so either one keeps it for a
    // reader: the port's frame thread formats rows from it holding stepMu only.
    std::unique_ptr<RawLayout> layout;
    uint16_t camFrame = 0;
    SerialResponder responder;
    bool connected = false;  // effective: plugged and powered
    uint64_t testPattern = 0, cameraParams = 0, lineScan = 0, ptrqAddress = 0, ptrqSize = 0;
    uint64_t ccControl = 0, ccGran = 0, ccMasterWidth = 0, ccMasterPeriod = 0, ccNumPulses = 0,
             ccSlaveDelay = 0, ccSlaveWidth = 0, poclControl = 0;
    bool fuseTripped = false;
    bool ce = false;
    int64_t ceSince = 0;
    PtrQueue q[2];
    int turn = 0;
    uint64_t status = 0;  // latched sources
    uint64_t mask = 0;
    uint32_t numPixels = 0, numLines = 0;
    uint64_t drops = 0, overruns = 0, pages = 0, frames = 0, aborts = 0;
    uint32_t ts[2] = {0, 0};
    uint64_t fifoLevel[2] = {0, 0}, fifoMax[2] = {0, 0};
    double backlog = 0;
    int64_t lastFrameEnd = 0;
    bool haveLastFrame = false;
    int64_t lastTrigger = 0;
    // Per-second statistics: camera frames, pages, DMA frames, aborts.
    int64_t second = 0;
    uint64_t cur[4] = {}, last[4] = {};
    int64_t nextFrameAt = 0;
    int64_t triggerScan = 0;  // edges after this time are still to come
    int64_t triggeredFrameEnd = -1;
    bool writing = false;
    std::atomic<bool> abort{false};  // set without mu by nobody else; read by the writer
    ChannelCounters counters;
    Uart uart;
    PulseGen pg;
  } ch[kChannels] TV_GUARDED_BY(mu);
  bool inService TV_GUARDED_BY(mu) = false;
  bool delivering TV_GUARDED_BY(mu) = false;
  bool irqStop TV_GUARDED_BY(mu) = false;
  int irqWaiters TV_GUARDED_BY(mu) = 0;  // callers in WaitInterrupts
  uint64_t interrupts TV_GUARDED_BY(mu) = 0;
  std::thread irqThread;
  std::thread frameThread[kChannels];  // one per port: a port's frames never wait for the other's
  bool frameStop TV_GUARDED_BY(mu) = false;
  // The time each port's frame thread sleeps until (INT64_MAX: until woken), or
  // kAwake while it runs.
  static constexpr int64_t kAwake = INT64_MIN;
  int64_t frameSleep[kChannels] TV_GUARDED_BY(mu) = {kAwake, kAwake};
  // A port's frame thread holds a frame back for the driver's reload (ReloadHold).
  bool holding[kChannels] TV_GUARDED_BY(mu) = {false, false};

  // Per port: one frame transfer (and event pass) at a time; taken before mu, never
  // while mu is held, only through StepLock, and port 0's before port 1's. The
  // buffers belong to the port's transfers: used under its stepMu only.
  struct Transfer {
    tv::Mutex stepMu;
    std::atomic<std::thread::id> stepOwner{};  // the thread holding stepMu, for checks
    RowMaker rows TV_GUARDED_BY(stepMu);
    std::vector<uint8_t> rowBytes TV_GUARDED_BY(stepMu);  // a row cut by the end of a DMA write
  } transfer[kChannels];
  bool HoldsStep(int port) const {
    return transfer[port].stepOwner.load() == std::this_thread::get_id();
  }

  // Holds the stepMu of one port, or of both (port < 0), and records the holder, so
  // that what it guards can check it.
  class StepLock {
   public:
    StepLock(State& s, int port) : s_(s) {
      for (int c = 0; c < kChannels; ++c)
        if (port < 0 || c == port) {
          s.transfer[c].stepMu.lock();
          s.transfer[c].stepOwner = std::this_thread::get_id();
          held_[c] = true;
        }
    }
    ~StepLock() {
      for (int c = kChannels - 1; c >= 0; --c)
        if (held_[c]) {
          s_.transfer[c].stepOwner = std::thread::id();
          s_.transfer[c].stepMu.unlock();
        }
    }
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;

   private:
    State& s_;
    bool held_[kChannels] = {};
  };

  // Everything below runs with mu held.

  // ---- power, reset, the connection and the interrupt line (card.cpp) ----
  void ResetChannel(int c, int64_t now) TV_REQUIRES(mu);
  void ResetCard(int64_t now) TV_REQUIRES(mu);
  bool EffectiveConnected(int c) const TV_REQUIRES(mu);
  bool PoclOn(int c) const TV_REQUIRES(mu);
  // Re-evaluates the connection after anything that can change it.
  void UpdateConnection(int c) TV_REQUIRES(mu);
  // A new camera on a port; the port's stepMu held too.
  void ApplyCamera(int port, const CameraSettings& camera) TV_REQUIRES(mu);
  bool LineAsserted() const TV_REQUIRES(mu);
  uint64_t LiveStatus(int c) const TV_REQUIRES(mu);
  // After anything that may move the line, either way: the interrupt thread waits
  // for it to rise, and stepped callers (WaitInterrupts) for it to be served or to
  // drop, which a mask write or a UART access can do without any interrupt. The
  // interrupt thread is woken only when there is an interrupt to signal: the ISR
  // and DPC touch registers many times an interrupt, and each needless wake-up is a
  // switch to the highest level on another processor.
  void KickIrq() TV_REQUIRES(mu) {
    if (irqWaiters > 0 || (!inService && !delivering && LineAsserted())) irqCv.notify_all();
  }

  // ---- registers (card_registers.cpp) ----
  uint64_t Read(int c, uint32_t off) TV_REQUIRES(mu);
  void Write(int c, uint32_t off, uint64_t v) TV_REQUIRES(mu);
  uint64_t PoclStatus(int c) const TV_REQUIRES(mu);

  // ---- UART and the camera's serial responder (card_uart.cpp) ----
  void CameraSend(int c, int64_t at, const std::string& text) TV_REQUIRES(mu);
  // A byte has reached the camera at `at`.
  void CameraReceive(int c, int64_t at, uint8_t byte) TV_REQUIRES(mu);
  void UartWrite(int c, uint8_t byte, int64_t now) TV_REQUIRES(mu);

  // ---- pulse generator and triggers (card_pulses.cpp) ----
  struct PgTiming {
    bool running;
    int64_t start, cycle, period, masterWidth, slaveDelay, slaveWidth;
    uint64_t pulses;  // 0: unlimited
  };
  PgTiming Pg(int c) const TV_REQUIRES(mu);
  static bool PulseHigh(const PgTiming& t, int64_t offset, int64_t width, int64_t at);
  // First rising edge of a pulse train after `after` (exclusive); -1 when none.
  static int64_t NextRise(const PgTiming& t, int64_t offset, int64_t width, bool inverted,
                          int64_t after);
  bool CcLevelAt(int c, int line, int64_t at) const TV_REQUIRES(mu);
  int64_t NextTriggerEdge(int c, int64_t after) const TV_REQUIRES(mu);
  void RestartPgIfRunning(int c, int64_t now) TV_REQUIRES(mu);
  void RescanTriggers(int64_t now) TV_REQUIRES(mu);

  // ---- frame timing and transfers (card_dma.cpp) ----
  int64_t LineTimeNs(int c) const TV_REQUIRES(mu);
  int64_t ReadoutNs(int c) const TV_REQUIRES(mu) { return LineTimeNs(c) * ch[c].layout->Rows(); }
  int64_t FramePeriodNs(int c) const TV_REQUIRES(mu);
  uint32_t CamMode(int c) const TV_REQUIRES(mu);
  uint32_t FrameRows(int c) const TV_REQUIRES(mu);
  uint64_t FrameBytes(int c) const TV_REQUIRES(mu);
  // Bytes per second the channel asks of the link while it captures.
  double Demand(int c) const TV_REQUIRES(mu);
  bool SignalsMatch(int c) const TV_REQUIRES(mu);
  void TickStats(Channel& k, int64_t now) TV_REQUIRES(mu);
  // Frames a free-running camera sent while its port did not capture leave nothing
  // but counts, the per-second statistics, the frame-size registers and the
  // camera's frame number: they are accounted when anything looks at the port or
  // changes it, not by waking for each one, so an idle card sleeps.
  void CatchUpIdleFrames(int c, int64_t now) TV_REQUIRES(mu);
  // Applies a load of queue n; `now` for nothing but symmetry with the other writes.
  void LoadQueue(int c, int n) TV_REQUIRES(mu);

  // ---- events (card_timeline.cpp) ----
  // Earliest event at or before `limit` that is still to be processed, of port `only`
  // (or of either, when negative); false if none.
  bool NextEvent(int64_t limit, bool freeFrames, int only, int64_t* at, int* chan,
                 EventKind* kind) const TV_REQUIRES(mu);
  // Next time port's frame thread must wake for, or INT64_MAX.
  int64_t NextWake(int port) const TV_REQUIRES(mu);
  // Until when the port's next free-running frame waits for the driver to reload
  // the queue whose turn it is, or INT64_MIN when it need not wait (see card.h).
  int64_t ReloadHold(int port) const TV_REQUIRES(mu);
  // After a reset: a held frame may go on.
  void WakeHeldFrames() TV_REQUIRES(mu) {
    if (holding[0] || holding[1]) wakeFrames.notify_all();
  }
  // After anything that may bring a port's next event forward: its frame thread
  // sleeps until the event it knew of, or for good. Wakes a held frame too.
  void WakeFramesIfSooner() TV_REQUIRES(mu);
};

}  // namespace tv::cardsim
