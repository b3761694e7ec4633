#include "cardsim/card.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cardsim/pixels.h"
#include "responder.h"
#include "win32/clock.h"

namespace tv::cardsim {
namespace {

constexpr size_t kRxFifoDepth = 64;
constexpr uint32_t kDefaultDivisor = 814;
constexpr size_t kStagingBytes = 256 * 1024;

int64_t ByteTimeNs(uint32_t divisor) {
  return int64_t{divisor} * kUartBitNs * 10;
}

// Writes a frame's bytes into the pages of a pointer queue: staged, then one DMA
// write per run of contiguous pages. Thread-bound.
class PageWriter {
 public:
  PageWriter(simbus::DmaPort* dma, const std::vector<uint64_t>& pages,
             std::vector<uint8_t>& staging)
      : dma_(dma), pages_(pages), staging_(staging), limit_(uint64_t{pages.size()} * kPageSize) {}

  // False when the IOMMU refused a write.
  bool Write(const uint8_t* data, uint64_t length) {
    while (length > 0) {
      if (fill_ == staging_.size() && !Flush()) return false;
      const uint64_t n = std::min<uint64_t>(length, staging_.size() - fill_);
      std::memcpy(staging_.data() + fill_, data, n);
      fill_ += n;
      data += n;
      length -= n;
    }
    return true;
  }

  bool Flush() {
    uint64_t done = 0;
    while (done < fill_ && offset_ < limit_) {
      const uint64_t page = offset_ / kPageSize;
      const uint64_t inPage = offset_ % kPageSize;
      uint64_t run = kPageSize - inPage;
      for (uint64_t p = page; p + 1 < pages_.size() && pages_[p + 1] == pages_[p] + kPageSize;
           ++p) {
        if (run >= fill_ - done) break;
        run += kPageSize;
      }
      const uint64_t n = std::min<uint64_t>(run, fill_ - done);
      if (!dma_->DmaWrite(pages_[page] + inPage, staging_.data() + done, n)) return false;
      done += n;
      offset_ += n;
    }
    written_ = offset_;
    fill_ = 0;  // bytes beyond the last page are discarded
    return true;
  }

  uint64_t Written() const { return written_; }

 private:
  simbus::DmaPort* dma_;
  const std::vector<uint64_t>& pages_;
  std::vector<uint8_t>& staging_;
  uint64_t limit_;
  uint64_t fill_ = 0;
  uint64_t offset_ = 0;
  uint64_t written_ = 0;
};

struct PtrQueue {
  uint64_t state = kPtrqStateEmpty;
  uint64_t generation = 0;
  bool overrunSeen = false;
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

}  // namespace

struct Card::State {
  CardSettings settings;
  Clock& clock() const { return CurrentClock(); }

  // Everything below is guarded by mu, except where noted.
  mutable std::mutex mu;
  std::condition_variable wakeFrames;  // frame threads: timing changed
  std::condition_variable irqCv;       // interrupt thread and stepped waiters
  simbus::HostPort* host = nullptr;
  bool powered = true;
  uint8_t config[256] = {};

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
  } ch[kChannels];

  bool inService = false;
  bool delivering = false;
  bool irqStop = false;
  uint64_t interrupts = 0;
  std::thread irqThread;
  std::thread frameThread[kChannels];  // one per port: a port's frames never wait for the other's
  bool frameStop = false;

  // Per port: one frame transfer (and event pass) at a time; taken before mu, never
  // while mu is held, only through StepLock, and port 0's before port 1's. The
  // buffers belong to the port's transfers: used under its stepMu only.
  struct Transfer {
    std::mutex stepMu;
    std::atomic<std::thread::id> stepOwner{};  // the thread holding stepMu, for checks
    std::vector<uint8_t> staging;
    std::vector<uint16_t> rowSamples;
    std::vector<uint8_t> rowBytes;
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

  // ---- helpers, mu held ----

  void ResetChannel(int c, int64_t now) {
    Channel& k = ch[c];
    k.abort = true;
    k.testPattern = k.cameraParams = k.lineScan = k.ptrqAddress = k.ptrqSize = 0;
    k.ccControl = k.ccGran = k.ccMasterWidth = k.ccMasterPeriod = k.ccNumPulses = 0;
    k.ccSlaveDelay = k.ccSlaveWidth = k.poclControl = 0;
    k.fuseTripped = false;
    k.ce = false;
    for (auto& q : k.q) {
      q.state = kPtrqStateEmpty;
      q.pages.reset();
      q.overrunSeen = false;
      ++q.generation;
    }
    k.turn = 0;
    k.status = 0;
    k.mask = 0;
    k.numPixels = k.numLines = 0;
    k.drops = k.overruns = k.pages = k.frames = k.aborts = 0;
    k.ts[0] = k.ts[1] = 0;
    k.fifoLevel[0] = k.fifoLevel[1] = k.fifoMax[0] = k.fifoMax[1] = 0;
    k.backlog = 0;
    k.haveLastFrame = false;
    k.second = now / 1000000000;
    std::fill(std::begin(k.cur), std::end(k.cur), 0);
    std::fill(std::begin(k.last), std::end(k.last), 0);
    k.nextFrameAt = now + FramePeriodNs(c);
    k.triggerScan = now;
    k.triggeredFrameEnd = -1;
    k.uart = Uart{};
    k.responder.ClearLine();
    k.pg = PulseGen{};
    k.connected = EffectiveConnected(c);
  }

