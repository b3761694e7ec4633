// Register map of one channel's 4 KiB window. Every register is 64 bits wide at a
// multiple of 8 and is accessed with one 64-bit load or store.
#pragma once

#define TVEX_WINDOW_SIZE 0x1000u

#define REG_TEST_PATTERN 0x000u
#define REG_FPGA_REVISION 0x008u
#define REG_CONTROL 0x010u
#define REG_CAMERA_PARAMS 0x018u
#define REG_LINE_SCAN 0x020u
#define REG_STAT_CL_CLOCK_RATE 0x028u
#define REG_UART_BAUD 0x030u
#define REG_UART_DATA 0x038u
#define REG_PTRQ_CONTROL 0x040u
#define REG_PTRQ_ADDRESS 0x048u
#define REG_PTRQ_SIZE 0x050u
#define REG_PTRQ_STATUS 0x058u
#define REG_CC_CONTROL 0x060u
#define REG_CC_GRANULARITY 0x068u
#define REG_CC_MASTER_WIDTH 0x070u
#define REG_CC_MASTER_PERIOD 0x078u
#define REG_CC_NUM_PULSES 0x080u
#define REG_CC_SLAVE_DELAY 0x088u
#define REG_CC_SLAVE_WIDTH 0x090u
#define REG_STAT_BUFFER_STATUS 0x0A0u
#define REG_STAT_NUM_PIXELS 0x0A8u
#define REG_STAT_NUM_LINES 0x0B0u
#define REG_STAT_NUM_DROP 0x0B8u
#define REG_STAT_NUM_OVERRUN 0x0C0u
#define REG_STAT_DMA_PERF 0x0C8u
#define REG_STAT_DMA_PERF_TIMED 0x0D0u
#define REG_STAT_DMA_TIMESTAMP 0x0D8u
#define REG_IRQ_MASK 0x0E0u
#define REG_IRQ_STATUS 0x0E8u
#define REG_FLASH_CONTROL 0x0F0u
#define REG_FLASH_DATA 0x0F8u
#define REG_POCL_CONTROL 0x100u
#define REG_POCL_STATUS 0x108u

// Field specs of Card_ReadField: bits 0-5 lowest bit, bits 8-13 highest bit.
#define TVEX_FIELD(low, high) ((USHORT)(((high) << 8) | (low)))
#define TVEX_FIELD_ALL TVEX_FIELD(0, 63)

// Interrupt sources (REG_IRQ_STATUS / REG_IRQ_MASK).
#define IRQ_CL_STATUS (1ull << 0)
#define IRQ_CL_CHANGE (1ull << 1)
#define IRQ_DMA_0_DONE (1ull << 2)
#define IRQ_DMA_1_DONE (1ull << 3)
#define IRQ_FIFO_0_OVERRUN (1ull << 4)
#define IRQ_FIFO_1_OVERRUN (1ull << 5)
#define IRQ_FRAME_DROP (1ull << 6)
#define IRQ_UART_RX (1ull << 7)
#define IRQ_UART_TX (1ull << 8)
#define IRQ_DMA_0_ABORT (1ull << 9)
#define IRQ_DMA_1_ABORT (1ull << 10)
#define IRQ_PTRQ_0_ABORT (1ull << 11)
#define IRQ_PTRQ_1_ABORT (1ull << 12)
#define IRQ_ENABLE_MASK 0x1EBEull
#define IRQ_END_OF_INTERRUPT 0x80000000ull

// REG_CC_CONTROL fields.
#define CC_PG_ENABLE_BIT 0
#define CC_PG_MODE_BIT 1
#define CC_SELECTOR_SHIFT 2
