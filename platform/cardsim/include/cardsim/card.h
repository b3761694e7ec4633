// The simulated PCI Express card: PCI configuration space, two register windows
// (cardsim/registers.h), one interrupt line, per channel a pointer-queue DMA engine,
// a Camera Link UART, CC lines with a pulse generator, statistics, power over Camera
// Link, and the camera on each port (cardsim/camera.h).
//
// Hardware behaviour the driver leaves open, as this card does it:
//
// Capture enable (REG_CONTROL bit 0). A write of 0 while it is 1 abandons the frame
// being transferred at the next row (no done bit, no interrupt; the DMA abort count
// rises) and returns the queue alternation to queue 1 (PTRQ1, "queue 0" of the
// driver). Writing 1 arms capture: the next frame that starts afterwards is taken, a
// frame already being read out is not (in stepped mode every RunFrame starts after
// the write). Nothing else is reset by the capture-enable pulse: loaded queues stay
// loaded, counters keep counting.
//
// Pointer queues. A load bit fetches REG_PTRQ_SIZE entries (64-bit bus addresses of
// 4 KiB pages) from REG_PTRQ_ADDRESS at the moment of the write, through the IOMMU,
// and arms the queue; a failed fetch leaves the queue empty and raises PTRQ_n_ABORT.
// A reset bit empties the queue. Frames go to the queues in strict turn (1, 2, 1,
// ...): a frame whose turn finds its queue empty is dropped (FRAME_DROP, NumDrop) and
// the turn does not move. A frame fills the queue's pages in order; bytes beyond the
// last entry are discarded, a shorter frame simply ends. On completion the queue
// becomes empty, the DMA frame count (REG_STAT_DMA_PERF bits 32-47, the number of
// frames completed since power-up, 16 bits) and the queue's half of
// REG_STAT_DMA_TIMESTAMP (the clock in microseconds, 32 bits) are latched and
// DMA_n_DONE is raised. A write the IOMMU refuses aborts the frame: DMA_n_ABORT, the
// queue empties, the turn moves on, no frame count.
//
// Frame layout. The card writes every line and column the camera sends (margins
// included), raw row after raw row with no padding between rows: for each pixel
// clock the samples of channel 0's taps, then channel 1's. The camera mode
// (REG_CAMERA_PARAMS bits 1-5) and Packed choose the bytes: 8-bit modes one byte per
// sample; deeper modes unpacked as 16-bit little-endian samples; 3-tap modes unpacked
// and RGB modes unpacked add a fourth zero sample after every three (RGB: B, G, R, 0);
// packed 10/12-bit modes and RGB 30/36 use the SDK decoder's little-endian bit groups
// (6 in 8 bytes, 12 in 16, 5 in 8, 16 in 24, 15 in 24, 3 in 4) with a row's last,
// partial group cut to a multiple of 8 bytes, which is how the decoder steps from row
// to row (never longer than the driver's per-line frame size); packed 24-bit RGB is 3
// bytes per pixel with the row padded to 8 bytes. Samples keep their low bits when the
// mode is narrower than the camera. SwapTaps exchanges the first two taps of each
// clock. In line-scan mode a frame is REG_LINE_SCAN lines (0: the camera's height);
// a line-scan camera is seen only in line-scan mode, and the FVAL, LVAL and DVAL
// settings must match the camera's polarities (or IgnoreDVAL), else the card sees no
// frames.
//
// Bandwidth and FIFO. The channels share a link budget (default 200 * 10^6 bytes/s);
// each capturing channel gets its demand (bytes per frame x frame rate) or, when the
// sum of demands exceeds the budget, a max-min fair share. During a frame's read-out
// the bytes arrive at the camera's line rate and drain at the share; what is left
// waits in the channel's FIFO (default 64 KiB) and drains during blanking. When the
// FIFO would exceed its depth the frame overruns: the rows that fit are written, the
// rest of the frame is lost, FIFO_n_OVERRUN (n = the queue) and NumOverrun are
// raised, and the frame still completes with its done bit. The model never limits
// the rate by wall time: the budget is accounted in the camera's own timing.
//
// Interrupts. Status bits latch whether enabled or not; the line is asserted while
// (status & mask & 0x1FFE) of either channel is non-zero. The card signals the host
// once and then waits for the end-of-interrupt (bit 31 written to channel 0's
// status); after it, the card signals again at once if enabled sources are still
// pending (so sources raised during the ISR are never lost). UART_RX and UART_TX are
// level sources (RX FIFO not empty; transmitter idle) and ignore writes.
//
// UART. Bit time = divisor x 128 ns, 10 bits per byte. RX FIFO of 64 bytes: a byte
// arriving when it is full is lost (counted); while UART_RX is enabled it first waits
// up to 1 s of the clock for the driver to make room, since the host's threads, not
// the card, may be what ran late. The transmitter holds one byte; a write
// to REG_UART_DATA while it is busy is dropped (counted). A divisor of 0 sends
// nothing. The camera's responder follows the card's divisor.
//
// Pulse generator. One cycle = Granularity x 10 ns (0 counts as 1). Enabling it
// (bit 0 rising) starts master pulse k at k x MasterPeriod cycles, MasterWidth cycles
// long, each slave pulse SlaveDelay cycles after its master, SlaveWidth long; in
// limited mode (bit 1) only NumPulses pulses are sent; a period of 0 sends nothing.
// Changing the settings while it runs restarts the train at the change.
//
// Statistics. NumPixels/NumLines: pixel clocks per line and raw rows of the last
// frame the camera sent. NumDrop/NumOverrun, DMA page/frame/abort counts: since
// power-up, wrapping at 16 bits. DmaPerfTimed: counts of the last complete second of
// the clock (camera frames, pages, DMA frames, aborts). BufferStatus: FIFO fill after
// the last frame of queue 1 / queue 2 in 64-bit words, and the maximum seen.
//
// Power. Attach starts the card from its power-on state. PowerDown (D3) resets every
// register to its power-on value and stops the channels; until PowerUp, register
// reads answer all ones and writes are ignored. PowerUp while powered does nothing.
// Power over Camera Link: on device id 2 only; status with the supply on and a
// camera drawing normally: SafePower 3, StdVsense, Vsense; with a faulty camera the
// fuse trips (FuseTrip, supply off).
//
// Threads. Free running: a frame thread per port processes that port's camera
// frames, UART bytes and pulses on the shared clock (tv::CurrentClock()), so one
// port's transfer never holds up the other's; an interrupt thread signals the host.
// They stand for the hardware, which no thread of the machine holds up: they run at
// the highest real-time level (tv::ScheduleThreadAtPriority, kHighPriority) where
// the process may, and their work is bounded (a frame, or one interrupt's
// delivery, then a wait). A frame thread that runs late makes the overdue frames at
// once, where a card sends each at its time and the driver has more than a frame
// period to reload a queue after its end: so a free-running frame whose queue ended
// and has not been loaded since waits for the load, until one frame period after
// the later of its own time and the queue's end, and only then is dropped (once per
// end of the queue).
// Stepped (CardSettings::stepped): no frame thread; RunFrame() makes one frame of a
// port's camera and Poll() processes everything that is due on the clock (UART
// bytes, pulse-generator edges and the triggered frames they start); both return
// after the interrupts they raised have been delivered (or are waiting for an
// end-of-interrupt). Frames are written outside the register lock, so the ISR may
// read registers during a transfer; a pointer-queue load reads the queue through
// DmaPort::DmaRead inside WriteRegister64, so the host must not hold its IOMMU lock
// while it accesses registers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cardsim/camera.h"
#include "cardsim/registers.h"
#include "simbus/sim_device.h"