  void ResetCard(int64_t now) {
    for (int c = 0; c < kChannels; ++c) ResetChannel(c, now);
    inService = false;
  }

  bool EffectiveConnected(int c) const {
    const Channel& k = ch[c];
    if (!k.cam.connected || !powered) return false;
    if (!k.cam.pocl) return true;
    return PoclOn(c);
  }

  bool PoclOn(int c) const {
    return settings.deviceId == kDeviceIdPoCL && (ch[c].poclControl & 1) && !ch[c].fuseTripped;
  }

  // Re-evaluates the connection after anything that can change it.
  void UpdateConnection(int c) {
    Channel& k = ch[c];
    if (k.cam.pocl && k.cam.poclFault && (k.poclControl & 1) && k.cam.connected)
      k.fuseTripped = true;
    const bool now = EffectiveConnected(c);
    if (now == k.connected) return;
    k.connected = now;
    if (powered) k.status |= CL_CHANGE;
    if (!now) {
      k.uart.fromCamera.clear();
      k.responder.ClearLine();
    }
  }

  int64_t LineTimeNs(int c) const {
    const Channel& k = ch[c];
    const int64_t clocks = k.layout->Clocks() + k.cam.hblank;
    return clocks * 1000 / k.cam.pixelClockMHz;
  }

  int64_t ReadoutNs(int c) const { return LineTimeNs(c) * ch[c].layout->Rows(); }

  int64_t FramePeriodNs(int c) const {
    const Channel& k = ch[c];
    const int64_t nominal = static_cast<int64_t>(1e9 / k.cam.fps);
    const int64_t minimum = LineTimeNs(c) * (k.layout->Rows() + k.cam.vblank);
    return std::max<int64_t>({nominal, minimum, 1});
  }

  uint32_t CamMode(int c) const {
    return static_cast<uint32_t>((ch[c].cameraParams & CAMERA_MODE_MASK) >> CAMERA_MODE_SHIFT);
  }

  uint32_t FrameRows(int c) const {
    const Channel& k = ch[c];
    if (k.cameraParams & CAMERA_LINE_SCAN) {
      const uint32_t n = static_cast<uint32_t>(k.lineScan & 0xFFFF);
      if (n != 0) return n;
    }
    return k.layout->Rows();
  }

  uint64_t FrameBytes(int c) const {
    const Channel& k = ch[c];
    RowFormat f(CamMode(c), (k.cameraParams & CAMERA_PACKED) != 0, false,
                k.layout->SamplesPerClock(), k.layout->SamplesPerPosition());
    return f.RowBytes(uint64_t{k.layout->Positions()} * k.layout->SamplesPerPosition()) *
           FrameRows(c);
  }

  // Bytes per second the channel asks of the link while it captures.
  double Demand(int c) const {
    const Channel& k = ch[c];
    if (!k.ce || !k.connected) return 0.0;
    const int64_t period = FramePeriodNs(c);
    return static_cast<double>(FrameBytes(c)) * 1e9 / static_cast<double>(period);
  }

  bool SignalsMatch(int c) const {
    const Channel& k = ch[c];
    const uint64_t p = k.cameraParams;
    const bool cardLineScan = (p & CAMERA_LINE_SCAN) != 0;
    if (k.cam.lineScan && !cardLineScan) return false;  // no FVAL to start a frame
    if (!cardLineScan && ((p & CAMERA_INVERT_FVAL) != 0) != k.cam.fvalLow) return false;
    if (((p & CAMERA_INVERT_LVAL) != 0) != k.cam.lvalLow) return false;
    if (!(p & CAMERA_IGNORE_DVAL)) {
      if (k.cam.dval == 2) return false;
      if (((p & CAMERA_INVERT_DVAL) != 0) != (k.cam.dval == 1)) return false;
    }
    return true;
  }

  void TickStats(Channel& k, int64_t now) {
    const int64_t sec = now / 1000000000;
    if (sec == k.second) return;
    if (sec == k.second + 1) {
      std::copy(std::begin(k.cur), std::end(k.cur), std::begin(k.last));
    } else {
      std::fill(std::begin(k.last), std::end(k.last), 0);
    }
    std::fill(std::begin(k.cur), std::end(k.cur), 0);
    k.second = sec;
  }

  bool LineAsserted() const {
    if (!powered) return false;
    for (int c = 0; c < kChannels; ++c)
      if (LiveStatus(c) & ch[c].mask & IRQ_SOURCES) return true;
    return false;
  }

