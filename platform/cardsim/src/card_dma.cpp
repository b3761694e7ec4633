/*
 * Works out a camera's frame timing and size and writes its frames into host memory. LoadQueue
 * reads a table of page addresses from the host, and Produce spends it on one frame, taking the
 * channel's two queues in turn. A queue goes from empty to loaded to active, then back to empty
 * when the frame ends, or to loaded if capture is switched off midway. Produce decides under mu,
 * transfers without it, then takes it again to post the result, with the port's step lock held
 * throughout.
 */
#include <algorithm>
#include <cassert>
#include <cstring>

#include "card_state.h"

namespace tv::cardsim {
namespace {

// The bytes of one frame in order, made row by row where the host lets them land; a
// row cut by the end of a write is made once into the row buffer. Stops at the row
// after capture is switched off. Thread-bound.
class FrameSource : public simbus::DmaSource {
 public:
  // Keeps references to the layout, format, abort flag, row maker and row buffer, so they all have
  // to outlive the source.
  FrameSource(const RawLayout& layout, const RowFormat& format, uint64_t rowBytes, uint32_t rows,
              uint16_t frame, const std::atomic<bool>& abort, RowMaker& maker,
              std::vector<uint8_t>& rowBuffer)
      : layout_(layout),
        format_(format),
        rowBytes_(rowBytes),
        rows_(rows),
        frame_(frame),
        abort_(abort),
        maker_(maker),
        buffer_(rowBuffer) {}

  // Returns less than length only when the rows run out or capture is switched off. With 100-byte
  // rows and a length of 250, two rows are made straight into out, the third goes to the buffer
  // and 50 bytes of it are copied; the next call starts with the other 50.
  size_t Produce(uint8_t* out, size_t length) override {
    size_t done = 0;
    while (done < length) {
      if (inRow_ == 0) {
        if (row_ == rows_ || abort_.load(std::memory_order_relaxed)) break;
        if (length - done >= rowBytes_) {
          Make(out + done);
          done += rowBytes_;
          ++row_;
          continue;
        }
        buffer_.resize(rowBytes_);
        Make(buffer_.data());
      }
      const size_t n = std::min<uint64_t>(rowBytes_ - inRow_, length - done);
      std::memcpy(out + done, buffer_.data() + inRow_, n);
      done += n;
      inRow_ += n;
      if (inRow_ == rowBytes_) {
        inRow_ = 0;
        ++row_;
      }
    }
    return done;
  }

 private:
  // A line-scan frame can have more rows than the layout, in which case the picture repeats from
  // its first row.
  void Make(uint8_t* out) { maker_.Make(layout_, format_, row_ % layout_.Rows(), frame_, out); }

