// Virtual COM ports: the names in the device namespace and the SERIALCOMM map, a
// plain serial client on \\.\COM5, and the standard serial requests.
#include <atomic>
#include <thread>

#include "com_ports.h"
#include "uart_fixture.h"

namespace tvex_test {
namespace {

// The standard serial request codes (device type 0x1B, buffered).
constexpr DWORD Serial(DWORD function) {
  // Packs the fields as CTL_CODE does: device type from bit 16, function number from bit 2, and
  // zero for both the access bits (any access) and the method bits. Serial(20), the baud rate
  // query, gives 0x1B0000 | 0x50 = 0x1B0050.
  return (0x1Bu << 16) | (function << 2);
}
constexpr DWORD IOCTL_SERIAL_SET_BAUD_RATE = Serial(1);
constexpr DWORD IOCTL_SERIAL_SET_QUEUE_SIZE = Serial(2);
constexpr DWORD IOCTL_SERIAL_SET_LINE_CONTROL = Serial(3);
constexpr DWORD IOCTL_SERIAL_SET_BREAK_ON = Serial(4);
constexpr DWORD IOCTL_SERIAL_SET_TIMEOUTS = Serial(7);
constexpr DWORD IOCTL_SERIAL_GET_TIMEOUTS = Serial(8);
constexpr DWORD IOCTL_SERIAL_SET_WAIT_MASK = Serial(17);
constexpr DWORD IOCTL_SERIAL_WAIT_ON_MASK = Serial(18);
constexpr DWORD IOCTL_SERIAL_PURGE = Serial(19);
constexpr DWORD IOCTL_SERIAL_GET_BAUD_RATE = Serial(20);
constexpr DWORD IOCTL_SERIAL_GET_LINE_CONTROL = Serial(21);
constexpr DWORD IOCTL_SERIAL_GET_MODEMSTATUS = Serial(26);
constexpr DWORD IOCTL_SERIAL_GET_COMMSTATUS = Serial(27);
constexpr DWORD IOCTL_SERIAL_GET_PROPERTIES = Serial(29);
constexpr DWORD IOCTL_SERIAL_GET_DTRRTS = Serial(30);
constexpr DWORD IOCTL_SERIAL_CONFIG_SIZE = Serial(32);
constexpr DWORD IOCTL_SERIAL_GET_COMMCONFIG = Serial(33);
constexpr DWORD IOCTL_SERIAL_GET_MODEM_CONTROL = Serial(37);
constexpr uint32_t SERIAL_EV_RXCHAR = 1;
constexpr uint32_t SERIAL_PURGE_RXCLEAR = 8;

using tv::test::SerialComm;

class ComTest : public UartTest {
 protected:
  using UartTest::Serial;
  // Names outlive the device that made them, as on any system: each test removes its own.
  void TearDown() override {
    // The results are ignored on purpose: a test may have deleted its port already, and deleting
    // on a channel without one just fails. The deletes go before the base class's TearDown, while
    // the client they are sent through still exists.
    if (client_) {
      Delete(0);
      Delete(1);
    }
    UartTest::TearDown();
  }
  Reply Create(uint8_t ch, uint32_t number) {
    // The 4-byte reply is the result word that Result() reads: 0 once the port exists. A refused
    // request fails as a whole and still carries its error in that word, so tests can check ok and
    // Result() separately.
    return c().Call(TVEXCTL_UART_CREATE_SERIAL_PORT,
                    Bytes(_TVExUartSerialPort_In{{ch, h()}, number}), 4);
  }
  Reply Delete(uint8_t ch) { return c().Call(TVEXCTL_UART_DELETE_SERIAL_PORT, Header(ch, h()), 4); }
};

// A serial client's handle, as a terminal program opens it.
class Port {
 public:
  explicit Port(const char16_t* name) {
    // Share mode 0 makes the open exclusive. The overlapped flag lets a read or a wait stay
    // pending on this handle while the same thread issues further requests on it.
    h_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~Port() {
    if (Valid()) CloseHandle(h_);
  }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Raw() const { return h_; }
  // Takes the reply before returning, so it suits requests that finish by themselves. One that has
  // to stay pending is held in an InFlight by the test instead.
  Reply Io(DWORD code, const std::vector<uint8_t>& in, DWORD out) {
    InFlight r(h_, code, in, out);
    return r.Take();
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

template <typename T>
std::vector<uint8_t> Value(T v) {
  return Bytes(v);
}

TEST_F(ComTest, TwoPortsCreatedUsedAndDeleted) {
  Reply first = Create(0, 5);
  ASSERT_EQ(first.Result(), 0u) << first.ok << " " << first.error;
  ASSERT_EQ(Create(1, 6).Result(), 0u);
  // Compared without regard to order, since the order in which registry values are listed is no
  // part of what is tested.
  EXPECT_THAT(SerialComm(), ::testing::UnorderedElementsAre(u"COM5", u"COM6"));

  // The read below can only finish with the written text if the far end sends it back.
  Serial(0, "echo");
  {
    // The inner block closes this handle before Delete(0), so the port is deleted with no client
    // on it.
    Port port(u"\\\\.\\COM5");
    ASSERT_TRUE(port.Valid());
    // Interval and per-byte parts are 0, leaving a flat 5000 ms for a read and for a write. Under
    // the initial values in the GetTimeouts row (1 ms a byte plus 10 ms) this 12-byte read would
    // have only 12 + 10 = 22 ms.
    ASSERT_TRUE(
        port.Io(IOCTL_SERIAL_SET_TIMEOUTS, Value(_TVExUartTimeouts{0, 0, 5000, 0, 5000}), 0).ok);
    // A write and a read through WriteFile and ReadFile.
    const char text[] = "hello camera";
    OVERLAPPED wo{}, ro{};
    // Manual-reset events: the zero-length wait that polls the read leaves its event signalled for
    // GetOverlappedResult.
    wo.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ro.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char got[sizeof text - 1] = {};
    // The read is posted before the write, so it is already there when the echo arrives. Both
    // return values are ignored because an overlapped call normally reports failure with
    // ERROR_IO_PENDING; the outcome is taken from GetOverlappedResult.
    ReadFile(port.Raw(), got, sizeof got, nullptr, &ro);
    WriteFile(port.Raw(), text, sizeof text - 1, nullptr, &wo);
    Barrier();
    // Polls without blocking, as a wait inside the condition would keep StepUntil from taking its
    // next step.
    ASSERT_TRUE(StepUntil([&] { return WaitForSingleObject(ro.hEvent, 0) == WAIT_OBJECT_0; }));
    DWORD written = 0, read = 0;
    EXPECT_TRUE(GetOverlappedResult(port.Raw(), &wo, &written, TRUE));
    EXPECT_TRUE(GetOverlappedResult(port.Raw(), &ro, &read, TRUE));
    EXPECT_EQ(written, sizeof text - 1);
    ASSERT_EQ(read, sizeof got);
    EXPECT_EQ(std::string(got, sizeof got), std::string(text));
    CloseHandle(wo.hEvent);
    CloseHandle(ro.hEvent);
  }

  ASSERT_TRUE(Delete(0).ok);
  // The temporary Port closes at the end of its statement, so neither check leaves a handle open
  // for the deletion that follows.
  EXPECT_FALSE(Port(u"\\\\.\\COM5").Valid());
  EXPECT_TRUE(Port(u"\\\\.\\COM6").Valid());
  EXPECT_THAT(SerialComm(), ::testing::ElementsAre(u"COM6"));
  ASSERT_TRUE(Delete(1).ok);
  EXPECT_THAT(SerialComm(), ::testing::IsEmpty());
}

struct CreateCase {
  // Also picks the channel: a name starting with S is sent to channel 1, which already has COM7,
  // any other to channel 0. SecondOnChannel thus becomes Create(1, 8) and NameTaken becomes
  // Create(0, 7). Keep this in mind when naming a new case.
  const char* name;
  uint32_t number;
  bool ok;
};

class ComCreateRefusalTest : public ComTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ComCreateRefusalTest, RefusedCleanly) {
  ASSERT_EQ(Create(1, 7).Result(), 0u);
  Reply r = Create(GetParam().name[0] == 'S' ? 1 : 0, GetParam().number);
  EXPECT_EQ(bool(r.ok), GetParam().ok);
  EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_SerialPortCreateFailed));
  // Channel 1's port is untouched, and no name was left behind.
  EXPECT_THAT(SerialComm(), ::testing::ElementsAre(u"COM7"));
  EXPECT_TRUE(Port(u"\\\\.\\COM7").Valid());
  // A refused channel 0 deletes nothing of channel 1.
  Reply d = Delete(0);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.Result(), uint32_t(NuvGrbErr_SerialPortDeleteFailed));
  // The port takes one client at a time and the host closes the previous one
  // asynchronously, so the reopen may need a moment.
  EXPECT_TRUE(
      tv::test::WaitFor([&] { return Port(u"\\\\.\\COM7").Valid(); }, std::chrono::seconds(5)));
}

// NameTaken asks for the number channel 1 holds, and Negative has the top bit set, which is below
// zero when read as a signed number. All four cases expect the same result code.
INSTANTIATE_TEST_SUITE_P(Cases, ComCreateRefusalTest,
                         ::testing::Values(CreateCase{"NameTaken", 7, false},
                                           CreateCase{"Zero", 0, false},
                                           CreateCase{"Negative", 0x80000000u, false},
                                           CreateCase{"SecondOnChannel", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SerialCase {
  const char* name;
  DWORD code;
  std::vector<uint8_t> in;
  DWORD out;
  bool ok;
  // Checked for failed requests too: ConfigSize expects a failure that still reports 4 bytes.
  DWORD bytes;
  std::vector<uint8_t> reply;  // leading bytes expected, empty = not checked
};

class ComSerialTest : public ComTest, public ::testing::WithParamInterface<SerialCase> {};

// Each row runs on a newly created port, so the Get rows check the initial settings and no row
// depends on one before it.
TEST_P(ComSerialTest, Answers) {
  const SerialCase& row = GetParam();
  ASSERT_EQ(Create(0, 5).Result(), 0u);
  Port port(u"\\\\.\\COM5");
  ASSERT_TRUE(port.Valid());
  Reply r = port.Io(row.code, row.in, row.out);
  EXPECT_EQ(bool(r.ok), row.ok) << r.error;
  EXPECT_EQ(r.bytes, row.bytes);
  if (!row.reply.empty()) {
    // Must stop the test when the reply is too short, since the next line would read past its end.
    ASSERT_GE(r.data.size(), row.reply.size());
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + row.reply.size()), row.reply);
  }
}

std::vector<uint8_t> U32(uint32_t v) {
  return Bytes(v);
}

// Refused rows sit beside accepted ones to fix the limits: 0x2000 is one bit above the standard
// event mask, 16 one bit above the four purge flags, and a purge of 0 asks for nothing.
// QueueSizeShort sends 4 bytes where the request takes two 32-bit sizes, while QueueSizeHuge shows
// that the sizes themselves are not limited. The line control reply is stop bits, parity and word
// length, so {0, 0, 8} is one stop bit, no parity and 8 data bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ComSerialTest,
    ::testing::Values(
        SerialCase{"SetBaud9600", IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0, true, 0, {}},
        SerialCase{"SetBaudFake300", IOCTL_SERIAL_SET_BAUD_RATE, U32(300), 0, true, 0, {}},
        SerialCase{"SetBaudRefused", IOCTL_SERIAL_SET_BAUD_RATE, U32(4800), 0, false, 0, {}},
        SerialCase{"GetBaud", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, true, 4, U32(9600)},
        SerialCase{"LineControl", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, true, 3, {0, 0, 8}},
        SerialCase{"SetLineControl", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 7}, 0, true, 0, {}},
        SerialCase{"BreakOn", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, false, 0, {}},
        SerialCase{"TimeoutsAllOnes",
                   IOCTL_SERIAL_SET_TIMEOUTS,
                   Bytes(_TVExUartTimeouts{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}),
                   0,
                   false,
                   0,
                   {}},
        SerialCase{"GetTimeouts",
                   IOCTL_SERIAL_GET_TIMEOUTS,
                   {},
                   20,
                   true,
                   20,
                   Bytes(_TVExUartTimeouts{0, 1, 10, 1, 10})},
        SerialCase{"WaitMaskTooBig", IOCTL_SERIAL_SET_WAIT_MASK, U32(0x2000), 0, false, 0, {}},
        SerialCase{"Purge16", IOCTL_SERIAL_PURGE, U32(16), 0, false, 0, {}},
        SerialCase{"Purge0", IOCTL_SERIAL_PURGE, U32(0), 0, false, 0, {}},
        SerialCase{"PurgeRxClear", IOCTL_SERIAL_PURGE, U32(8), 0, true, 0, {}},
        SerialCase{"ModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, true, 4, U32(0xB0)},
        SerialCase{"CommStatus",
                   IOCTL_SERIAL_GET_COMMSTATUS,
                   {},
                   20,
                   true,
                   20,
                   std::vector<uint8_t>(20, 0)},
        SerialCase{
            "Properties", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, true, 64, {64, 0, 2, 0, 1, 0, 0, 0}},
        SerialCase{"DtrRts", IOCTL_SERIAL_GET_DTRRTS, {}, 4, true, 4, U32(3)},
        SerialCase{"ModemControl", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, true, 4, U32(3)},
        SerialCase{"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, false, 4, {}},
        SerialCase{"GetCommConfig", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, false, 0, {}},
        SerialCase{"QueueSizeShort", IOCTL_SERIAL_SET_QUEUE_SIZE, U32(1), 0, false, 0, {}},
        SerialCase{"QueueSizeHuge",
                   IOCTL_SERIAL_SET_QUEUE_SIZE,
                   Bytes(std::pair<uint32_t, uint32_t>{0x7FFFFFFF, 0x7FFFFFFF}),
                   0,
                   true,
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A port made and deleted over and over (by the passive-level work item) while
// another thread's requests on the same channel are refused: each request answers
// its own result, and the channel's last result is the last request's.
TEST_F(ComTest, PortRequestsBesideOtherRequestsAnswerTheirOwnResults) {
  const int rounds = tv::test::kThreadSanitizer ? 60 : 300;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, strayRefusals{0};
  // Shares the client and channel 0 with the loop below, so a result word mixed up between two
  // requests shows as a stray on one side or the other.
  std::thread other([&] {
    while (!stop) {
      // A rate outside the table with no divisor: refused with 114, the card untouched.
      Reply r = c().Call(TVEXCTL_SET_UART_BR, Bytes(_TVExUartBaudRate_In{{0, h()}, 300, 0}), 4);
      ++refused;
      if (r.Result() != uint32_t(NuvGrbErr_InvalidBaudRate)) ++strayRefusals;
    }
  });
  // Strays are counted and not asserted inside the loop: an early return would destroy the thread
  // while it is still joinable, which ends the process.
  int strayPorts = 0;
  for (int i = 0; i < rounds; ++i) {
    if (Create(0, 5).Result() != 0u) ++strayPorts;
    if (Delete(0).Result() != 0u) ++strayPorts;
  }
  stop = true;
  // Joined before the counts are read and before the last-result checks, which need channel 0 free
  // of other requests.
  other.join();
  EXPECT_EQ(strayPorts, 0) << "port requests that answered another request's result";
  EXPECT_EQ(strayRefusals, 0) << "of " << refused << " refused rates";
  EXPECT_THAT(SerialComm(), ::testing::IsEmpty());
  // The result word stays the channel's last UART result.
  EXPECT_EQ(Delete(0).Result(), uint32_t(NuvGrbErr_SerialPortDeleteFailed));
  auto last = c().Call(TVEXCTL_GET_LAST_ERROR, Header(0, h()), 28).As<_TVExLastError_Out>();
  EXPECT_EQ(last.UART[0], uint32_t(NuvGrbErr_SerialPortDeleteFailed));
  // A success overwrites the stored error as well, so the last result goes back to 0.
  ASSERT_EQ(Create(0, 5).Result(), 0u);
  last = c().Call(TVEXCTL_GET_LAST_ERROR, Header(0, h()), 28).As<_TVExLastError_Out>();
  EXPECT_EQ(last.UART[0], 0u);
}

TEST_F(ComTest, FakeRateIsReportedUntilARealOne) {
  ASSERT_EQ(Create(0, 5).Result(), 0u);
  Port port(u"\\\\.\\COM5");
  // The serial request accepts 300 and reports it back, although TVEXCTL_SET_UART_BR without a
  // divisor refuses the same rate in the test above.
  ASSERT_TRUE(port.Io(IOCTL_SERIAL_SET_BAUD_RATE, U32(300), 0).ok);
  EXPECT_EQ(port.Io(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).Result(), 300u);
  ASSERT_TRUE(port.Io(IOCTL_SERIAL_SET_BAUD_RATE, U32(19200), 0).ok);
  EXPECT_EQ(port.Io(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).Result(), 19200u);
  // Looks at the card itself, not just the reported number: the low 12 bits of the register hold
  // 407 for 19200.
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_UART_BAUD) & 0xFFF, 407u);
}

TEST_F(ComTest, WaitOnMaskSeesReceivedBytes) {
  ASSERT_EQ(Create(0, 5).Result(), 0u);
  Serial(0, "echo");
  Port port(u"\\\\.\\COM5");
  ASSERT_TRUE(port.Io(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR), 0).ok);
  // Held as an InFlight because it can't finish until a byte arrives, and the test itself has yet
  // to send that byte.
  InFlight wait(port.Raw(), IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  Barrier();
  // Just one wait may be pending on the port. The second is refused at once and the first goes on
  // undisturbed, as its later success shows.
  Reply second = port.Io(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, DWORD(ERROR_INVALID_PARAMETER));
  SetTimeouts(0, {0, 0, 5000, 0, 5000});
  // Sent through the driver's own interface and not the port; the echo then arrives as received
  // data and completes the wait.
  ASSERT_TRUE(Send(0, "x").ok);
  ASSERT_TRUE(StepUntil([&] { return wait.Done(); }));
  Reply r = wait.Take();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.Result(), SERIAL_EV_RXCHAR);
  // Bytes already waiting answer at once; a purge empties them.
  EXPECT_EQ(port.Io(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4).Result(), SERIAL_EV_RXCHAR);
  // Nothing has read the echoed byte, which is why the wait just above was answered at once. After
  // the purge the fixture's count must be 0.
  ASSERT_TRUE(port.Io(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXCLEAR), 0).ok);
  EXPECT_EQ(RxCount(0), 0u);
}

}  // namespace
}  // namespace tvex_test