  uint64_t LiveStatus(int c) const {
    const Channel& k = ch[c];
    uint64_t s = k.status & IRQ_LATCHED;
    if (k.connected) s |= CL_STATUS;
    if (!k.uart.rx.empty()) s |= UART_RX;
    if (!k.uart.txBusy) s |= UART_TX;
    return s;
  }

  // After anything that may move the line, either way: the interrupt thread waits
  // for it to rise, and stepped callers (WaitInterrupts) for it to be served or to
  // drop, which a mask write or a UART access can do without any interrupt.
  void KickIrq() { irqCv.notify_all(); }

  // ---- pulse generator ----

  struct PgTiming {
    bool running;
    int64_t start, cycle, period, masterWidth, slaveDelay, slaveWidth;
    uint64_t pulses;  // 0: unlimited
  };

  PgTiming Pg(int c) const {
    const Channel& k = ch[c];
    PgTiming t{};
    t.running = k.pg.running;
    t.start = k.pg.start;
    t.cycle = std::max<int64_t>(1, static_cast<int64_t>(k.ccGran & 0xFFFF)) * kPgTickNs;
    t.period = static_cast<int64_t>(k.ccMasterPeriod & 0xFFFF) * t.cycle;
    t.masterWidth = static_cast<int64_t>(k.ccMasterWidth & 0xFFFF) * t.cycle;
    t.slaveDelay = static_cast<int64_t>(k.ccSlaveDelay & 0xFFFF) * t.cycle;
    t.slaveWidth = static_cast<int64_t>(k.ccSlaveWidth & 0xFFFF) * t.cycle;
    t.pulses = (k.ccControl & CC_PG_MODE) ? (k.ccNumPulses & 0xFFFF) : 0;
    if (t.pulses == 0 && (k.ccControl & CC_PG_MODE)) t.running = false;  // limited to none
    return t;
  }

  static bool PulseHigh(const PgTiming& t, int64_t offset, int64_t width, int64_t at) {
    if (!t.running || t.period <= 0 || width <= 0) return false;
    const int64_t rel = at - t.start - offset;
    if (rel < 0) return false;
    const int64_t k = rel / t.period;
    if (t.pulses != 0 && static_cast<uint64_t>(k) >= t.pulses) {
      // Past the last pulse: only the tail of an over-wide last pulse can remain.
      const int64_t lastStart = static_cast<int64_t>(t.pulses - 1) * t.period;
      return rel - lastStart < width;
    }
    return (rel - k * t.period) < width || width >= t.period;
  }

  // First rising edge of a pulse train after `after` (exclusive); -1 when none.
  static int64_t NextRise(const PgTiming& t, int64_t offset, int64_t width, bool inverted,
                          int64_t after) {
    if (!t.running || t.period <= 0 || width <= 0) return -1;
    const int64_t base = t.start + offset + (inverted ? width : 0);
    if (width >= t.period) {
      // The pulses merge: one rise when the train starts, or (inverted) when it ends.
      if (!inverted) return base > after ? base : -1;
      if (t.pulses == 0) return -1;
      const int64_t end = t.start + offset + static_cast<int64_t>(t.pulses - 1) * t.period + width;
      return end > after ? end : -1;
    }
    int64_t k = after < base ? 0 : (after - base) / t.period + 1;
    if (t.pulses != 0 && static_cast<uint64_t>(k) >= t.pulses) return -1;
    return base + k * t.period;
  }

  bool CcLevelAt(int c, int line, int64_t at) const {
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
    return high != inverted;
  }

