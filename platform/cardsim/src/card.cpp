/*
 * Carries the simulated card through construction, reset, power changes, cabling and attachment to
 * a host, and answers its config and register accesses. Attach starts one interrupt thread and,
 * unless the card is stepped, a frame thread per channel; Detach stops them and forgets the host.
 * The threads and the callers share one State guarded by mu. Work that must not overlap a frame in
 * production takes the step lock first and mu second, and code that calls out to the host or waits
 * for interrupts releases mu on the way.
 */
#include "cardsim/card.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "card_state.h"
#include "win32/scheduling.h"

namespace tv::cardsim {
namespace {}  // namespace

// Clears registers, queues, statistics and serial state, but keeps the camera settings, the layout
// and the running counters. Setting abort makes a transfer in progress stop at its next row.
void Card::State::ResetChannel(int c, int64_t now) {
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
    q.reloadDue = false;
    // Produce compares this number before and after its transfer, so a frame in flight across the
    // reset leaves the emptied queue alone.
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
  // Has to follow the clearing of poclControl and fuseTripped, which EffectiveConnected reads. A
  // camera powered over the cable is therefore disconnected after a reset until its control bit is
  // set again.
  k.connected = EffectiveConnected(c);
}

void Card::State::ResetCard(int64_t now) {
  for (int c = 0; c < kChannels; ++c) ResetChannel(c, now);
  inService = false;
  WakeHeldFrames();
}

bool Card::State::EffectiveConnected(int c) const {
  const Channel& k = ch[c];
  if (!k.cam.connected || !powered) return false;
  if (!k.cam.pocl) return true;
  return PoclOn(c);
}

bool Card::State::PoclOn(int c) const {
  return settings.deviceId == kDeviceIdPoCL && (ch[c].poclControl & 1) && !ch[c].fuseTripped;
}

// The fuse is judged before the connection: a faulty camera with control bit 0 set trips it,
// PoclOn then turns false, and the same call reports the camera as gone. The trip lasts until
// ResetChannel clears it.
void Card::State::UpdateConnection(int c) {
  Channel& k = ch[c];
  if (k.cam.pocl && k.cam.poclFault && (k.poclControl & 1) && k.cam.connected) k.fuseTripped = true;
  const bool now = EffectiveConnected(c);
  if (now == k.connected) return;
  k.connected = now;
  // A camera that comes on starts its frames from now, not from before it went.
  if (now) k.nextFrameAt = std::max(k.nextFrameAt, clock().Now() + FramePeriodNs(c));
  // Reached on a real change of state only, so repeated calls with nothing new do not latch
  // another change event.
  if (powered) k.status |= CL_CHANGE;
  if (!now) {
    k.uart.fromCamera.clear();
    k.responder.ClearLine();
  }
}

bool Card::State::LineAsserted() const {
  if (!powered) return false;
  for (int c = 0; c < kChannels; ++c)
    if (LiveStatus(c) & ch[c].mask & IRQ_SOURCES) return true;
  return false;
}

// Mixes latched events with levels worked out at each call. UART_RX, for example, falls by itself
// once the receive queue is empty, with no latch to clear.
uint64_t Card::State::LiveStatus(int c) const {
  const Channel& k = ch[c];
  uint64_t s = k.status & IRQ_LATCHED;
  if (k.connected) s |= CL_STATUS;
  if (!k.uart.rx.empty()) s |= UART_RX;
  if (!k.uart.txBusy) s |= UART_TX;
  return s;
}

namespace {

void InitConfig(uint8_t* cfg, uint16_t deviceId) {
  std::memset(cfg, 0, 256);
  // Config space is little-endian: 0x1234 is stored as 0x34, then 0x12.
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
  const int64_t now = CurrentClock().Now();
  tv::MutexLock lock(s_->mu);
  for (int c = 0; c < kChannels; ++c) {
    std::string error;
    // Settings that fail validation are replaced by the defaults, and the error text is dropped.
    if (!ValidateCamera(s_->settings.port[c], &error)) s_->settings.port[c] = CameraSettings{};
    s_->ch[c].cam = s_->settings.port[c];
    s_->ch[c].layout = std::make_unique<RawLayout>(s_->ch[c].cam);
  }
  // Needs each channel's layout in place, because ResetChannel computes the frame period from it.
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
  tv::MutexLock lock(s_->mu);
  for (uint32_t i = 0; i < length; ++i) {
    // Widened to 64 bits so that an offset near the 32-bit limit cannot wrap round to the start of
    // config space. Bytes past the end read as 0xFF.
    const uint64_t at = uint64_t{offset} + i;
    out[i] = at < 256 ? s_->config[at] : 0xFF;
  }
}

void Card::WriteConfig(uint32_t offset, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  tv::MutexLock lock(s_->mu);
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at >= 256) break;
    uint8_t writable = 0;
    if (at == 0x04) writable = 0x46;  // memory space, bus master, parity
    if (at == 0x05) writable = 0x05;  // SERR, interrupt disable
    // Two 32-bit base address registers. Writing all ones reads back 0xFFFFF000, as the low twelve
    // bits stay zero, which PCI sizing takes as a 4 KiB region.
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
  tv::MutexLock lock(s_->mu);
  // An unpowered card reads as all ones, as an absent device does on the bus; a bad window or an
  // unaligned offset on a powered card reads as zero.
  if (!s_->powered) return ~uint64_t{0};
  if (window < 0 || window >= kChannels || offset >= kWindowSize || (offset & 7)) return 0;
  return s_->Read(window, offset);
}

void Card::WriteRegister64(int window, uint32_t offset, uint64_t value) {
  tv::MutexLock lock(s_->mu);
  if (!s_->powered) return;
  if (window < 0 || window >= kChannels || offset >= kWindowSize || (offset & 7)) return;
  s_->Write(window, offset, value);
}

void Card::Attach(simbus::HostPort* host) {
  // Ends the threads of an earlier attachment, so that the stop flags can be cleared below without
  // reviving them.
  Detach();
  State& s = *s_;
  {
    tv::MutexLock lock(s.mu);
    s.host = host;
    s.powered = true;
    s.ResetCard(CurrentClock().Now());
    s.irqStop = false;
    s.frameStop = false;
  }
  s.irqThread = std::thread([&s] {
    tv::ScheduleThreadAtPriority(0, tv::kHighPriority);
    tv::MutexLock lock(s.mu);
    while (!s.irqStop) {
      if (s.host != nullptr && !s.inService && s.LineAsserted()) {
        // Set before mu is released, so the same assertion is not delivered twice; the next
        // delivery waits until inService is cleared. The delivering flag covers the callback
        // itself, which WaitInterrupts waits out.
        s.inService = true;
        s.delivering = true;
        ++s.interrupts;
        simbus::HostPort* h = s.host;
        // The host's handler may access registers, which takes mu, so the callback runs without
        // it.
        lock.Unlock();
        h->Interrupt();
        lock.Lock();
        s.delivering = false;
        s.irqCv.notify_all();
        continue;
      }
      s.irqCv.wait(lock.Native());
    }
  });
  if (!s.settings.stepped) {
    for (int c = 0; c < kChannels; ++c)
      s.frameThread[c] = std::thread([this, c] {
        tv::ScheduleThreadAtPriority(0, tv::kHighPriority);
        State& st = *s_;
        tv::MutexLock lock(st.mu);
        while (!st.frameStop) {
          Clock& clock = CurrentClock();
          const int64_t now = clock.Now();
          const int64_t next = st.NextWake(c);
          if (next > now) {
            // Whatever brings an event forward wakes the thread (WakeFramesIfSooner).
            st.frameSleep[c] = next;
            clock.WaitUntil(st.wakeFrames, lock.Native(), next);
            st.frameSleep[c] = State::kAwake;
            continue;
          }
          const int64_t hold = st.ReloadHold(c);
          // The second test holds back the frame alone: an event due earlier than the frame still
          // goes on to Advance.
          if (hold > now && next >= st.ch[c].nextFrameAt) {
            // Until the queue is loaded; any register write, reset or stop wakes it
            // to look again (WakeFramesIfSooner, WakeHeldFrames).
            st.holding[c] = true;
            clock.WaitUntil(st.wakeFrames, lock.Native(), hold);
            st.holding[c] = false;
            continue;
          }
          // Stops before a frame that is to be held.
          lock.Unlock();
          Advance(now, true, c);
          lock.Lock();
        }
      });
  }
}

void Card::Detach() {
  State& s = *s_;
  {
    tv::MutexLock lock(s.mu);
    // Comes before host is cleared, since CatchUpIdleFrames does nothing without a host and the
    // idle frames up to now would go uncounted.
    for (int c = 0; c < kChannels; ++c) s.CatchUpIdleFrames(c, CurrentClock().Now());
    s.irqStop = true;
    s.frameStop = true;
    for (auto& k : s.ch) k.abort = true;
    s.irqCv.notify_all();
    s.wakeFrames.notify_all();
  }
  for (std::thread* t : {&s.frameThread[0], &s.frameThread[1], &s.irqThread}) {
    if (!t->joinable()) continue;
    // A thread cannot join itself, which is what would happen if the host called Detach from its
    // Interrupt callback.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  // Step lock before mu, as in SetCamera and RunFrame. The reverse order could deadlock with
  // Produce, which takes mu while the step lock is held.
  State::StepLock step(s, -1);
  tv::MutexLock lock(s.mu);
  s.host = nullptr;
  s.inService = false;
  s.delivering = false;
  s.irqCv.notify_all();
}

void Card::PowerUp() {
  tv::MutexLock lock(s_->mu);
  if (s_->powered) return;
  s_->powered = true;
  s_->ResetCard(CurrentClock().Now());
  s_->WakeFramesIfSooner();
}

void Card::PowerDown() {
  {
    tv::MutexLock lock(s_->mu);
    // Raised before asking for the step lock, so that a running transfer ends at its next row
    // instead of being waited out in full.
    for (auto& k : s_->ch) k.abort = true;
  }
  State::StepLock step(*s_, -1);
  tv::MutexLock lock(s_->mu);
  // Must precede clearing powered, because an unpowered card catches up nothing.
  for (int c = 0; c < kChannels; ++c) s_->CatchUpIdleFrames(c, CurrentClock().Now());
  s_->powered = false;
  s_->ResetCard(CurrentClock().Now());
  s_->irqCv.notify_all();
}

// Returns once no callback is running and no interrupt is waiting to be delivered, or when the
// card is stopping or has no host. An asserted line with inService set does not count as waiting.
// On the interrupt thread it returns at once, as it would otherwise wait for its own callback to
// end.
void Card::WaitInterrupts() {
  State& s = *s_;
  tv::MutexLock lock(s.mu);
  if (s.irqThread.get_id() == std::this_thread::get_id()) return;
  ++s.irqWaiters;
  while (!s.irqStop && s.host != nullptr && (s.delivering || (!s.inService && s.LineAsserted())))
    s.irqCv.wait(lock.Native());
  --s.irqWaiters;
}

bool Card::Plug(int port, bool connected) {
  if (port < 0 || port >= kChannels) return false;
  {
    tv::MutexLock lock(s_->mu);
    State::Channel& k = s_->ch[port];
    // Counts the frames up to now under the old cable state before that state changes.
    s_->CatchUpIdleFrames(port, CurrentClock().Now());
    // Plugging in a camera that is already connected leaves its frame number and timing as they
    // are.
    if (connected && !k.cam.connected) {
      k.camFrame = 0;
      k.nextFrameAt = CurrentClock().Now() + s_->FramePeriodNs(port);
    }
    k.cam.connected = connected;
    s_->UpdateConnection(port);
    s_->KickIrq();
    s_->WakeFramesIfSooner();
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
    // Produce reads the layout without holding mu, and ApplyCamera replaces it, so the step lock
    // must keep the two apart.
    State::StepLock step(s, port);
    tv::MutexLock lock(s.mu);
    ApplyCamera(port, camera);
  }
  WaitInterrupts();
  return true;
}

void Card::ApplyCamera(int port, const CameraSettings& camera) {
  s_->mu.AssertHeld();  // as card.h says; State is not complete there to label it
  s_->ApplyCamera(port, camera);
}

void Card::State::ApplyCamera(int port, const CameraSettings& camera) {
  assert(HoldsStep(port));
  Channel& k = ch[port];
  const int64_t now = CurrentClock().Now();
  // Uses the old camera's period, so it has to run before cam and layout are replaced.
  CatchUpIdleFrames(port, now);
  k.cam = camera;
  k.layout = std::make_unique<RawLayout>(camera);
  k.camFrame = 0;
  k.haveLastFrame = false;
  k.backlog = 0;
  k.nextFrameAt = now + FramePeriodNs(port);
  k.triggerScan = now - 1;
  k.triggeredFrameEnd = -1;
  UpdateConnection(port);
  KickIrq();
  WakeFramesIfSooner();
}

CameraSettings Card::Camera(int port) const {
  tv::MutexLock lock(s_->mu);
  if (port < 0 || port >= kChannels) return CameraSettings{};
  return s_->ch[port].cam;
}

ChannelCounters Card::Counters(int port) const {
  tv::MutexLock lock(s_->mu);
  if (port < 0 || port >= kChannels) return ChannelCounters{};
  s_->CatchUpIdleFrames(port, CurrentClock().Now());
  ChannelCounters c = s_->ch[port].counters;
  // Interrupts are counted for the whole card, so both ports report the same figure.
  c.interrupts = s_->interrupts;
  return c;
}

}  // namespace tv::cardsim
