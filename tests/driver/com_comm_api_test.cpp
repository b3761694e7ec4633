// The serial communication calls of the Win32 layer driving the virtual COM port of
// channel 0, with the card's serial line in echo mode.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "uart_fixture.h"

namespace tvex_test {
namespace {

class CommApiTest : public UartTest {
 protected:
  void SetUp() override {
    UartTest::SetUp();
    ASSERT_EQ(
        c().Call(TVEXCTL_UART_CREATE_SERIAL_PORT, Bytes(_TVExUartSerialPort_In{{0, h()}, 5}), 4)
            .Result(),
        0u);
    Serial(0, "echo");
    port_ = CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    if (client_) c().Call(TVEXCTL_UART_DELETE_SERIAL_PORT, Header(0, h()), 4);
    UartTest::TearDown();
  }
  // Writes through the port and waits until the write has completed.
  void WriteAndEcho(const std::string& text) {
    OVERLAPPED wo{};
    wo.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WriteFile(port_, text.data(), DWORD(text.size()), nullptr, &wo);
    Barrier();
    DWORD written = 0;
    EXPECT_TRUE(StepUntil([&] { return WaitForSingleObject(wo.hEvent, 0) == WAIT_OBJECT_0; }));
    EXPECT_TRUE(GetOverlappedResult(port_, &wo, &written, TRUE));
    EXPECT_EQ(written, text.size());
    CloseHandle(wo.hEvent);
  }