  int64_t NextTriggerEdge(int c, int64_t after) const {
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

  // ---- UART and the camera's serial responder ----

  void CameraSend(int c, int64_t at, const std::string& text) {
    Channel& k = ch[c];
    const int64_t byteTime = ByteTimeNs(k.uart.divisor);
    int64_t t = std::max(at, k.uart.cameraTxFree);
    for (char b : text) {
      t += byteTime;
      k.uart.fromCamera.emplace_back(t, static_cast<uint8_t>(b));
    }
    k.uart.cameraTxFree = t;
  }

  // A byte has reached the camera at `at`.
  void CameraReceive(int c, int64_t at, uint8_t byte) {
    Channel& k = ch[c];
    if (!k.connected) return;
    bool triggerChanged = false;
    const std::string answer = k.responder.Receive(k.cam, byte, &triggerChanged);
    if (triggerChanged) {
      k.triggerScan = clock().Now();
      k.triggeredFrameEnd = -1;
    }
    if (!answer.empty()) CameraSend(c, at, answer);
  }

  void UartWrite(int c, uint8_t byte, int64_t now) {
    Uart& u = ch[c].uart;
    if (u.txBusy || u.divisor == 0) {
      ++ch[c].counters.uartTxLost;
      return;
    }
    u.txBusy = true;
    u.txByte = byte;
    u.txDoneAt = now + ByteTimeNs(u.divisor);
    wakeFrames.notify_all();
  }

  // ---- registers ----

  uint64_t Read(int c, uint32_t off) {
    Channel& k = ch[c];
    const int64_t now = clock().Now();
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
        if (k.uart.rx.empty()) return 0;
        const uint8_t b = k.uart.rx.front();
        k.uart.rx.pop_front();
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
        return (k.writing ? (1ull | DMA_PERF_BUSY) : 0) |
               ((k.pages & 0xFFFF) << DMA_PERF_PAGES_SHIFT) |
               ((k.frames & 0xFFFF) << DMA_PERF_FRAMES_SHIFT) |
               ((k.aborts & 0xFFFF) << DMA_PERF_ABORTS_SHIFT);
      case REG_STAT_DMA_PERF_TIMED:
        TickStats(k, now);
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

  uint64_t PoclStatus(int c) const {
    const Channel& k = ch[c];
    if (settings.deviceId != kDeviceIdPoCL) return 0;
    uint64_t v = 0;
    if (k.fuseTripped) return POCL_FUSE_TRIP;
    if (k.poclControl & 1) {
      v |= 3 | POCL_VSENSE;
      if (k.cam.connected) v |= POCL_STD_VSENSE;
    } else if (k.cam.connected && k.cam.pocl) {
      v |= 1;  // a PoCL camera is sensed on the cable
    }
    return v;
  }

  // Applies a load of queue n; `now` for nothing but symmetry with the other writes.
  void LoadQueue(int c, int n) {
    Channel& k = ch[c];
    PtrQueue& q = k.q[n];
    ++q.generation;
    q.pages.reset();
    q.state = kPtrqStateEmpty;
    const uint64_t entries = k.ptrqSize & 0xFFFF;
    auto pages = std::make_shared<std::vector<uint64_t>>(entries);
    bool ok = entries != 0 && host != nullptr;
    if (ok) ok = host->Dma().DmaRead(k.ptrqAddress, pages->data(), entries * sizeof(uint64_t));
    if (!ok) {
      if (entries != 0) ++k.counters.dmaFaults;
      k.status |= n == 0 ? PTRQ_0_ABORT : PTRQ_1_ABORT;
      return;
    }
    for (uint64_t& p : *pages) p &= ~uint64_t{kPageSize - 1};
    q.pages = std::move(pages);
    q.state = kPtrqStateLoaded;
  }

  void RestartPgIfRunning(int c, int64_t now) {
    if (ch[c].pg.running) ch[c].pg.start = now;
    RescanTriggers(now);
  }

  void RescanTriggers(int64_t now) {
    for (auto& k : ch) {
      if (k.cam.trigger != 0 && k.triggerScan < now - 1) k.triggerScan = now - 1;
    }
    wakeFrames.notify_all();
  }

  void Write(int c, uint32_t off, uint64_t v) {
    Channel& k = ch[c];
    const int64_t now = clock().Now();
    switch (off) {
      case REG_TEST_PATTERN:
        k.testPattern = v;
        break;
      case REG_CONTROL: {
        const bool on = (v & CONTROL_CAPTURE_ENABLE) != 0;
        if (on && !k.ce) k.ceSince = now;
        if (!on && k.ce) {
          if (k.writing) k.abort = true;
          k.turn = 0;
        }
        k.ce = on;
        wakeFrames.notify_all();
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
            k.q[n].pages.reset();
            ++k.q[n].generation;
          }
        }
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
          k.pg.start = now;
        }
        RescanTriggers(now);
        break;
      }
      case REG_CC_GRANULARITY:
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
        k.mask = v;
        break;
      case REG_IRQ_STATUS:
        k.status &= ~(v & IRQ_LATCHED);
        if (c == 0 && (v & IRQ_END_OF_INTERRUPT)) inService = false;
        irqCv.notify_all();
        break;
      case REG_POCL_CONTROL:
        if (settings.deviceId != kDeviceIdPoCL) break;
        if (!(v & 1)) k.fuseTripped = false;
        k.poclControl = v;
        UpdateConnection(c);
        break;
      default:
        break;
    }
    KickIrq();
  }

  // ---- events ----

  // Earliest event at or before `limit` that is still to be processed, of port `only`
  // (or of either, when negative); false if none.
  bool NextEvent(int64_t limit, bool freeFrames, int only, int64_t* at, int* chan,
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
      if (!k.uart.fromCamera.empty())
        consider(k.uart.fromCamera.front().first, c, EventKind::kUartRxArrival);
      if (!k.connected) continue;
      if (k.cam.trigger == 0) {
        if (freeFrames) consider(k.nextFrameAt, c, EventKind::kFreeFrame);
      } else if (k.triggeredFrameEnd >= 0) {
        consider(k.triggeredFrameEnd, c, EventKind::kTriggeredFrameEnd);
      } else {
        consider(NextTriggerEdge(c, k.triggerScan), c, EventKind::kTriggerEdge);
      }
    }
    return found;
  }

  // Next time port's frame thread must wake for, or INT64_MAX.
  int64_t NextWake(int port) const {
    int64_t at = 0;
    int c = 0;
    EventKind kind = EventKind::kFreeFrame;
    if (NextEvent(INT64_MAX, true, port, &at, &c, &kind)) return at;
    return INT64_MAX;
  }
};

