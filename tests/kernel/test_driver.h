// The interface of the tests' own driver (test_driver.cpp), shared with the tests.
#pragma once

#include <cstdint>

#define TEST_CTL(fn, method) ((0x8337u << 16) | (0u << 14) | ((fn) << 2) | (method))

// Echo: the output gets the input; information = input length.
#define IOCTL_TEST_ECHO TEST_CTL(0x800, 0)
// The echo with the other transfer methods.
#define IOCTL_TEST_ECHO_IN_DIRECT TEST_CTL(0x820, 1)
#define IOCTL_TEST_ECHO_OUT_DIRECT TEST_CTL(0x821, 2)
#define IOCTL_TEST_ECHO_NEITHER TEST_CTL(0x822, 3)
// Completes with success and information 1000 whatever the output length.
#define IOCTL_TEST_OVERSTATE TEST_CTL(0x823, 0)
// WriteFile stores up to 4096 bytes in the device; ReadFile returns them.
// Kept pending and cancelable until IOCTL_TEST_COMPLETE_PENDING or cancellation.
#define IOCTL_TEST_PENDING TEST_CTL(0x801, 0)
// Completes every kept request from a work item (another thread): success, 4 bytes
// of output = the request's sequence number.
#define IOCTL_TEST_COMPLETE_PENDING TEST_CTL(0x802, 0)
// Completes with the status in the input (u32) after writing the result word
// 0x0BADF00D to the output; information 4.
#define IOCTL_TEST_STATUS TEST_CTL(0x803, 0)
// Counters (TestStats).
#define IOCTL_TEST_STATS TEST_CTL(0x804, 0)
// Output buffer kept pending (OUT_DIRECT); the device fills it by DMA on
// IOCTL_TEST_DMA_FILL; completed by IOCTL_TEST_COMPLETE_PENDING or cancellation.
#define IOCTL_TEST_DIRECT TEST_CTL(0x805, 2)
// Input: u32 offset, u32 length, u32 value seed. The device writes length bytes
// (seed, seed+1, ...) by DMA at that offset of the kept direct buffer.
#define IOCTL_TEST_DMA_FILL TEST_CTL(0x806, 0)
// Forwarded to a sequential queue that keeps it until IOCTL_TEST_SEQ_RELEASE;
// output u32 = order of presentation.
#define IOCTL_TEST_SEQ TEST_CTL(0x807, 0)
#define IOCTL_TEST_SEQ_RELEASE TEST_CTL(0x808, 0)
// Writes and reads back a register of window 0 (input u64) -> output u64.
#define IOCTL_TEST_REGISTER TEST_CTL(0x809, 0)
// Output is the file name the handle was opened with (UTF-16, no terminator).
#define IOCTL_TEST_FILE_NAME TEST_CTL(0x80A, 0)

// A work item that is not serialised takes the device lock (WdfObjectAcquireLock),
// keeps it for the milliseconds in the input (u32) while it changes a value that
// the device's callbacks read, and completes the request once it let go.
#define IOCTL_TEST_HOLD_DEVICE_LOCK TEST_CTL(0x80B, 0)

// Driver faults the framework's request checker must catch: completing twice,
// completing while marked cancelable, keeping a request without a cancel routine.
#define IOCTL_TEST_COMPLETE_TWICE TEST_CTL(0x810, 0)
#define IOCTL_TEST_COMPLETE_CANCELABLE TEST_CTL(0x811, 0)
#define IOCTL_TEST_LEAK TEST_CTL(0x812, 0)

struct TestStats {
  uint32_t creates;
  uint32_t closes;
  uint32_t cancels;  // cancel routines run
  uint32_t kept;     // requests kept pending now
  uint32_t isrs;
  uint32_t dpcs;
  uint32_t seqPresented;
  uint32_t instance;
  uint32_t stops;    // stop callbacks of the main queue (power down, removal)
  uint32_t resumes;  // resume callbacks
  // I/O-control callbacks that found the device lock's holder halfway through its
  // change (IOCTL_TEST_HOLD_DEVICE_LOCK): never, if the lock keeps them out.
  uint32_t lockOverlaps;
  // I/O-control callbacks that came before prepare-hardware and D0 entry had
  // finished: never, if the queues hold what arrives until then.
  uint32_t beforeStart;
};

// {6B1B0F5E-2C4D-4E8A-9A37-0C1D2E3F4A5B}
#define TEST_INTERFACE_GUID                          \
  {                                                  \
    0x6B1B0F5E, 0x2C4D, 0x4E8A, {                    \
      0x9A, 0x37, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B \
    }                                                \
  }

// Test device registers (window 0).
#define TESTDEV_SCRATCH 0x00
#define TESTDEV_DMA_ADDRESS 0x08
#define TESTDEV_DMA_LENGTH 0x10
#define TESTDEV_DMA_SEED 0x18
#define TESTDEV_DMA_GO 0x20      // write 1: DMA, then interrupt
#define TESTDEV_IRQ_STATUS 0x28  // read: pending bits; write: acknowledge
#define TESTDEV_IRQ_ENABLE 0x30
// Read by prepare-hardware; the device model may hold that read (a slow card).
#define TESTDEV_PREPARE_GATE 0x38
