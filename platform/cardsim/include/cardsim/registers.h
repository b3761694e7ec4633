// Register map of the simulated PCI Express frame-grabber card, as the TV_EX driver
// programs it. Both channels have one 4 KiB window each (BAR 0 = channel 0, BAR 1 =
// channel 1) with the same layout; every register is 64 bits wide at a multiple of 8
// and is accessed with one 64-bit load or store. Offsets not listed read 0 and ignore
// writes. What each access does on the card is written next to the register; the
// decisions that the driver leaves open are collected in cardsim/card.h.
#pragma once

#include <cstdint>

namespace tv::cardsim {

inline constexpr uint32_t kWindowSize = 4096;
inline constexpr int kChannels = 2;
inline constexpr uint32_t kPageSize = 4096;

// 64-bit scratch register; reads back what was written (the driver's start test).
inline constexpr uint32_t REG_TEST_PATTERN = 0x000;
// Read only. Bits 0-31 FPGA revision (0-7 sub-minor, 8-15 minor, 16-23 major, 24-31
// customer), bits 60-63 FPGA image id (10 = application image).
inline constexpr uint32_t REG_FPGA_REVISION = 0x008;
// Bit 0 capture enable. See card.h for what its edges do.
inline constexpr uint32_t REG_CONTROL = 0x010;
// Camera configuration, read/write, bits 12-63 kept as written.
inline constexpr uint32_t REG_CAMERA_PARAMS = 0x018;
// Bits 0-15: lines per frame in line-scan mode (0: the camera's own frame height).
inline constexpr uint32_t REG_LINE_SCAN = 0x020;
// Read only. Bits 0-7 Camera Link pixel clock of the connected camera in MHz (0: none).
inline constexpr uint32_t REG_STAT_CL_CLOCK_RATE = 0x028;
// Bits 0-11 baud divisor: bit time = divisor x 128 ns (7.8125 MHz UART clock).
inline constexpr uint32_t REG_UART_BAUD = 0x030;
// Read: pops the oldest received byte (bits 0-7; 0 when the RX FIFO is empty).
// Write: bits 0-7 go to the transmitter (dropped and counted when it is busy).
inline constexpr uint32_t REG_UART_DATA = 0x038;
// Self-clearing command bits; always read 0.
inline constexpr uint32_t REG_PTRQ_CONTROL = 0x040;
// Bus address of the pointer queue the next load bit fetches.
inline constexpr uint32_t REG_PTRQ_ADDRESS = 0x048;
// Bits 0-15 entries the next load bit fetches; other bits kept as written.
inline constexpr uint32_t REG_PTRQ_SIZE = 0x050;
// Read only: 0-7 queue 1 state, 8-15 queue 2 state (kPtrqState*), 16-23 / 24-31
// FIFO status of the queues (bit 0 overrun seen on the last frame), 32-35 / 40-43
// DMA core status of the queues (bit 3 busy).
inline constexpr uint32_t REG_PTRQ_STATUS = 0x058;
inline constexpr uint32_t REG_CC_CONTROL = 0x060;
inline constexpr uint32_t REG_CC_GRANULARITY = 0x068;
inline constexpr uint32_t REG_CC_MASTER_WIDTH = 0x070;
inline constexpr uint32_t REG_CC_MASTER_PERIOD = 0x078;
inline constexpr uint32_t REG_CC_NUM_PULSES = 0x080;
inline constexpr uint32_t REG_CC_SLAVE_DELAY = 0x088;
inline constexpr uint32_t REG_CC_SLAVE_WIDTH = 0x090;
// Read only statistics (see card.h for units).
inline constexpr uint32_t REG_STAT_BUFFER_STATUS = 0x0A0;
inline constexpr uint32_t REG_STAT_NUM_PIXELS = 0x0A8;
inline constexpr uint32_t REG_STAT_NUM_LINES = 0x0B0;
inline constexpr uint32_t REG_STAT_NUM_DROP = 0x0B8;
inline constexpr uint32_t REG_STAT_NUM_OVERRUN = 0x0C0;
inline constexpr uint32_t REG_STAT_DMA_PERF = 0x0C8;
inline constexpr uint32_t REG_STAT_DMA_PERF_TIMED = 0x0D0;
inline constexpr uint32_t REG_STAT_DMA_TIMESTAMP = 0x0D8;
inline constexpr uint32_t REG_IRQ_MASK = 0x0E0;
inline constexpr uint32_t REG_IRQ_STATUS = 0x0E8;
// Flash interface: reads 0, writes ignored (no remote update in the model).
inline constexpr uint32_t REG_FLASH_CONTROL = 0x0F0;
inline constexpr uint32_t REG_FLASH_DATA = 0x0F8;
// Bit 0 power over Camera Link on. Only on device id 2; on device id 1 both PoCL
// registers read 0 and ignore writes.
inline constexpr uint32_t REG_POCL_CONTROL = 0x100;
inline constexpr uint32_t REG_POCL_STATUS = 0x108;

// REG_CAMERA_PARAMS fields.
inline constexpr uint64_t CAMERA_LINE_SCAN = 1ull << 0;
inline constexpr int CAMERA_MODE_SHIFT = 1;
inline constexpr uint64_t CAMERA_MODE_MASK = 0x1Full << CAMERA_MODE_SHIFT;
inline constexpr uint64_t CAMERA_PACKED = 1ull << 6;
inline constexpr uint64_t CAMERA_IGNORE_DVAL = 1ull << 7;
inline constexpr uint64_t CAMERA_INVERT_FVAL = 1ull << 8;
inline constexpr uint64_t CAMERA_INVERT_LVAL = 1ull << 9;
inline constexpr uint64_t CAMERA_INVERT_DVAL = 1ull << 10;
inline constexpr uint64_t CAMERA_SWAP_TAPS = 1ull << 11;

inline constexpr uint64_t CONTROL_CAPTURE_ENABLE = 1ull << 0;

// REG_PTRQ_CONTROL bits. A reset forgets the queue's loaded pages; a load fetches
// REG_PTRQ_SIZE entries from REG_PTRQ_ADDRESS through the IOMMU and arms the queue.
inline constexpr uint64_t PTRQ1_RESET = 1ull << 0;
inline constexpr uint64_t PTRQ2_RESET = 1ull << 1;
inline constexpr uint64_t PTRQ1_LOAD = 1ull << 2;
inline constexpr uint64_t PTRQ2_LOAD = 1ull << 3;

// Queue states in REG_PTRQ_STATUS.
inline constexpr uint64_t kPtrqStateEmpty = 0;
inline constexpr uint64_t kPtrqStateLoaded = 1;
inline constexpr uint64_t kPtrqStateActive = 2;

// REG_CC_CONTROL fields.
inline constexpr uint64_t CC_PG_ENABLE = 1ull << 0;
inline constexpr uint64_t CC_PG_MODE = 1ull << 1;  // 1: only NumPulses pulses
inline constexpr int CC_SELECTOR_SHIFT = 2;        // CCn at 2 + 4 (n - 1), 4 bits each

// CC line sources (selector values).
enum CcSource : uint8_t {
  kCcLow = 0,
  kCcHigh = 1,
  kCcMaster = 2,
  kCcMasterInverted = 3,
  kCcSlave = 4,
  kCcSlaveInverted = 5,
  kCcOtherMaster = 6,
  kCcOtherMasterInverted = 7,
  kCcOtherSlave = 8,
  kCcOtherSlaveInverted = 9,
};

// REG_STAT_DMA_PERF fields.
inline constexpr uint64_t DMA_PERF_BUSY = 1ull << 11;
inline constexpr int DMA_PERF_PAGES_SHIFT = 16;
inline constexpr int DMA_PERF_FRAMES_SHIFT = 32;
inline constexpr int DMA_PERF_ABORTS_SHIFT = 48;

// Interrupt sources: bit n of REG_IRQ_STATUS reports source n, bit n of REG_IRQ_MASK
// enables it. Latched sources are cleared by writing 1; UART_RX and UART_TX are level
// sources that follow the UART's state and ignore writes.
inline constexpr uint64_t CL_STATUS = 1ull << 0;  // real-time camera connected, read only
inline constexpr uint64_t CL_CHANGE = 1ull << 1;
inline constexpr uint64_t DMA_0_DONE = 1ull << 2;
inline constexpr uint64_t DMA_1_DONE = 1ull << 3;
inline constexpr uint64_t FIFO_0_OVERRUN = 1ull << 4;
inline constexpr uint64_t FIFO_1_OVERRUN = 1ull << 5;
inline constexpr uint64_t FRAME_DROP = 1ull << 6;
inline constexpr uint64_t UART_RX = 1ull << 7;  // level: RX FIFO not empty
inline constexpr uint64_t UART_TX = 1ull << 8;  // level: transmitter ready for a byte
inline constexpr uint64_t DMA_0_ABORT = 1ull << 9;
inline constexpr uint64_t DMA_1_ABORT = 1ull << 10;
inline constexpr uint64_t PTRQ_0_ABORT = 1ull << 11;
inline constexpr uint64_t PTRQ_1_ABORT = 1ull << 12;
inline constexpr uint64_t IRQ_SOURCES = 0x1FFE;
inline constexpr uint64_t IRQ_LATCHED = IRQ_SOURCES & ~(UART_RX | UART_TX);
// Written to channel 0's REG_IRQ_STATUS: end of interrupt for the whole card.
inline constexpr uint64_t IRQ_END_OF_INTERRUPT = 1ull << 31;
// The mask the driver enables.
inline constexpr uint64_t IRQ_ENABLE_MASK = 0x1EBE;

// REG_POCL_STATUS fields.
inline constexpr uint64_t POCL_SAFE_POWER_MASK = 0x7;
inline constexpr uint64_t POCL_STD_VSENSE = 1ull << 3;
inline constexpr uint64_t POCL_VSENSE = 1ull << 4;
inline constexpr uint64_t POCL_VSENSE_LOW = 1ull << 5;
inline constexpr uint64_t POCL_VSENSE_HIGH = 1ull << 6;
inline constexpr uint64_t POCL_FUSE_TRIP = 1ull << 7;

// UART divisors of the driver's baud-rate table.
inline constexpr uint32_t kUartClockHz = 7812500;
inline constexpr int64_t kUartBitNs = 128;  // per divisor unit

// Pulse-generator time base.
inline constexpr int64_t kPgTickNs = 10;

// PCI identity.
inline constexpr uint16_t kVendorId = 0x7E55;
inline constexpr uint16_t kDeviceIdBasic = 1;  // no power over Camera Link
inline constexpr uint16_t kDeviceIdPoCL = 2;
// The driver module the device host loads for these devices.
inline constexpr const char* kDriverModule = "TV_EX";

}  // namespace tv::cardsim