namespace {

const char* kHelp =
    "plug <port> | unplug <port> | set <port> key=value... | get <port> | "
    "serial <port> off|echo|commands | counters [<port>] | frame <port> [count] | poll";

std::string FormatCounters(int port, const ChannelCounters& c) {
  std::ostringstream out;
  out << "port=" << port << " camera_frames=" << c.cameraFrames << " dma_frames=" << c.dmaFrames
      << " drops=" << c.drops << " overruns=" << c.overruns << " aborts=" << c.aborts
      << " dma_faults=" << c.dmaFaults << " bytes=" << c.bytesWritten << " uart_tx=" << c.uartTx
      << " uart_rx=" << c.uartRx << " uart_rx_lost=" << c.uartRxLost
      << " uart_tx_lost=" << c.uartTxLost << " triggers=" << c.triggers
      << " triggers_missed=" << c.triggersMissed << " interrupts=" << c.interrupts;
  return out.str();
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

void InitConfig(uint8_t* cfg, uint16_t deviceId) {
  std::memset(cfg, 0, 256);
  auto put16 = [&](int at, uint16_t v) {
    cfg[at] = static_cast<uint8_t>(v);
    cfg[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0x00, kVendorId);
  put16(0x02, deviceId);
  put16(0x06, 0x0010);  // status: capabilities list absent, fast back-to-back off
  cfg[0x08] = 0x01;     // revision
  cfg[0x09] = 0x00;     // programming interface
  cfg[0x0A] = 0x80;     // sub-class: other multimedia
  cfg[0x0B] = 0x04;     // class: multimedia
  cfg[0x0E] = 0x00;     // header type 0
  put16(0x2C, kVendorId);
  put16(0x2E, deviceId);
  cfg[0x3D] = 0x01;  // interrupt pin INTA
  cfg[0x06] = 0x00;
}

}  // namespace

Card::Card(const CardSettings& settings) : s_(std::make_unique<State>()) {
  s_->settings = settings;
  InitConfig(s_->config, settings.deviceId);
  for (auto& t : s_->transfer) t.staging.resize(kStagingBytes);
  const int64_t now = CurrentClock().Now();
  std::lock_guard<std::mutex> lock(s_->mu);
  for (int c = 0; c < kChannels; ++c) {
    std::string error;
    if (!ValidateCamera(s_->settings.port[c], &error)) s_->settings.port[c] = CameraSettings{};
    s_->ch[c].cam = s_->settings.port[c];
    s_->ch[c].layout = std::make_unique<RawLayout>(s_->ch[c].cam);
  }
  s_->ResetCard(now);
}

Card::~Card() {
  Detach();
}

uint16_t Card::VendorId() const {
  return kVendorId;
}
uint16_t Card::DeviceId() const {
  return s_->settings.deviceId;
}

void Card::ReadConfig(uint32_t offset, void* data, uint32_t length) {
  auto* out = static_cast<uint8_t*>(data);
  std::lock_guard<std::mutex> lock(s_->mu);
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    out[i] = at < 256 ? s_->config[at] : 0xFF;
  }
}

void Card::WriteConfig(uint32_t offset, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(s_->mu);
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at >= 256) break;
    uint8_t writable = 0;
    if (at == 0x04) writable = 0x46;  // memory space, bus master, parity
    if (at == 0x05) writable = 0x05;  // SERR, interrupt disable
    if (at >= 0x10 && at < 0x18) writable = (at % 4 == 0) ? 0x00 : (at % 4 == 1 ? 0xF0 : 0xFF);
    if (at == 0x3C) writable = 0xFF;
    s_->config[at] = static_cast<uint8_t>((s_->config[at] & ~writable) | (in[i] & writable));
  }
}

int Card::WindowCount() const {
  return kChannels;
}
uint64_t Card::WindowSize(int window) const {
  return window >= 0 && window < kChannels ? kWindowSize : 0;
}

uint64_t Card::ReadRegister64(int window, uint32_t offset) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->powered) return ~uint64_t{0};
  if (window < 0 || window >= kChannels || offset >= kWindowSize || (offset & 7)) return 0;
  return s_->Read(window, offset);
}

void Card::WriteRegister64(int window, uint32_t offset, uint64_t value) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->powered) return;
  if (window < 0 || window >= kChannels || offset >= kWindowSize || (offset & 7)) return;
  s_->Write(window, offset, value);
}