  HANDLE port_ = INVALID_HANDLE_VALUE;
};

struct StateCase {
  const char* name;
  DWORD baud;
  BYTE byteSize, parity, stopBits;
  bool ok;
};

class CommStateTest : public CommApiTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CommStateTest, SetThenRead) {
  const StateCase& row = GetParam();
  DCB before{};
  ASSERT_TRUE(GetCommState(port_, &before));
  DCB dcb = before;
  dcb.BaudRate = row.baud;
  dcb.ByteSize = row.byteSize;
  dcb.Parity = row.parity;
  dcb.StopBits = row.stopBits;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  EXPECT_EQ(bool(SetCommState(port_, &dcb)), row.ok) << GetLastError();
  DCB after{};
  ASSERT_TRUE(GetCommState(port_, &after));
  EXPECT_EQ(after.DCBlength, sizeof(DCB));
  EXPECT_TRUE(after.fBinary);
  EXPECT_EQ(after.BaudRate, row.ok ? row.baud : before.BaudRate);
  EXPECT_EQ(after.ByteSize, 8);
  EXPECT_EQ(after.Parity, NOPARITY);
  EXPECT_EQ(after.StopBits, ONESTOPBIT);
  if (row.ok) {
    // The DTR and RTS lines followed the DCB.
    DWORD lines = 0, bytes = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok =
        DeviceIoControl(port_, (0x1Bu << 16) | (30u << 2), nullptr, 0, &lines, 4, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
      ok = GetOverlappedResult(port_, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommStateTest,
    ::testing::Values(StateCase{"Rate9600_8N1", CBR_9600, 8, NOPARITY, ONESTOPBIT, true},
                      StateCase{"Rate19200_8N1", CBR_19200, 8, NOPARITY, ONESTOPBIT, true},
                      StateCase{"RateRefused", CBR_4800, 8, NOPARITY, ONESTOPBIT, false},
                      StateCase{"ByteSizeInvalid", CBR_9600, 9, NOPARITY, ONESTOPBIT, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommApiTest, TimeoutsEchoQueueAndPurge) {
  COMMTIMEOUTS set{7, 3, 5000, 2, 5000};
  ASSERT_TRUE(SetCommTimeouts(port_, &set));
  COMMTIMEOUTS got{};
  ASSERT_TRUE(GetCommTimeouts(port_, &got));
  EXPECT_EQ(0, memcmp(&got, &set, sizeof set));
  set = {0, 0, 5000, 0, 5000};
  ASSERT_TRUE(SetCommTimeouts(port_, &set));

  // A write comes back through the echo and a read takes it.
  OVERLAPPED ro{};
  ro.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char in[5] = {};
  ReadFile(port_, in, sizeof in, nullptr, &ro);
  WriteAndEcho("hello");
  ASSERT_TRUE(StepUntil([&] { return WaitForSingleObject(ro.hEvent, 0) == WAIT_OBJECT_0; }));
  DWORD read = 0;
  ASSERT_TRUE(GetOverlappedResult(port_, &ro, &read, TRUE));
  CloseHandle(ro.hEvent);
  EXPECT_EQ(std::string(in, read), "hello");

  // Echoed bytes nobody reads are counted in the input queue, until purged.
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(port_, &mask));
  EXPECT_EQ(mask, DWORD(EV_RXCHAR));
  WriteAndEcho("abc");
  ASSERT_TRUE(StepUntil([&] { return RxCount(0) == 3; }));
  DWORD errors = 0xFFFF;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.cbInQue, 3u);
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, DWORD(EV_RXCHAR));
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(port_, nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 0u);
  // Flags outside the four are refused by the device.
  EXPECT_FALSE(PurgeComm(port_, 0x10));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  ASSERT_TRUE(SetupComm(port_, 8192, 8192));
  COMMPROP prop{};
  ASSERT_TRUE(GetCommProperties(port_, &prop));
  EXPECT_EQ(prop.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(prop.wPacketVersion, 2);
  EXPECT_EQ(prop.dwServiceMask, 1u);
}

// Ports opened to wait for the line while another client claims it. Until its
// turn a port's lines show the line not clear and it may do nothing but wait; the
// first in line gets the line at the claimer's release (its wait ends with CTS)
// and holds it as any COM client does, so the claimer is refused from then on; the
// next gets it when that one closes, and one that closes before its turn leaves
// the line as it found it.
class CommTurnTest : public CommApiTest {
 protected:
  void SetUp() override {
    CommApiTest::SetUp();
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(port_, &lines));
    EXPECT_EQ(lines, DWORD(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
    ASSERT_EQ(c().SetMask(0).Result(), 0u);  // the port's maker lets the line go
    claimer_ = std::make_unique<Client>();
    claimer_->GetHandle();
    ASSERT_EQ(claimer_->SetMask(kLine).Result(), 0u);
  }
  void TearDown() override {
    claimer_.reset();
    CommApiTest::TearDown();
  }
  static HANDLE OpenTurn() {
    return CreateFileW(u"\\\\.\\COM5\\turn", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
  // The turn wait of `port`, left pending. It is not left behind while pending: its
  // end is written into the OVERLAPPED and the event word, so they live on the heap
  // and go only once the request has ended (cancelled here if the port is still
  // open, ended by the close otherwise).
  struct TurnWait {
    struct Slot {
      OVERLAPPED ov{};
      DWORD events = 0;
    };
    explicit TurnWait(HANDLE port) : port(port), slot(std::make_unique<Slot>()), ov(slot->ov) {
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      // A wait the driver answers at once completes here, its event set as well.
      if (!WaitCommEvent(port, &slot->events, &ov)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
      }
    }
    ~TurnWait() {
      if (WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) CancelIoEx(port, &ov);
      if (!Ends()) {
        ADD_FAILURE() << "a pending wait did not end";
        (void)slot.release();  // still the driver's to complete into
        return;
      }
      CloseHandle(ov.hEvent);
    }
    // Whether the wait is still pending after the requests sent before this call
    // could have been served.
    bool Pending() {
      DWORD lines = 0;
      GetCommModemStatus(port, &lines);
      return WaitForSingleObject(ov.hEvent, 0) == WAIT_TIMEOUT;
    }
    // Whether it ends (then with `events()`) within a bound that only ends a hang.
    // The fixture's clock is a manual one, so the bound is kept in real time here.
    bool Ends() {
      return tv::test::WaitFor([&] { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; });
    }
    DWORD events() const { return slot->events; }
    HANDLE port;
    std::unique_ptr<Slot> slot;
    OVERLAPPED& ov;
  };

  static constexpr uint32_t kLine = 1u << TVEX_ACCESS_UART_0_N;
  std::unique_ptr<Client> claimer_;  // another client, which claims the line
};

TEST_F(CommTurnTest, TheFirstInLineGetsTheLineAtTheRelease) {
  HANDLE first = OpenTurn(), second = OpenTurn();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY)) << "a plain open is refused as before";
  DWORD lines = 0xFF;
  ASSERT_TRUE(GetCommModemStatus(first, &lines));
  EXPECT_EQ(lines, 0u);
  COMMTIMEOUTS t{};
  EXPECT_FALSE(SetCommTimeouts(first, &t));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  OVERLAPPED wo{};
  wo.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!WriteFile(first, "i\r", 2, nullptr, &wo) && GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(first, &wo, &written, TRUE));
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  CloseHandle(wo.hEvent);

  TurnWait firstWait(first), secondWait(second);
  EXPECT_TRUE(firstWait.Pending());
  ASSERT_EQ(claimer_->SetMask(0).Result(), 0u);
  EXPECT_TRUE(firstWait.Ends());
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(first, &firstWait.ov, &n, TRUE));
  EXPECT_EQ(firstWait.events(), DWORD(EV_CTS));
  EXPECT_TRUE(secondWait.Pending());
  EXPECT_EQ(claimer_->SetMask(kLine).Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  ASSERT_TRUE(GetCommModemStatus(first, &lines));
  EXPECT_EQ(lines, DWORD(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
  port_ = first;
  WriteAndEcho("ab");
  port_ = INVALID_HANDLE_VALUE;

  CloseHandle(first);
  // The line is handed on once quiet after the echo, in card time.
  EXPECT_TRUE(
      StepUntil([&] { return WaitForSingleObject(secondWait.ov.hEvent, 0) == WAIT_OBJECT_0; }));
  EXPECT_TRUE(GetOverlappedResult(second, &secondWait.ov, &n, TRUE));
  EXPECT_EQ(claimer_->SetMask(kLine).Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  CloseHandle(second);
  EXPECT_EQ(claimer_->SetMask(kLine).Result(), 0u);
}

// A port that looked at its lines (the line not clear) and then waits, its turn
// given in between: the wait ends with CTS, as a wait already kept at the release
// would have, whether its status read after the release is served before or after
// the wait (the main queue serves a port's requests on several threads). Its next
// wait is that of any COM client.
struct TurnOrderCase {
  const char* name;
  bool statusFirst;  // the status read is answered before the wait is sent
};

void PrintTo(const TurnOrderCase& c, std::ostream* out) {
  *out << c.name;
}

class CommTurnOrderTest : public CommTurnTest,
                          public ::testing::WithParamInterface<TurnOrderCase> {};

TEST_P(CommTurnOrderTest, AWaitAfterItsTurnCameEndsWithCts) {
  HANDLE port = OpenTurn();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DWORD lines = 0xFF;
  ASSERT_TRUE(GetCommModemStatus(port, &lines));
  EXPECT_EQ(lines, 0u);
  ASSERT_EQ(claimer_->SetMask(0).Result(), 0u);
  if (GetParam().statusFirst) {
    ASSERT_TRUE(GetCommModemStatus(port, &lines));
    EXPECT_EQ(lines, DWORD(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
  }
  {
    TurnWait turn(port);
    if (!GetParam().statusFirst) GetCommModemStatus(port, &lines);
    ASSERT_TRUE(turn.Ends()) << "the wait is kept";
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &turn.ov, &n, TRUE));
    EXPECT_EQ(turn.events(), DWORD(EV_CTS));
  }
  ASSERT_TRUE(GetCommModemStatus(port, &lines));
  EXPECT_EQ(lines, DWORD(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
  TurnWait wait(port);
  EXPECT_TRUE(wait.Pending()) << "nothing received";
  CloseHandle(port);
}

INSTANTIATE_TEST_SUITE_P(Order, CommTurnOrderTest,
                         ::testing::Values(TurnOrderCase{"StatusReadAfterTheWait", false},
                                           TurnOrderCase{"StatusReadBeforeTheWait", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommTurnTest, APortThatLeavesBeforeItsTurnLeavesTheLine) {
  HANDLE port = OpenTurn();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  {
    TurnWait wait(port);
    EXPECT_TRUE(wait.Pending());
    CloseHandle(port);
  }
  // CloseHandle does not wait for a file whose request the driver kept: should the
  // release come before the driver has closed it, the line passes through it.
  ASSERT_EQ(claimer_->SetMask(0).Result(), 0u);
  EXPECT_TRUE(tv::test::WaitFor([&] { return claimer_->SetMask(kLine).Result() == 0u; }));
}

// A handle's small requests do not wait behind its large ones: neither after a
// large request the driver keeps (a write the line has not sent, the clock standing
// still) nor, once a large request has ended, behind a later one it keeps.
struct LargeCase {
  const char* name;
  bool largeKept;  // else the large request ends and a later small one is kept
};

void PrintTo(const LargeCase& c, std::ostream* out) {
  *out << c.name;
}

class CommLargeRequestTest : public CommApiTest, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(CommLargeRequestTest, LaterSmallRequestsDoNotWaitBehindIt) {
  const std::string large(5000, 'x');
  OVERLAPPED kept{};
  kept.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD events = 0;
  if (GetParam().largeKept) {
    EXPECT_FALSE(WriteFile(port_, large.data(), DWORD(large.size()), nullptr, &kept));
  } else {
    OVERLAPPED wo{};
    wo.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WriteFile(port_, large.data(), DWORD(large.size()), nullptr, &wo);
    EXPECT_TRUE(tv::test::WaitFor([&] {
      Step(10);
      return WaitForSingleObject(wo.hEvent, 0) == WAIT_OBJECT_0;
    }));
    CloseHandle(wo.hEvent);
    // A wait for an event the echo never brings.
    ASSERT_TRUE(SetCommMask(port_, EV_BREAK));
    EXPECT_FALSE(WaitCommEvent(port_, &events, &kept));
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  std::atomic<bool> answered{false};
  std::thread status([&] {
    DWORD lines = 0;
    EXPECT_TRUE(GetCommModemStatus(port_, &lines));
    answered = true;
  });
  EXPECT_TRUE(tv::test::WaitFor([&] { return answered.load(); }))
      << "the status read waits for the clock";
  while (!answered) Step(5);
  status.join();
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(
      tv::test::WaitFor([&] { return WaitForSingleObject(kept.hEvent, 0) == WAIT_OBJECT_0; }));
  CloseHandle(kept.hEvent);
}

INSTANTIATE_TEST_SUITE_P(Table, CommLargeRequestTest,
                         ::testing::Values(LargeCase{"AfterAKeptLargeWrite", true},
                                           LargeCase{"AfterALargeRequestThatEnded", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommApiTest, ClosedHandleIsRefused) {
  HANDLE bad = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(bad));
  DCB dcb{};
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  COMMTIMEOUTS t{};
  COMSTAT stat{};
  COMMPROP prop{};
  DWORD value = 0;
  const std::pair<const char*, std::function<BOOL()>> calls[] = {
      {"SetCommState", [&] { return SetCommState(bad, &dcb); }},
      {"GetCommState", [&] { return GetCommState(bad, &dcb); }},
      {"SetCommTimeouts", [&] { return SetCommTimeouts(bad, &t); }},
      {"GetCommTimeouts", [&] { return GetCommTimeouts(bad, &t); }},
      {"PurgeComm", [&] { return PurgeComm(bad, PURGE_RXCLEAR); }},
      {"SetCommMask", [&] { return SetCommMask(bad, EV_RXCHAR); }},
      {"GetCommMask", [&] { return GetCommMask(bad, &value); }},
      {"WaitCommEvent", [&] { return WaitCommEvent(bad, &value, nullptr); }},
      {"ClearCommError", [&] { return ClearCommError(bad, &value, &stat); }},
      {"SetupComm", [&] { return SetupComm(bad, 4096, 4096); }},
      {"GetCommProperties", [&] { return GetCommProperties(bad, &prop); }},
      {"GetCommModemStatus", [&] { return GetCommModemStatus(bad, &value); }},
  };
  for (const auto& [name, call] : calls) {
    SetLastError(0);
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << name;
  }
}

}  // namespace
}  // namespace tvex_test