namespace tv::cardsim {

// Values; copy them. Reentrant.
struct CardSettings {
  uint16_t deviceId = kDeviceIdPoCL;
  double budgetMBps = 200.0;       // shared link budget, 10^6 bytes per second
  uint32_t fifoBytes = 64 * 1024;  // per channel
  bool stepped = false;
  uint32_t fpgaRevision = 0x00010007;
  uint32_t imageId = 10;
  CameraSettings port[kChannels];
};

enum class FrameOutcome {
  kNoCamera,     // nothing connected (or a PoCL camera without power)
  kNotSeen,      // signal polarity or scan type does not match the card's set-up
  kNotCaptured,  // capture enable is off
  kDropped,      // its queue was not loaded
  kWritten,      // completed with DMA_n_DONE
  kOverrun,      // completed, but the FIFO overran and the tail was lost
  kAborted,      // a DMA write was refused (or capture was disabled mid-frame)
};

struct FrameResult {
  FrameOutcome outcome = FrameOutcome::kNoCamera;
  uint16_t cameraFrame = 0;  // the number stamped into the pixels
  int queue = -1;            // 0 or 1 when a queue took it
  uint16_t dmaFrame = 0;     // the latched DMA frame count
  uint64_t bytes = 0;        // bytes written
};

struct ChannelCounters {
  uint64_t cameraFrames = 0;
  uint64_t dmaFrames = 0;
  uint64_t drops = 0;
  // Of the drops, where the host was when the frame began: the end of the queue
  // whose turn it was still latched (the interrupt not yet taken by the ISR), or
  // taken and the queue not loaded again (the DPC, or the driver chose not to).
  uint64_t dropsUnacknowledged = 0;
  uint64_t dropsNotReloaded = 0;
  // Free-running or triggered frames the card began more than a frame period after
  // their time (the model's own thread late).
  uint64_t framesLate = 0;
  uint64_t overruns = 0;
  uint64_t aborts = 0;
  uint64_t dmaFaults = 0;  // writes or fetches the IOMMU refused
  uint64_t bytesWritten = 0;
  uint64_t uartTx = 0;      // bytes sent to the camera
  uint64_t uartRx = 0;      // bytes received from the camera
  uint64_t uartRxLost = 0;  // RX FIFO full
  uint64_t uartTxLost = 0;  // written while the transmitter was busy
  uint64_t triggers = 0;
  uint64_t triggersMissed = 0;  // edges during read-out
  uint64_t interrupts = 0;      // times the card signalled the host (card-wide)
};

// Thread-safe: registers, control commands and stepping may be used from any thread.
class Card : public simbus::SimDevice {
 public:
  explicit Card(const CardSettings& settings);
  ~Card() override;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  uint16_t VendorId() const override;
  uint16_t DeviceId() const override;
  void ReadConfig(uint32_t offset, void* data, uint32_t length) override;
  void WriteConfig(uint32_t offset, const void* data, uint32_t length) override;
  int WindowCount() const override;
  uint64_t WindowSize(int window) const override;
  uint64_t ReadRegister64(int window, uint32_t offset) override;
  void WriteRegister64(int window, uint32_t offset, uint64_t value) override;
  void Attach(simbus::HostPort* host) override;
  void Detach() override;
  void PowerUp() override;
  void PowerDown() override;
  // Commands (answers "ok", a value text, or "error: ..."):
  //   plug <port> | unplug <port>
  //   set <port> key=value [key=value ...]   camera settings (cardsim/camera.h keys)
  //   get <port>                             the camera's settings
  //   serial <port> off|echo|commands        the camera's serial responder
  //   counters [<port>]                      ChannelCounters as key=value lines
  //   frame <port> [count]                   stepped mode: make frames now
  //   poll                                   stepped mode: process what is due
  //   help
  std::string Control(const std::string& command) override;

  // Stepped mode (also usable while free running, for one extra frame).
  FrameResult RunFrame(int port);
  void Poll();

  // Camera side, as the control commands do it.
  bool Plug(int port, bool connected);
  bool SetCamera(int port, const CameraSettings& camera, std::string* error);
  CameraSettings Camera(int port) const;
  ChannelCounters Counters(int port) const;
  // Level of CC line 1-4 of a port at the clock's current time.
  bool CcLevel(int port, int line);

 private:
  struct State;
  FrameResult Produce(int port, int64_t end, bool stepped);
  void Advance(int64_t until, bool freeFrames, int only);
  void WaitInterrupts();
  void ApplyCamera(int port, const CameraSettings& camera);  // the port's stepMu and mu held

  std::unique_ptr<State> s_;
};

}  // namespace tv::cardsim