void Card::Attach(simbus::HostPort* host) {
  Detach();
  State& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.host = host;
    s.powered = true;
    s.ResetCard(CurrentClock().Now());
    s.irqStop = false;
    s.frameStop = false;
  }
  s.irqThread = std::thread([&s] {
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.irqStop) {
      if (s.host != nullptr && !s.inService && s.LineAsserted()) {
        s.inService = true;
        s.delivering = true;
        ++s.interrupts;
        simbus::HostPort* h = s.host;
        lock.unlock();
        h->Interrupt();
        lock.lock();
        s.delivering = false;
        s.irqCv.notify_all();
        continue;
      }
      s.irqCv.wait(lock);
    }
  });
  if (!s.settings.stepped) {
    for (int c = 0; c < kChannels; ++c)
      s.frameThread[c] = std::thread([this, c] {
        State& st = *s_;
        std::unique_lock<std::mutex> lock(st.mu);
        while (!st.frameStop) {
          Clock& clock = CurrentClock();
          const int64_t now = clock.Now();
          const int64_t next = st.NextWake(c);
          if (next > now) {
            clock.WaitUntil(st.wakeFrames, lock, next == INT64_MAX ? now + 50000000 : next);
            continue;
          }
          lock.unlock();
          Advance(now, true, c);
          lock.lock();
        }
      });
  }
}

void Card::Detach() {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.irqStop = true;
    s.frameStop = true;
    for (auto& k : s.ch) k.abort = true;
    s.irqCv.notify_all();
    s.wakeFrames.notify_all();
  }
  for (std::thread* t : {&s.frameThread[0], &s.frameThread[1], &s.irqThread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  State::StepLock step(s, -1);
  std::lock_guard<std::mutex> lock(s.mu);
  s.host = nullptr;
  s.inService = false;
  s.delivering = false;
  s.irqCv.notify_all();
}

void Card::PowerUp() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->powered) return;
  s_->powered = true;
  s_->ResetCard(CurrentClock().Now());
  s_->wakeFrames.notify_all();
}

void Card::PowerDown() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    for (auto& k : s_->ch) k.abort = true;
  }
  State::StepLock step(*s_, -1);
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->powered = false;
  s_->ResetCard(CurrentClock().Now());
  s_->irqCv.notify_all();
}