  const RawLayout& layout_;
  const RowFormat& format_;
  const uint64_t rowBytes_;
  const uint32_t rows_;
  const uint16_t frame_;
  const std::atomic<bool>& abort_;
  RowMaker& maker_;
  std::vector<uint8_t>& buffer_;
  uint32_t row_ = 0;
  uint64_t inRow_ = 0;  // bytes of row_ written so far, from buffer_
};

// Bytes per DMA write at most: the host's IOMMU lock is held while they are made.
constexpr uint64_t kMaxWrite = 64 * 1024;

}  // namespace

// Clocks times 1000 over MHz gives nanoseconds: 850 clocks at 85 MHz take 10000 ns.
int64_t Card::State::LineTimeNs(int c) const {
  const Channel& k = ch[c];
  const int64_t clocks = k.layout->Clocks() + k.cam.hblank;
  return clocks * 1000 / k.cam.pixelClockMHz;
}

// The requested rate gives way when the rows cannot be read out that fast. At 100 fps the nominal
// period is 10 ms, but 1100 lines of 10000 ns need 11 ms, so 11 ms is used. The floor of 1 keeps
// the division in CatchUpIdleFrames valid.
int64_t Card::State::FramePeriodNs(int c) const {
  const Channel& k = ch[c];
  const int64_t nominal = static_cast<int64_t>(1e9 / k.cam.fps);
  const int64_t minimum = LineTimeNs(c) * (k.layout->Rows() + k.cam.vblank);
  return std::max<int64_t>({nominal, minimum, 1});
}

uint32_t Card::State::CamMode(int c) const {
  return static_cast<uint32_t>((ch[c].cameraParams & CAMERA_MODE_MASK) >> CAMERA_MODE_SHIFT);
}

// In line-scan mode the low 16 bits of the register set the frame height; zero there falls back to
// the camera's own row count.
uint32_t Card::State::FrameRows(int c) const {
  const Channel& k = ch[c];
  if (k.cameraParams & CAMERA_LINE_SCAN) {
    const uint32_t n = static_cast<uint32_t>(k.lineScan & 0xFFFF);
    if (n != 0) return n;
  }
  return k.layout->Rows();
}

uint64_t Card::State::FrameBytes(int c) const {
  const Channel& k = ch[c];
  RowFormat f(CamMode(c), (k.cameraParams & CAMERA_PACKED) != 0, false, k.layout->SamplesPerClock(),
              k.layout->SamplesPerPosition());
  return f.RowBytes(uint64_t{k.layout->Positions()} * k.layout->SamplesPerPosition()) *
         FrameRows(c);
}

// Bytes per second this channel wants from the link, or zero while it is not capturing or has no
// camera. Produce uses it to share the bandwidth between the channels.
double Card::State::Demand(int c) const {
  const Channel& k = ch[c];
  if (!k.ce || !k.connected) return 0.0;
  const int64_t period = FramePeriodNs(c);
  return static_cast<double>(FrameBytes(c)) * 1e9 / static_cast<double>(period);
}

// Tells whether the card, as configured, can recognise the camera's frames: each invert bit must
// agree with the polarity the camera sends. FVAL polarity does not matter in line-scan mode, and
// DVAL does not matter when ignored. A dval of 2 matches only if DVAL is ignored.
bool Card::State::SignalsMatch(int c) const {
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

// Must run before anything is added to cur. Moving from second 5 to 6 turns cur into last; jumping
// from 5 to 8 zeroes last, because nothing was counted in second 7.
void Card::State::TickStats(Channel& k, int64_t now) {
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

// Accounts in one step for free-running frames that passed while capture was off, instead of
// producing each one. It does nothing for stepped, triggered, unpowered, detached or disconnected
// operation.
void Card::State::CatchUpIdleFrames(int c, int64_t now) {
  Channel& k = ch[c];
  if (settings.stepped || k.ce || host == nullptr || !powered || !k.connected ||
      k.cam.trigger != 0 || k.nextFrameAt > now)
    return;
  const int64_t period = FramePeriodNs(c);
  const int64_t first = k.nextFrameAt;
  // With first 100, period 10 and now 125, n is 3 and last is 120, so the next frame falls at 130.
  const int64_t n = (now - first) / period + 1;
  const int64_t last = first + (n - 1) * period;
  // Of these frames, those that started before t.
  auto before = [&](int64_t t) {
    // Rounds up so that a frame starting exactly at t is left out: with first 100 and period 10, t
    // = 111 gives 2 and t = 110 gives 1.
    return t <= first ? int64_t{0} : std::min(n, (t - first + period - 1) / period);
  };
  // Only the last two seconds' frames can show in the per-second statistics.
  constexpr int64_t kSecond = 1000000000;
  // The older second goes first, so that TickStats can move its count into last before the newer
  // one is added.
  for (int64_t sec = last / kSecond - 1; sec <= last / kSecond; ++sec) {
    const int64_t inSecond = before((sec + 1) * kSecond) - before(sec * kSecond);
    if (inSecond == 0) continue;
    TickStats(k, std::max(first, sec * kSecond));
    k.cur[0] += uint64_t(inSecond);
  }
  k.camFrame = static_cast<uint16_t>(k.camFrame + uint64_t(n));
  k.counters.cameraFrames += uint64_t(n);
  if (SignalsMatch(c)) {
    k.numPixels = k.layout->Clocks();
    k.numLines = FrameRows(c);
    k.haveLastFrame = false;
  }
  k.nextFrameAt = last + period;
}

void Card::State::LoadQueue(int c, int n) {
  Channel& k = ch[c];
  PtrQueue& q = k.q[n];
  // Marks the old table as replaced, so that a frame still being written from it does not empty
  // the new one when it finishes.
  ++q.generation;
  q.pages.reset();
  q.state = kPtrqStateEmpty;
  const uint64_t entries = k.ptrqSize & 0xFFFF;
  q.reloadDue = false;
  auto pages = std::make_shared<std::vector<uint64_t>>(entries);
  bool ok = entries != 0 && host != nullptr;
  if (ok) ok = host->Dma().DmaRead(k.ptrqAddress, pages->data(), entries * sizeof(uint64_t));
  if (!ok) {
    // An empty table sets the abort status like a failed read does, but is not counted as a DMA
    // fault.
    if (entries != 0) ++k.counters.dmaFaults;
    k.status |= n == 0 ? PTRQ_0_ABORT : PTRQ_1_ABORT;
    return;
  }
  // Drops the offset bits, so each entry is the start of a page.
  for (uint64_t& p : *pages) p &= ~uint64_t{kPageSize - 1};
  q.pages = std::move(pages);
  q.state = kPtrqStateLoaded;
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
  Channel* channel = nullptr;
  const RawLayout* layout = nullptr;
  uint64_t samplesPerRow = 0;
  {
    tv::MutexLock lock(s.mu);
    Channel& k = s.ch[c];
    channel = &k;
    s.CatchUpIdleFrames(c, end);
    if (!k.connected) return r;
    s.TickStats(k, end);
    if (!stepped && s.clock().Now() - end > s.FramePeriodNs(c)) ++k.counters.framesLate;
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
    // A frame whose read-out began before capture was enabled is skipped. With end 1000 and
    // readout 300, enabling at 800 is later than the start at 700, so this frame is not captured.
    // Stepped frames are exempt.
    if (!k.ce || (!stepped && k.ceSince > end - readout)) {
      r.outcome = FrameOutcome::kNotCaptured;
      k.haveLastFrame = false;
      return r;
    }
    q = k.turn;
    if (k.q[q].state != kPtrqStateLoaded || s.host == nullptr) {
      k.q[q].reloadDue = false;  // held for it already, or not a reload at all
      k.status |= FRAME_DROP;
      ++k.drops;
      ++k.counters.drops;
      // A done bit still set means the driver has not acknowledged the queue's last frame;
      // otherwise the queue was simply not reloaded. The turn does not advance, so the next frame
      // tries the same queue.
      if (k.status & (q == 0 ? DMA_0_DONE : DMA_1_DONE))
        ++k.counters.dropsUnacknowledged;
      else
        ++k.counters.dropsNotReloaded;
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
    // The other channel can claim half the budget at most. Of 800 MB/s, a demand of 600 is cut to
    // 400 and leaves 400, while a demand of 100 leaves 700.
    const double share = std::max(1.0, budget - std::min(other, budget / 2));
    const int64_t period = s.FramePeriodNs(c);
    double gap = static_cast<double>(period - readout) / 1e9;
    if (k.haveLastFrame && k.cam.trigger != 0)
      gap = static_cast<double>(end - readout - k.lastFrameEnd) / 1e9;
    // What the previous frame left in the FIFO, less what drained in the gap since then.
    const double start =
        k.haveLastFrame ? std::max(0.0, k.backlog - share * std::max(0.0, gap)) : 0.0;
    const double endLevel = start + frameBytes - share * static_cast<double>(readout) / 1e9;
    const double depth = static_cast<double>(s.settings.fifoBytes);
    keepRows = rows;
    double level = std::max(0.0, endLevel);
    if (std::max(start, endLevel) > depth) {
      overrun = true;
      // Bytes above the FIFO depth are lost from the end of the frame. With a depth of 8 MB, a 20
      // MB frame, an empty start and 10 MB drained, the level would reach 10 MB, so 18 MB are
      // accepted and the rows are cut to match.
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

    // A shared reference keeps the table alive during the transfer even if the queue is reloaded
    // or reset.
    pages = k.q[q].pages;
    generation = k.q[q].generation;
    k.q[q].state = kPtrqStateActive;
    k.writing = true;
    // An earlier stop or reset leaves abort set, and the source would then end before its first
    // row.
    k.abort = false;
    dma = &s.host->Dma();
    r.queue = q;
  }

  // The transfer itself, outside the register lock: the driver may read registers
  // (and disable capture) while it runs.
  Channel& k = *channel;
  const uint64_t rowBytes = format->RowBytes(samplesPerRow);
  State::Transfer& t = s.transfer[c];
  t.stepMu.AssertHeld();  // checked on entry; card.h cannot label Produce
  FrameSource source(*layout, *format, rowBytes, keepRows, r.cameraFrame, k.abort, t.rows,
                     t.rowBytes);
  // One write per run of contiguous pages (or kMaxWrite); bytes beyond the last page
  // are discarded.
  const std::vector<uint64_t>& table = *pages;
  const uint64_t total =
      std::min<uint64_t>(rowBytes * keepRows, uint64_t{table.size()} * kPageSize);
  uint64_t written = 0;
  bool fault = false, abandoned = false;
  while (written < total) {
    const uint64_t page = written / kPageSize;
    const uint64_t inPage = written % kPageSize;
    const uint64_t want = std::min(total - written, kMaxWrite);
    // Joins neighbouring pages into one write. If pages were 0x1000 bytes, a table of 0x10000,
    // 0x11000, 0x20000 would give one write of 0x2000 bytes and then a separate one.
    uint64_t run = kPageSize - inPage;
    for (uint64_t p = page;
         run < want && p + 1 < table.size() && table[p + 1] == table[p] + kPageSize; ++p)
      run += kPageSize;
    const uint64_t n = std::min(run, want);
    size_t produced = 0;
    if (!dma->DmaWriteFrom(table[page] + inPage, source, n, &produced)) {
      fault = true;
      break;
    }
    written += produced;
    // The total never exceeds the bytes of the kept rows, so a short count can only mean that
    // capture was switched off.
    if (produced < n) {
      abandoned = true;
      break;
    }
  }

  tv::MutexLock lock(s.mu);
  k.writing = false;
  const bool sameQueue = k.q[q].generation == generation;
  // Rounds up, so a partly filled last page counts as a page.
  const uint64_t pagesTouched = (written + kPageSize - 1) / kPageSize;
  k.pages += pagesTouched;
  k.cur[1] += pagesTouched;
  k.counters.bytesWritten += written;
  r.bytes = written;
  // Also catches a stop that came after the last byte but before mu was taken again. Returning
  // here leaves the turn on this queue.
  if (abandoned || k.abort.load()) {
    // Capture was switched off mid-frame: the queue keeps its pages for a restart.
    if (sameQueue && k.q[q].state == kPtrqStateActive) k.q[q].state = kPtrqStateLoaded;
    ++k.aborts;
    ++k.cur[3];
    ++k.counters.aborts;
    r.outcome = FrameOutcome::kAborted;
    return r;
  }
  // Microseconds cut to 32 bits, so the stamp wraps after about 71 minutes.
  const uint32_t stamp = static_cast<uint32_t>(end / 1000);
  // Unlike a stop, a fault uses up the queue: it is emptied below and the turn passes on.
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
    // An overrun is reported on top of the done bit, since the rows that were kept did reach the
    // host.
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
    k.q[q].reloadDue = true;
    k.q[q].doneAt = s.clock().Now();
  }
  k.turn = 1 - q;
  s.KickIrq();
  return r;
}

FrameResult Card::RunFrame(int port) {
  if (port < 0 || port >= kChannels) return FrameResult{};
  FrameResult r;
  {
    State::StepLock step(*s_, port);
    {
      tv::MutexLock lock(s_->mu);
      if (!s_->powered) return r;
    }
    // Produce takes mu itself, so the power check above has to release it first. The stepped flag
    // skips the lateness and capture-start tests.
    r = Produce(port, CurrentClock().Now(), true);
  }
  // Waits after the step lock is released, so that an interrupt handler needing that lock can
  // finish.
  WaitInterrupts();
  return r;
}

}  // namespace tv::cardsim
