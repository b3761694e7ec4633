// Camera Link serial channels through the card model's serial responder: baud
// rates, the read time-outs on the manual clock, the 256-byte blocks and a camera
// that is missing or goes away.
#include "uart_fixture.h"

namespace tvex_test {
namespace {

// Ten seconds in total for a read or a write, with no interval or per-byte part. This is longer
// than the 2000 ms StepUntil allows by default, so a stuck transfer fails the test's wait before
// it can end as a time-out.
constexpr _TVExUartTimeouts kGenerous = {0, 0, 10000, 0, 10000};

// A rate and the divisor the card must hold for it. Their product stays near 7.8 million: 9600 x
// 814 is 7814400 and 115200 x 68 is 7833600.
struct BaudCase {
  uint32_t rate, divisor;
};

class UartLoopbackTest : public UartTest, public ::testing::WithParamInterface<BaudCase> {};

// The read is in flight before anything is sent, so the echoed bytes complete a waiting request;
// the test below covers bytes that arrive first.
TEST_P(UartLoopbackTest, EchoedBytesComeBackAtEachRate) {
  const BaudCase& row = GetParam();
  for (uint8_t ch : {0, 1}) {
    Serial(ch, "echo");
    Reply set =
        c().Call(TVEXCTL_SET_UART_BR, Bytes(_TVExUartBaudRate_In{{ch, h()}, row.rate, 0}), 4);
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(card().ReadRegister64(ch, cs::REG_UART_BAUD) & 0xFFF, row.divisor);
    auto got = c().Call(TVEXCTL_GET_UART_BR, Header(ch, h()), 12).As<_TVExUartBaudRate_Out>();
    EXPECT_EQ(got.Result, 0u);
    EXPECT_EQ(got.BaudRate, row.rate);
    EXPECT_EQ(got.Divisor, row.divisor);
    SetTimeouts(ch, kGenerous);

    // Thirteen bytes: a carriage return, 0x01 and 0xFF show that nothing is treated as text or as
    // an end mark, and the channel digit would expose an echo from the wrong channel.
    const std::string text = "w 10 BEEF\r" + std::string(1, char(ch + '0')) + "\x01\xFF";
    InFlight read(c().Raw(), TVEXCTL_UART_READ, ReadIn(ch, h(), uint32_t(text.size())), 264);
    // Makes sure the driver has taken the read before the write starts and the clock moves.
    Barrier();
    ASSERT_TRUE(read.WasPending());
    Reply w = Send(ch, text);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.bytes, 8u);
    EXPECT_EQ(w.As<_TVExUartWrite_Out>().Result, 0u);
    EXPECT_EQ(w.As<_TVExUartWrite_Out>().length, text.size());
    ASSERT_TRUE(StepUntil([&] { return read.Done(); }));
    Reply r = read.Take();
    ASSERT_TRUE(r.ok);
    // The answer has a fixed size, 8 bytes ahead of a 256-byte block, however few bytes were
    // received; length tells how many are valid.
    EXPECT_EQ(r.bytes, 264u);
    auto out = r.As<_TVExUartRead_Out>();
    EXPECT_EQ(out.Result, 0u);
    ASSERT_EQ(out.length, text.size());
    EXPECT_EQ(std::string((const char*)out.data, out.length), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, UartLoopbackTest,
                         ::testing::Values(BaudCase{9600, 814}, BaudCase{14400, 543},
                                           BaudCase{19200, 407}, BaudCase{38400, 203},
                                           BaudCase{57600, 136}, BaudCase{115200, 68}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// No read is waiting when the reply comes, so it collects in the receive ring. The later read then
// finds all 8 bytes there and needs no movement of the clock.
TEST_F(UartTest, CommandResponderAnswersThroughTheRings) {
  SetTimeouts(0, kGenerous);
  ASSERT_TRUE(Send(0, "i\r").ok);
  ASSERT_TRUE(StepUntil([&] { return RxCount(0) >= 8; }));  // "TV-SIM\r\n"
  Reply r = c().Call(TVEXCTL_UART_READ, ReadIn(0, h(), 8), 264);
  ASSERT_TRUE(r.ok);
  auto out = r.As<_TVExUartRead_Out>();
  EXPECT_EQ(std::string((const char*)out.data, out.length), "TV-SIM\r\n");
  EXPECT_EQ(RxCount(0), 0u);
}

// One row of the time-out table: the limits in force, what is already in the ring, and when and
// how the read must end.
struct TimeoutCase {
  const char* name;
  _TVExUartTimeouts timeouts;
  uint32_t perCall;    // the read's own total time-out
  uint32_t preload;    // bytes waiting in the ring before the read
  uint32_t length;     // bytes asked for
  int completesAfter;  // ms of clock after the read starts; 0 = at once
  uint32_t result;
};

class UartTimeoutTest : public UartTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Checks the limit to the millisecond: the read must still be pending one step before its time and
// complete on the next. For completesAfter 15 that is 14 steps, a check, and one more.
TEST_P(UartTimeoutTest, ReadEndsWhenItsTimeRunsOut) {
  const TimeoutCase& row = GetParam();
  // The ring is filled by echoing a write, under generous limits so that this write cannot time
  // out. The responder is then switched off, so no later byte can disturb the timing.
  if (row.preload) {
    Serial(0, "echo");
    SetTimeouts(0, kGenerous);
    ASSERT_TRUE(Send(0, std::string(row.preload, 'x')).ok);
    ASSERT_TRUE(StepUntil([&] { return RxCount(0) == row.preload; }));
    Serial(0, "off");
  } else {
    Serial(0, "off");
  }
  SetTimeouts(0, row.timeouts);
  // Start returns once the driver has begun the read, so the steps below are counted from the
  // moment its time starts running.
  auto started = Start(0, TVEXCTL_UART_READ, ReadIn(0, h(), row.length, row.perCall), 264);
  InFlight& read = *started;
  if (row.completesAfter > 0) {
    ASSERT_TRUE(read.WasPending());
    Step(row.completesAfter - 1);
    // Every timer due by now has run, and a completion it sent has come back
    // ahead of the barrier's answer.
    host_.Flush();
    Barrier();
    EXPECT_FALSE(read.Done()) << "ended before its time";
    Step(1);
  }
  // The clock has already reached the limit; the completion itself still needs real time to come
  // back to the client.
  ASSERT_TRUE(read.WaitDone());
  Reply r = read.Take();
  EXPECT_TRUE(r.ok);  // a time-out is a warning, success for the caller
  EXPECT_EQ(r.bytes, 264u);
  auto out = r.As<_TVExUartRead_Out>();
  EXPECT_EQ(out.Result, row.result);
  // A read gives back what it has, never more than was asked for: 3 waiting of 10 wanted gives 3.
  EXPECT_EQ(out.length, std::min(row.preload, row.length));
  EXPECT_EQ(std::string((const char*)out.data, out.length), std::string(out.length, 'x'));
}

// The limit is multiplier x length + constant: 1 x 5 + 10 is 15 ms, and 3 x 4 is 12. A time given
// with the call replaces the sum, so 7 ms stands instead of 5 x 4 + 50. An interval of 5 ends the
// read 5 ms after it starts with its bytes already present. An interval of 0xFFFFFFFF returns at
// once with whatever is there, and counts as OK even when that is nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, UartTimeoutTest,
    ::testing::Values(
        TimeoutCase{"DefaultIsLengthPlusTen", {0, 1, 10, 1, 10}, 0, 0, 5, 15, NuvGrbErr_RxTimeout},
        TimeoutCase{"ConstantOnly", {0, 0, 20, 0, 0}, 0, 0, 5, 20, NuvGrbErr_RxTimeout},
        TimeoutCase{"MultiplierOnly", {0, 3, 0, 0, 0}, 0, 0, 4, 12, NuvGrbErr_RxTimeout},
        TimeoutCase{"PerCallReplacesTheTable", {0, 5, 50, 0, 0}, 7, 0, 4, 7, NuvGrbErr_RxTimeout},
        TimeoutCase{"PartialKeepsItsBytes", {0, 0, 30, 0, 0}, 0, 3, 10, 30, NuvGrbErr_RxTimeout},
        TimeoutCase{"IntervalAfterLastByte", {5, 0, 0, 0, 0}, 0, 2, 10, 5, NuvGrbErr_RxTimeout},
        TimeoutCase{"ReturnAtOnceEmpty", {0xFFFFFFFF, 0, 0, 0, 0}, 0, 0, 10, 0, NuvGrbErr_OK},
        TimeoutCase{"ReturnAtOnceWithBytes", {0xFFFFFFFF, 0, 0, 0, 0}, 0, 3, 10, 0, NuvGrbErr_OK},
        TimeoutCase{"AllThereAtOnce", {0, 1, 10, 0, 0}, 0, 4, 4, 0, NuvGrbErr_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// A time given with one request overwrites the channel's stored values: it becomes the total
// constant, and the multiplier for that direction goes to zero. A read changes only the read
// values and a write only the write values.
TEST_F(UartTest, PerCallTimeoutsStayForLaterRequests) {
  Serial(0, "off");
  auto started = Start(0, TVEXCTL_UART_READ, ReadIn(0, h(), 1, 500), 264);
  InFlight& read = *started;
  Step(500);
  ASSERT_TRUE(read.WaitDone());
  EXPECT_EQ(read.Take().As<_TVExUartRead_Out>().Result, uint32_t(NuvGrbErr_RxTimeout));
  ASSERT_TRUE(Send(0, "ab").ok);  // default write time-outs, replaced below
  InFlight write(c().Raw(), TVEXCTL_UART_WRITE, WriteIn(0, h(), "z", 40), 8);
  Barrier();
  ASSERT_TRUE(StepUntil([&] { return write.Done(); }));
  auto t = c().Call(TVEXCTL_GET_UART_TIMEOUT, Header(0, h()), 24).As<_TVExUartTimeouts_Out>();
  EXPECT_EQ(t.timeouts.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.timeouts.ReadTotalTimeoutConstant, 500u);
  EXPECT_EQ(t.timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.timeouts.WriteTotalTimeoutConstant, 40u);
  // Channel 1 kept the values a channel starts with.
  t = c().Call(TVEXCTL_GET_UART_TIMEOUT, Header(1, h()), 24).As<_TVExUartTimeouts_Out>();
  EXPECT_EQ(t.timeouts.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(t.timeouts.ReadTotalTimeoutConstant, 10u);
  EXPECT_EQ(t.timeouts.WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(t.timeouts.WriteTotalTimeoutConstant, 10u);
}

TEST_F(UartTest, WriteOutOfTimeReportsTheBytesSent) {
  // 9600 baud: a byte takes about 1 ms on the line, 200 cannot go in 20 ms.
  auto started = Start(0, TVEXCTL_UART_WRITE, WriteIn(0, h(), std::string(200, 'q'), 20), 8);
  InFlight& w = *started;
  ASSERT_TRUE(w.WasPending());
  Step(20);
  ASSERT_TRUE(w.WaitDone());
  Reply r = w.Take();
  EXPECT_TRUE(r.ok);
  auto out = r.As<_TVExUartWrite_Out>();
  EXPECT_EQ(out.Result, uint32_t(NuvGrbErr_TxTimeout));
  // About 20 of the 200 bytes fit in the time, so the count must lie strictly between none and
  // all.
  EXPECT_GT(out.length, 0u);
  EXPECT_LT(out.length, 200u);
  // The rest was dropped: the next write goes out whole and alone.
  SetTimeouts(0, kGenerous);
  Reply next = Send(0, "ok");
  EXPECT_EQ(next.As<_TVExUartWrite_Out>().Result, 0u);
  // Leftover bytes from the timed-out write would show up here as a different count.
  EXPECT_EQ(next.As<_TVExUartWrite_Out>().length, 2u);
}

struct RefusalCase {
  const char* name;
  DWORD code;
  bool unplug;
  uint32_t length;
  // Zero means that the system error code is not checked for this row.
  DWORD error;
  uint32_t result;
};

class UartRefusalTest : public UartTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UartRefusalTest, RefusedAtOnceWithItsResult) {
  const RefusalCase& row = GetParam();
  scoped_.reset();  // the driver lets the connector settle on the clock
  if (row.unplug) card().Plug(1, false);
  // The write always carries a full 256-byte block; only the stated length varies, so 257 claims
  // one byte more than the block holds.
  std::vector<uint8_t> in = row.code == TVEXCTL_UART_READ
                                ? ReadIn(1, h(), row.length)
                                : WriteIn(1, h(), std::string(256, 'a'), 0, row.length);
  Reply r = c().Call(row.code, in, row.code == TVEXCTL_UART_READ ? 264 : 8);
  EXPECT_FALSE(r.ok);
  if (row.error) {
    EXPECT_EQ(r.error, row.error);
  }
  EXPECT_EQ(r.Result(), row.result);
  // The same result must also be recorded as the last error of channel 1's serial line.
  auto last = c().Call(TVEXCTL_GET_LAST_ERROR, Header(1, h()), 28).As<_TVExLastError_Out>();
  EXPECT_EQ(last.UART[1], row.result);
}

// The no-camera rows ask for a valid 4 bytes, so only the missing camera can refuse them. The 257
// rows keep the camera and go one byte over the block.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartRefusalTest,
    ::testing::Values(RefusalCase{"ReadNoCamera", TVEXCTL_UART_READ, true, 4, 0,
                                  NuvGrbErr_CameraIsNotConnected},
                      RefusalCase{"WriteNoCamera", TVEXCTL_UART_WRITE, true, 4, 0,
                                  NuvGrbErr_CameraIsNotConnected},
                      RefusalCase{"Read257", TVEXCTL_UART_READ, false, 257, ERROR_INVALID_PARAMETER,
                                  NuvGrbErr_InvalidLength},
                      RefusalCase{"Write257", TVEXCTL_UART_WRITE, false, 257,
                                  ERROR_INVALID_PARAMETER, NuvGrbErr_InvalidLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartTest, IgnoredReadySignalLetsTrafficThroughWithoutCamera) {
  SetOption(u"IgnoreCL_RTS_0", 1);
  // The option is read at driver entry, so it has no effect until the host starts again.
  Restart();
  scoped_.reset();
  card().Plug(0, false);
  // A read of zero bytes has nothing to wait for, so it ends at once. Without the option a missing
  // camera would refuse it.
  Reply r = c().Call(TVEXCTL_UART_READ, ReadIn(0, h(), 0), 264);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.Result(), 0u);
}

TEST_F(UartTest, WriteEndsWhenTheCameraGoes) {
  scoped_.reset();  // the driver lets the connector settle on the clock: real time here
  SetTimeouts(0, {0, 0, 0, 0, 0});  // no time limit: only the camera's absence ends it
  InFlight w(c().Raw(), TVEXCTL_UART_WRITE, WriteIn(0, h(), std::string(100, 'u')), 8);
  Barrier();
  Step(5);
  card().Plug(0, false);
  ASSERT_TRUE(StepUntil([&] { return w.Done(); }));
  Reply r = w.Take();
  EXPECT_EQ(r.As<_TVExUartWrite_Out>().Result, uint32_t(NuvGrbErr_CameraIsNotConnected));
  // At about 1 ms a byte, 100 bytes need roughly 100 ms, and the camera is unplugged long before
  // that.
  EXPECT_LT(r.As<_TVExUartWrite_Out>().length, 100u);
}

// The barrier after the first read fixes the order in which the driver takes the two. The four
// echoed bytes must then be split between them in that order, with none lost at the boundary.
TEST_F(UartTest, SecondReadWaitsForTheFirst) {
  Serial(0, "echo");
  SetTimeouts(0, kGenerous);
  InFlight first(c().Raw(), TVEXCTL_UART_READ, ReadIn(0, h(), 2), 264);
  Barrier();
  InFlight second(c().Raw(), TVEXCTL_UART_READ, ReadIn(0, h(), 2), 264);
  ASSERT_TRUE(Send(0, "abcd").ok);
  ASSERT_TRUE(StepUntil([&] { return first.Done() && second.Done(); }));
  auto a = first.Take().As<_TVExUartRead_Out>();
  auto b = second.Take().As<_TVExUartRead_Out>();
  EXPECT_EQ(std::string((const char*)a.data, a.length), "ab");
  EXPECT_EQ(std::string((const char*)b.data, b.length), "cd");
}

TEST_F(UartTest, CancelledReadFreesTheChannel) {
  Serial(0, "echo");
  SetTimeouts(0, kGenerous);
  {
    // Leaving the block destroys the request, which cancels it and waits until the cancellation is
    // complete.
    InFlight read(c().Raw(), TVEXCTL_UART_READ, ReadIn(0, h(), 4), 264);
    Barrier();
    ASSERT_TRUE(read.WasPending());
  }  // cancelled
  // If the cancelled read still held the channel, this one would stay queued behind it and "hi"
  // would go to the wrong request.
  InFlight read(c().Raw(), TVEXCTL_UART_READ, ReadIn(0, h(), 2), 264);
  Barrier();
  ASSERT_TRUE(Send(0, "hi").ok);
  ASSERT_TRUE(StepUntil([&] { return read.Done(); }));
  auto out = read.Take().As<_TVExUartRead_Out>();
  EXPECT_EQ(out.Result, 0u);
  EXPECT_EQ(std::string((const char*)out.data, out.length), "hi");
}

TEST_F(UartTest, FlushEmptiesTheReceiveRing) {
  Serial(1, "echo");
  SetTimeouts(1, kGenerous);
  ASSERT_TRUE(Send(1, "12345").ok);
  ASSERT_TRUE(StepUntil([&] { return RxCount(1) == 5; }));
  // The echo on channel 1 must not reach channel 0's ring.
  EXPECT_EQ(RxCount(0), 0u);
  ASSERT_TRUE(c().Call(TVEXCTL_UART_FLUSH_RX, Header(1, h()), 4).ok);
  EXPECT_EQ(RxCount(1), 0u);
}

// A requested rate with a divisor of the caller's own, and what must come of it.
struct BaudRefusal {
  const char* name;
  uint32_t rate, divisor;
  bool ok;
  uint32_t result;
  uint32_t card;  // divisor the card then holds
};

class UartBaudTest : public UartTest, public ::testing::WithParamInterface<BaudRefusal> {};

TEST_P(UartBaudTest, RateOutsideTheTableTakesTheGivenDivisor) {
  const BaudRefusal& row = GetParam();
  Reply r = c().Call(TVEXCTL_SET_UART_BR,
                     Bytes(_TVExUartBaudRate_In{{0, h()}, row.rate, row.divisor}), 4);
  EXPECT_EQ(bool(r.ok), row.ok);
  EXPECT_EQ(r.Result(), row.result);
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_UART_BAUD) & 0xFFF, row.card);
}

// Rate 300 is not in the table, so the caller's divisor decides: zero is refused and leaves 814,
// the divisor for 9600, while 100 is taken. For 19200 the table's 407 overrides the given 5. From
// 0x1234 the low twelve bits are 0x234.
INSTANTIATE_TEST_SUITE_P(Cases, UartBaudTest,
                         ::testing::Values(BaudRefusal{"ZeroDivisor", 300, 0, false,
                                                       NuvGrbErr_InvalidBaudRate, 814},
                                           BaudRefusal{"GivenDivisor", 300, 100, true, 0, 100},
                                           BaudRefusal{"TableWins", 19200, 5, true, 0, 407},
                                           BaudRefusal{"LowTwelveBits", 1, 0x1234, true, 0, 0x234}),
                         [](const auto& info) { return std::string(info.param.name); });

// A divisor of 100 can be set but belongs to no rate in the table. Reading the rate back therefore
// fails, though the answer still carries the divisor.
TEST_F(UartTest, DivisorOutsideTheTableCannotBeNamed) {
  c().ClaimTester((1u << TVEX_ACCESS_UART_0_N) | (1u << TVEX_ACCESS_UART_1_N));
  ASSERT_TRUE(c().Call(TVEXCTL_SET_UART_BR, Bytes(_TVExUartBaudRate_In{{0, h()}, 0, 100}), 4).ok);
  Reply r = c().Call(TVEXCTL_GET_UART_BR, Header(0, h()), 12);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_InvalidBaudDivisor));
  EXPECT_EQ(r.As<_TVExUartBaudRate_Out>().Divisor, 100u);
}

TEST_F(UartTest, DivisorSurvivesPowerCycle) {
  c().OpenCard();
  // Rate 57600 gives divisor 136, which differs from the 814 for 9600, so a value restored after
  // power-up can be told from a return to that rate.
  ASSERT_TRUE(c().Call(TVEXCTL_SET_UART_BR, Bytes(_TVExUartBaudRate_In{{1, h()}, 57600, 0}), 4).ok);
  scoped_.reset();  // power changes wait on the clock
  ASSERT_TRUE(host_.PowerDown(0));
  ASSERT_TRUE(host_.PowerUp(0));
  EXPECT_EQ(card().ReadRegister64(1, cs::REG_UART_BAUD) & 0xFFF, 136u);
}

}  // namespace
}  // namespace tvex_test