// One frame of port c's camera ending at `end`. The port's stepMu held, mu not held.
FrameResult Card::Produce(int c, int64_t end, bool stepped) {
  State& s = *s_;
  assert(s.HoldsStep(c));
  using Channel = State::Channel;
  FrameResult r;
  std::shared_ptr<const std::vector<uint64_t>> pages;
  uint64_t generation = 0;
  int q = 0;
  uint32_t rows = 0, keepRows = 0;
  bool overrun = false;
  simbus::DmaPort* dma = nullptr;
  std::unique_ptr<RowFormat> format;
  const RawLayout* layout = nullptr;
  uint64_t samplesPerRow = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Channel& k = s.ch[c];
    if (!k.connected) return r;
    s.TickStats(k, end);
    r.cameraFrame = k.camFrame++;
    ++k.counters.cameraFrames;
    ++k.cur[0];
    if (!s.SignalsMatch(c)) {
      r.outcome = FrameOutcome::kNotSeen;
      return r;
    }
    k.numPixels = k.layout->Clocks();
    k.numLines = s.FrameRows(c);
    const int64_t readout = s.ReadoutNs(c);
    if (!k.ce || (!stepped && k.ceSince > end - readout)) {
      r.outcome = FrameOutcome::kNotCaptured;
      k.haveLastFrame = false;
      return r;
    }
    q = k.turn;
    if (k.q[q].state != kPtrqStateLoaded || s.host == nullptr) {
      k.status |= FRAME_DROP;
      ++k.drops;
      ++k.counters.drops;
      r.outcome = FrameOutcome::kDropped;
      s.KickIrq();
      return r;
    }
    layout = k.layout.get();
    format = std::make_unique<RowFormat>(s.CamMode(c), (k.cameraParams & CAMERA_PACKED) != 0,
                                         (k.cameraParams & CAMERA_SWAP_TAPS) != 0,
                                         layout->SamplesPerClock(), layout->SamplesPerPosition());
    samplesPerRow = uint64_t{layout->Positions()} * layout->SamplesPerPosition();
    const uint64_t rowBytes = format->RowBytes(samplesPerRow);
    rows = s.FrameRows(c);
    const double frameBytes = static_cast<double>(rowBytes) * rows;

    // FIFO: arrival at the line rate during read-out, drain at the link share.
    const double budget = s.settings.budgetMBps * 1e6;
    const double other = s.Demand(1 - c);
    const double share = std::max(1.0, budget - std::min(other, budget / 2));
    const int64_t period = s.FramePeriodNs(c);
    double gap = static_cast<double>(period - readout) / 1e9;
    if (k.haveLastFrame && k.cam.trigger != 0)
      gap = static_cast<double>(end - readout - k.lastFrameEnd) / 1e9;
    const double start =
        k.haveLastFrame ? std::max(0.0, k.backlog - share * std::max(0.0, gap)) : 0.0;
    const double endLevel = start + frameBytes - share * static_cast<double>(readout) / 1e9;
    const double depth = static_cast<double>(s.settings.fifoBytes);
    keepRows = rows;
    double level = std::max(0.0, endLevel);
    if (std::max(start, endLevel) > depth) {
      overrun = true;
      const double accepted = std::max(0.0, frameBytes - (endLevel - depth));
      keepRows =
          rowBytes == 0 ? 0 : static_cast<uint32_t>(std::min<double>(rows, accepted / rowBytes));
      level = depth;
    }
    k.backlog = level;
    k.lastFrameEnd = end;
    k.haveLastFrame = true;
    k.fifoLevel[q] = static_cast<uint64_t>(level) / 8;
    k.fifoMax[q] = std::max(k.fifoMax[q], k.fifoLevel[q]);
    k.q[q].overrunSeen = overrun;

    pages = k.q[q].pages;
    generation = k.q[q].generation;
    k.q[q].state = kPtrqStateActive;
    k.writing = true;
    k.abort = false;
    dma = &s.host->Dma();
    r.queue = q;
  }

  // The transfer itself, outside the register lock: the driver may read registers
  // (and disable capture) while it runs.
  Channel& k = s.ch[c];
  const uint64_t rowBytes = format->RowBytes(samplesPerRow);
  State::Transfer& t = s.transfer[c];
  t.rowSamples.resize(samplesPerRow + 8);
  t.rowBytes.resize(rowBytes + 8);
  PageWriter writer(dma, *pages, t.staging);
  bool fault = false, abandoned = false;
  const uint32_t layoutRows = layout->Rows();
  for (uint32_t row = 0; row < keepRows; ++row) {
    if (k.abort.load(std::memory_order_relaxed)) {
      abandoned = true;
      break;
    }
    layout->FillRow(row % layoutRows, r.cameraFrame, t.rowSamples.data());
    format->Format(t.rowSamples.data(), samplesPerRow, t.rowBytes.data());
    if (!writer.Write(t.rowBytes.data(), rowBytes)) {
      fault = true;
      break;
    }
  }
  if (!fault && !abandoned && !writer.Flush()) fault = true;
  const uint64_t written = writer.Written();

  std::lock_guard<std::mutex> lock(s.mu);
  k.writing = false;
  const bool sameQueue = k.q[q].generation == generation;
  const uint64_t pagesTouched = (written + kPageSize - 1) / kPageSize;
  k.pages += pagesTouched;
  k.cur[1] += pagesTouched;
  k.counters.bytesWritten += written;
  r.bytes = written;
  if (abandoned || k.abort.load()) {
    // Capture was switched off mid-frame: the queue keeps its pages for a restart.
    if (sameQueue && k.q[q].state == kPtrqStateActive) k.q[q].state = kPtrqStateLoaded;
    ++k.aborts;
    ++k.cur[3];
    ++k.counters.aborts;
    r.outcome = FrameOutcome::kAborted;
    return r;
  }
  const uint32_t stamp = static_cast<uint32_t>(end / 1000);
  if (fault) {
    ++k.counters.dmaFaults;
    ++k.aborts;
    ++k.cur[3];
    ++k.counters.aborts;
    k.ts[q] = stamp;
    k.status |= q == 0 ? DMA_0_ABORT : DMA_1_ABORT;
    r.outcome = FrameOutcome::kAborted;
  } else {
    ++k.frames;
    ++k.cur[2];
    ++k.counters.dmaFrames;
    k.ts[q] = stamp;
    k.status |= q == 0 ? DMA_0_DONE : DMA_1_DONE;
    r.dmaFrame = static_cast<uint16_t>(k.frames);
    r.outcome = FrameOutcome::kWritten;
    if (overrun) {
      k.status |= q == 0 ? FIFO_0_OVERRUN : FIFO_1_OVERRUN;
      ++k.overruns;
      ++k.counters.overruns;
      r.outcome = FrameOutcome::kOverrun;
    }
  }
  if (sameQueue) {
    k.q[q].state = kPtrqStateEmpty;
    k.q[q].pages.reset();
  }
  k.turn = 1 - q;
  s.KickIrq();
  return r;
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
      std::lock_guard<std::mutex> lock(s.mu);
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
          }
          s.KickIrq();
          continue;
        }
        case EventKind::kFreeFrame: {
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

FrameResult Card::RunFrame(int port) {
  if (port < 0 || port >= kChannels) return FrameResult{};
  FrameResult r;
  {
    State::StepLock step(*s_, port);
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->powered) return r;
    }
    r = Produce(port, CurrentClock().Now(), true);
  }
  WaitInterrupts();
  return r;
}

void Card::Poll() {
  Advance(CurrentClock().Now(), !s_->settings.stepped, -1);
  WaitInterrupts();
}

void Card::WaitInterrupts() {
  State& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.irqThread.get_id() == std::this_thread::get_id()) return;
  s.irqCv.wait(lock, [&s] {
    return s.irqStop || s.host == nullptr || (!s.delivering && (s.inService || !s.LineAsserted()));
  });
}

