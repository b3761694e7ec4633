// A client that owns both serial channels, on a manual clock that the test moves,
// with the card stepped: serial bytes move only when the test polls.
#pragma once

#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "win32/clock.h"

namespace tvex_test {

// One overlapped request left in flight. Thread-bound.
class InFlight {
 public:
  InFlight(HANDLE h, DWORD code, std::vector<uint8_t> in, DWORD outSize)
      : h_(h), in_(std::move(in)), out_(outSize, 0xCC) {
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(h, code, in_.empty() ? nullptr : in_.data(), DWORD(in_.size()),
                              out_.empty() ? nullptr : out_.data(), outSize, nullptr, &ov_);
    pending_ = !ok && GetLastError() == ERROR_IO_PENDING;
  }
  ~InFlight() {
    if (!Done()) {
      CancelIoEx(h_, &ov_);
      DWORD n;
      GetOverlappedResult(h_, &ov_, &n, TRUE);
    }
    CloseHandle(ov_.hEvent);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  bool Done() const { return WaitForSingleObject(ov_.hEvent, 0) == WAIT_OBJECT_0; }
  // Waits in real time (the manual clock does not move by itself).
  bool WaitDone(int ms = 5000) const {
    for (int i = 0; i < ms && !Done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Done();
  }
  Reply Take() {
    Reply r;
    WaitDone();
    r.ok = GetOverlappedResult(h_, &ov_, &r.bytes, FALSE);
    r.error = r.ok ? 0 : GetLastError();
    r.data = out_;
    return r;
  }
  bool WasPending() const { return pending_; }

 private:
  HANDLE h_;
  OVERLAPPED ov_{};
  std::vector<uint8_t> in_, out_;
  bool pending_ = false;
};

inline std::vector<uint8_t> ReadIn(uint8_t ch, uint32_t handle, uint32_t length,
                                   uint32_t timeout = 0) {
  return Bytes(_TVExUartRead_In{{ch, handle}, length, timeout});
}
inline std::vector<uint8_t> WriteIn(uint8_t ch, uint32_t handle, const std::string& data,
                                    uint32_t timeout = 0, uint32_t length = UINT32_MAX) {
  _TVExUartWrite_In in{
      {ch, handle}, {}, length == UINT32_MAX ? uint32_t(data.size()) : length, timeout};
  memcpy(in.data, data.data(), std::min<size_t>(data.size(), sizeof in.data));
  return Bytes(in);
}

class UartTest : public DriverTest {
 protected:
  void SetUp() override {
    // The driver's start-up waits on the clock, so the manual one comes after it.
    StartHost();
    clock_ = std::make_unique<tv::ManualClock>(1000000000LL);
    scoped_ = std::make_unique<tv::ScopedClock>(*clock_);
    client_ = std::make_unique<Client>();
    client_->GetHandle();
    ASSERT_EQ(
        client_->SetMask((1u << TVEX_ACCESS_UART_0_N) | (1u << TVEX_ACCESS_UART_1_N)).Result(), 0u);
  }
  void TearDown() override {
    client_.reset();
    scoped_.reset();
    StopHost();
  }

  // Starts the host again (options are read at driver entry).
  void Restart() {
    client_.reset();
    scoped_.reset();
    StopHost();
    StartHost();
    scoped_ = std::make_unique<tv::ScopedClock>(*clock_);
    client_ = std::make_unique<Client>();
    client_->GetHandle();
    ASSERT_EQ(
        client_->SetMask((1u << TVEX_ACCESS_UART_0_N) | (1u << TVEX_ACCESS_UART_1_N)).Result(), 0u);
  }

  Client& c() { return *client_; }
  // A request served after everything this client sent before it: the clock moves
  // only once the driver holds the requests in flight.
  void Barrier() { c().Call(TVEXCTL_UART_GET_RX_COUNT, Header(0, h()), 8); }
  // Starts a read or write and returns once the driver has taken it: the channel's
  // error word, set by a refused rate beforehand, is cleared when the request begins.
  std::unique_ptr<InFlight> Start(uint8_t ch, DWORD code, std::vector<uint8_t> in, DWORD out) {
    c().Call(TVEXCTL_SET_UART_BR, Bytes(_TVExUartBaudRate_In{{ch, h()}, 300, 0}), 4);
    auto r = std::make_unique<InFlight>(c().Raw(), code, std::move(in), out);
    for (int i = 0; i < 5000; ++i) {
      auto last = c().Call(TVEXCTL_GET_LAST_ERROR, Header(ch, h()), 28).As<_TVExLastError_Out>();
      if (last.UART[ch] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
  }
  uint32_t h() { return client_->handle(); }

  // Moves the clock in 1 ms steps, letting the card send and receive what is due.
  void Step(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_->Advance(1000000);
      card().Poll();
    }
  }
  // Steps until `done` holds (at most `limitMs` of card time).
  template <typename F>
  bool StepUntil(F done, int limitMs = 2000) {
    for (int i = 0; i < limitMs; ++i) {
      if (done()) return true;
      Step(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
  }
  void SetTimeouts(uint8_t ch, _TVExUartTimeouts t) {
    Reply r = c().Call(TVEXCTL_SET_UART_TIMEOUT, Bytes(_TVExUartTimeouts_In{{ch, h()}, t}), 4);
    ASSERT_TRUE(r.ok);
  }
  uint32_t RxCount(uint8_t ch) {
    return c().Call(TVEXCTL_UART_GET_RX_COUNT, Header(ch, h()), 8).As<_TVExUartRxCount_Out>().count;
  }
  void Serial(int port, const char* mode) {
    ASSERT_EQ(card().Control("serial " + std::to_string(port) + " " + mode), "ok");
  }
  // Sends bytes through the card and waits until the write has completed.
  Reply Send(uint8_t ch, const std::string& data) {
    InFlight w(c().Raw(), TVEXCTL_UART_WRITE, WriteIn(ch, h(), data), 8);
    Barrier();
    EXPECT_TRUE(StepUntil([&] { return w.Done(); }));
    return w.Take();
  }

  std::unique_ptr<tv::ManualClock> clock_;
  std::unique_ptr<tv::ScopedClock> scoped_;
  std::unique_ptr<Client> client_;
};

}  // namespace tvex_test
