// Serial time-outs at the limits of their arithmetic: a practically infinite read
// waits (it neither completes at once nor overflows), and one that fits fires on
// time.
#include "uart_fixture.h"

namespace tvex_test {
namespace {

// Reads of 60,000 bytes through the virtual COM port of channel 0, where nothing
// arrives.
class LongReadTest : public UartTest {
 protected:
  void SetUp() override {
    UartTest::SetUp();
    ASSERT_EQ(
        c().Call(TVEXCTL_UART_CREATE_SERIAL_PORT, Bytes(_TVExUartSerialPort_In{{0, h()}, 7}), 4)
            .Result(),
        0u);
    port_ = CreateFileW(u"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    CloseHandle(ov_.hEvent);
    if (client_) c().Call(TVEXCTL_UART_DELETE_SERIAL_PORT, Header(0, h()), 4);
    UartTest::TearDown();
  }
  // Starts the read with the multiplier; true when it is pending.
  bool StartRead(DWORD multiplier) {
    COMMTIMEOUTS t{0, multiplier, 0, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(port_, &t));
    bool pending = !ReadFile(port_, buffer_.data(), DWORD(buffer_.size()), nullptr, &ov_) &&
                   GetLastError() == ERROR_IO_PENDING;
    // The clock moves only once the driver holds the read (its due time is taken
    // then): a request on the same handle is dispatched after it, and the device's
    // work queued by then (the read's way to the serial queue) is flushed.
    COMMTIMEOUTS now{};
    EXPECT_TRUE(GetCommTimeouts(port_, &now));
    host_.Flush();
    return pending;
  }
  // Moves the card's clock by `ms` at once, then gives the timer thread `realMs` of
  // real time (it reads the clock every few milliseconds); true once the read ended.
  bool DoneAfter(int64_t ms, int realMs = 200) {
    clock_->Advance(ms * 1000000);
    card().Poll();
    for (int i = 0; i < realMs; ++i) {
      if (WaitForSingleObject(ov_.hEvent, 0) == WAIT_OBJECT_0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WaitForSingleObject(ov_.hEvent, 0) == WAIT_OBJECT_0;
  }

  HANDLE port_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(60000);
};

// 0xFFFFFFFF ms per byte: the total overflows the timer's units many times over,
// so the read waits for good; it ends when cancelled.
TEST_F(LongReadTest, PracticallyInfiniteReadWaits) {
  ASSERT_TRUE(StartRead(0xFFFFFFFF));
  EXPECT_FALSE(DoneAfter(1000));
  EXPECT_FALSE(DoneAfter(int64_t(1) << 40));  // some 35 years later
  ASSERT_TRUE(CancelIoEx(port_, &ov_));
  DWORD n = 1;
  EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(n, 0u);
}

// 1000 ms per byte: 60,000,000 ms in all, exact in every unit on the way; the read
// times out with nothing, neither before nor long after.
TEST_F(LongReadTest, LongReadThatFitsTimesOutOnTime) {
  ASSERT_TRUE(StartRead(1000));
  EXPECT_FALSE(DoneAfter(60000000 - 1000));
  EXPECT_TRUE(DoneAfter(2000, 10000));
  DWORD n = 1;
  EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, TRUE));
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace tvex_test