bool Card::Plug(int port, bool connected) {
  if (port < 0 || port >= kChannels) return false;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    State::Channel& k = s_->ch[port];
    if (connected && !k.cam.connected) {
      k.camFrame = 0;
      k.nextFrameAt = CurrentClock().Now() + s_->FramePeriodNs(port);
    }
    k.cam.connected = connected;
    s_->UpdateConnection(port);
    s_->KickIrq();
    s_->wakeFrames.notify_all();
  }
  WaitInterrupts();
  return true;
}

bool Card::SetCamera(int port, const CameraSettings& camera, std::string* error) {
  if (port < 0 || port >= kChannels) {
    if (error) *error = "no such port";
    return false;
  }
  if (!ValidateCamera(camera, error)) return false;
  State& s = *s_;
  {
    State::StepLock step(s, port);
    std::lock_guard<std::mutex> lock(s.mu);
    ApplyCamera(port, camera);
  }
  WaitInterrupts();
  return true;
}

void Card::ApplyCamera(int port, const CameraSettings& camera) {
  State& s = *s_;
  assert(s.HoldsStep(port));
  State::Channel& k = s.ch[port];
  const int64_t now = CurrentClock().Now();
  k.cam = camera;
  k.layout = std::make_unique<RawLayout>(camera);
  k.camFrame = 0;
  k.haveLastFrame = false;
  k.backlog = 0;
  k.nextFrameAt = now + s.FramePeriodNs(port);
  k.triggerScan = now - 1;
  k.triggeredFrameEnd = -1;
  s.UpdateConnection(port);
  s.KickIrq();
  s.wakeFrames.notify_all();
}

CameraSettings Card::Camera(int port) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (port < 0 || port >= kChannels) return CameraSettings{};
  return s_->ch[port].cam;
}

ChannelCounters Card::Counters(int port) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (port < 0 || port >= kChannels) return ChannelCounters{};
  ChannelCounters c = s_->ch[port].counters;
  c.interrupts = s_->interrupts;
  return c;
}

bool Card::CcLevel(int port, int line) {
  if (port < 0 || port >= kChannels || line < 1 || line > 4) return false;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->CcLevelAt(port, line, CurrentClock().Now());
}

std::string Card::Control(const std::string& command) {
  std::istringstream in(command);
  std::string op;
  in >> op;
  auto port = [&](int* p) {
    std::string text;
    in >> text;
    if (text == "0" || text == "1") {
      *p = text[0] - '0';
      return true;
    }
    return false;
  };
  int p = 0;
  if (op == "help" || op.empty()) return kHelp;
  if (op == "plug" || op == "unplug") {
    if (!port(&p)) return "error: port must be 0 or 1";
    Plug(p, op == "plug");
    return "ok";
  }
  if (op == "set") {
    if (!port(&p)) return "error: port must be 0 or 1";
    CameraSettings cam = Camera(p);
    std::string item, error;
    bool any = false;
    while (in >> item) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) return "error: expected key=value, got \"" + item + "\"";
      if (!ApplyCameraSetting(cam, item.substr(0, eq), item.substr(eq + 1), &error))
        return "error: " + error;
      any = true;
    }
    if (!any) return "error: nothing to set";
    if (!SetCamera(p, cam, &error)) return "error: " + error;
    return "ok";
  }
  if (op == "get") {
    if (!port(&p)) return "error: port must be 0 or 1";
    return FormatCamera(Camera(p));
  }
  if (op == "serial") {
    if (!port(&p)) return "error: port must be 0 or 1";
    std::string mode, error;
    in >> mode;
    CameraSettings cam = Camera(p);
    if (!ApplyCameraSetting(cam, "serial", mode, &error)) return "error: " + error;
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->ch[p].cam.serial = cam.serial;
    s_->ch[p].responder.ClearLine();
    return "ok";
  }
  if (op == "counters") {
    std::string rest;
    if (in >> rest) {
      if (rest != "0" && rest != "1") return "error: port must be 0 or 1";
      return FormatCounters(rest[0] - '0', Counters(rest[0] - '0'));
    }
    return FormatCounters(0, Counters(0)) + "\n" + FormatCounters(1, Counters(1));
  }
  if (op == "frame") {
    if (!port(&p)) return "error: port must be 0 or 1";
    long count = 1;
    std::string n;
    if (in >> n) {
      char* end = nullptr;
      count = std::strtol(n.c_str(), &end, 10);
      if (*end != '\0' || count < 1 || count > 10000) return "error: count must be 1-10000";
    }
    std::ostringstream out;
    for (long i = 0; i < count; ++i) {
      const FrameResult r = RunFrame(p);
      static const char* kNames[] = {"no_camera", "not_seen", "not_captured", "dropped",
                                     "written",   "overrun",  "aborted"};
      out << (i ? "\n" : "") << "frame=" << r.cameraFrame << " "
          << kNames[static_cast<int>(r.outcome)] << " queue=" << r.queue
          << " dma_frame=" << r.dmaFrame << " bytes=" << r.bytes;
    }
    return out.str();
  }
  if (op == "poll") {
    Poll();
    return "ok";
  }
  return "error: unknown command \"" + op + "\"; " + kHelp;
}

}  // namespace tv::cardsim
