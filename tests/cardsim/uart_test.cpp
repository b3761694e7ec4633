// The Camera Link UART and the camera's serial responder, paced on a manual clock.
#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"

namespace tv::cardsim::test {
namespace {

// Tests the serial line from the driver's side: bytes go out through the UART data register, the
// camera's responder echoes or answers them, and the replies are read back from the receive FIFO.
// Time moves just when a test advances the manual clock, and Poll then lets the card act on it, so
// the two go in that order. MakeWithSerial has to come first, and a baud divisor has to be written
// before Send, which paces itself by it.
class UartFixture : public CardFixture {
 protected:
  void MakeWithSerial(SerialMode mode) {
    CardSettings s;
    s.port[0] = SmallCamera();
    s.port[0].serial = mode;
    s.port[1] = SmallCamera();
    Make(s);
  }

  // Sends text the way the driver does: one byte each time the transmitter is idle.
  void Send(int c, const std::string& text) {
    // Read back from the register, so the pacing follows whatever divisor is set, including the
    // power-on one.
    const int64_t byteTime = int64_t{static_cast<int64_t>(R(c, REG_UART_BAUD))} * kUartBitNs * 10;
    for (char ch : text) {
      // A failed ASSERT here leaves Send but not the calling test.
      ASSERT_TRUE(R(c, REG_IRQ_STATUS) & UART_TX);
      W(c, REG_UART_DATA, static_cast<uint8_t>(ch));
      ASSERT_FALSE(R(c, REG_IRQ_STATUS) & UART_TX) << "busy while the byte goes out";
      clock.Advance(byteTime);
      card->Poll();
    }
  }

  // Each data read pops a byte, so this empties the FIFO; with nothing received it returns an
  // empty string.
  std::string Receive(int c) {
    std::string text;
    while (R(c, REG_IRQ_STATUS) & UART_RX) text.push_back(static_cast<char>(R(c, REG_UART_DATA)));
    return text;
  }
};

struct BaudCase {
  uint32_t rate, divisor;
};

class UartEchoTest : public ::testing::TestWithParam<BaudCase>, public UartFixture {};

TEST_P(UartEchoTest, EchoArrivesOneByteTimeAfterTheByteWasSent) {
  MakeWithSerial(SerialMode::kEcho);
  const uint32_t divisor = GetParam().divisor;
  W(0, REG_UART_BAUD, divisor);
  const int64_t byteTime = int64_t{divisor} * 1280;  // 10 bits of divisor x 128 ns
  // The divisor approximates the rate within 0.5 %.
  EXPECT_NEAR(1e9 / (byteTime / 10.0), GetParam().rate, GetParam().rate * 0.005);

  W(0, REG_UART_DATA, 'A');
  clock.Advance(byteTime - 1);
  card->Poll();
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & UART_TX) << "still sending";
  clock.Advance(1);
  card->Poll();
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & UART_TX);
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & UART_RX);
  // The echo needs a byte time of its own after the byte has left, so it is complete at twice
  // byteTime after the write and not 1 ns earlier.
  clock.Advance(byteTime - 1);
  card->Poll();
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & UART_RX) << "the echo is still on the wire";
  clock.Advance(1);
  card->Poll();
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & UART_RX);
  EXPECT_EQ(R(0, REG_UART_DATA), 'A');
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & UART_RX) << "the read popped it";
}

// Each divisor is 7812500 / rate, rounded to the nearest: 7812500 / 115200 = 67.8 gives 68, which
// is really about 114890 baud, 0.27 % low.
INSTANTIATE_TEST_SUITE_P(Rates, UartEchoTest,
                         ::testing::Values(BaudCase{9600, 814}, BaudCase{14400, 543},
                                           BaudCase{19200, 407}, BaudCase{38400, 203},
                                           BaudCase{57600, 136}, BaudCase{115200, 68}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

class UartTest : public ::testing::Test, public UartFixture {};

TEST_F(UartTest, ByteWrittenWhileBusyIsLost) {
  MakeWithSerial(SerialMode::kEcho);
  W(0, REG_UART_DATA, 'x');
  W(0, REG_UART_DATA, 'y');
  EXPECT_EQ(card->Counters(0).uartTxLost, 1u);
  // Three byte times at the power-on divisor: had 'y' been queued behind 'x', its echo would be
  // complete by now and would show.
  clock.Advance(3 * 814 * 1280);
  card->Poll();
  EXPECT_EQ(Receive(0), "x");
}

TEST_F(UartTest, RxFifoKeepsTheFirst64Bytes) {
  MakeWithSerial(SerialMode::kCommands);
  W(0, REG_UART_BAUD, 68);
  Send(0, "i\r");
  // Fill well past the FIFO with identity answers ("TV-SIM\r\n", 8 bytes each).
  for (int i = 0; i < 10; ++i) Send(0, "i\r");
  // Eleven answers of 8 bytes make 88, which is 24 more than the FIFO holds, and nobody reads
  // during this second.
  clock.Advance(1000000000);
  card->Poll();
  const std::string got = Receive(0);
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(got.substr(0, 8), "TV-SIM\r\n");
  EXPECT_GT(card->Counters(0).uartRxLost, 0u);
}

// The driver takes its receive interrupts but its host ran late: everything the
// camera sent meanwhile arrives at once. What does not fit waits for room, and only
// a driver that leaves the FIFO full for a second loses bytes.
TEST_F(UartTest, BytesFindingTheFifoFullWaitForTheDriver) {
  MakeWithSerial(SerialMode::kCommands);
  host->isr = [] {};  // taken, and served by the reads below
  W(0, REG_IRQ_MASK, UART_RX);
  W(0, REG_UART_BAUD, 68);
  std::string asked, expected;
  for (int i = 0; i < 11; ++i) {
    asked += "i\r";
    expected += "TV-SIM\r\n";
  }
  Send(0, asked);
  clock.Advance(100000000);
  card->Poll();
  std::string got = Receive(0);
  EXPECT_EQ(got.size(), 64u);
  // The read made room, so this poll moves the 24 waiting bytes in.
  card->Poll();
  got += Receive(0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(card->Counters(0).uartRxLost, 0u);

  Send(0, asked);
  clock.Advance(100000000);
  card->Poll();
  // Just under the second the driver is given; the 2 ms further down take it to 1.001 s, and the
  // waiting bytes are lost.
  clock.Advance(999000000);
  card->Poll();
  EXPECT_EQ(card->Counters(0).uartRxLost, 0u) << "the driver still has time";
  clock.Advance(2000000);
  card->Poll();
  EXPECT_EQ(Receive(0), expected.substr(0, 64));
  EXPECT_EQ(card->Counters(0).uartRxLost, expected.size() - 64);
}

struct CommandCase {
  const char* name;
  const char* command;
  const char* answer;
};

class SerialCommandTest : public ::testing::TestWithParam<CommandCase>, public UartFixture {};

TEST_P(SerialCommandTest, CameraAnswers) {
  MakeWithSerial(SerialMode::kCommands);
  W(0, REG_UART_BAUD, 68);
  Send(0, GetParam().command);
  // Far longer than any of the answers takes: at divisor 68 a byte lasts about 87 us.
  clock.Advance(100000000);
  card->Poll();
  EXPECT_EQ(Receive(0), GetParam().answer);
}

// Numbers are hexadecimal, so a width of 0040 is 64. The line feed after "r 01" brings no second
// answer, and an overlong line gets a single ERR.
INSTANTIATE_TEST_SUITE_P(
    Commands, SerialCommandTest,
    ::testing::Values(
        CommandCase{"Identity", "i\r", "TV-SIM\r\n"}, CommandCase{"ReadId", "r 00\r", "7E57\r\n"},
        CommandCase{"ReadWidth", "r 01\r\n", "0040\r\n"},
        CommandCase{"WriteScratchThenRead", "w 20 BEEF\rr 20\r", "OK\r\nBEEF\r\n"},
        CommandCase{"WriteReadOnly", "w 01 0010\r", "ERR\r\n"},
        CommandCase{"ZeroFrameRate", "w 04 0\r", "ERR\r\n"},
        CommandCase{"BadRegister", "r 100\r", "ERR\r\n"},
        CommandCase{"Unknown", "hello\r", "ERR\r\n"},
        CommandCase{"TooLong",
                    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\r",
                    "ERR\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartTest, FrameRateWrittenBySerialCommandChangesTheCamera) {
  MakeWithSerial(SerialMode::kCommands);
  W(0, REG_UART_BAUD, 68);
  // 003C is hexadecimal for 60.
  Send(0, "w 04 003C\r");
  clock.Advance(100000000);
  card->Poll();
  EXPECT_EQ(Receive(0), "OK\r\n");
  EXPECT_EQ(card->Camera(0).fps, 60.0);
}

TEST_F(UartTest, UnpluggedCameraAnswersNothing) {
  MakeWithSerial(SerialMode::kEcho);
  card->Plug(0, false);
  // Send also checks that the transmitter goes busy and idle again, which it does with no camera
  // on the line.
  Send(0, "abc");
  clock.Advance(100000000);
  card->Poll();
  EXPECT_EQ(Receive(0), "");
  // Switched off before plugging in again, so the second silence comes from the responder and not
  // from the missing camera.
  EXPECT_EQ(card->Control("serial 0 off"), "ok");
  card->Plug(0, true);
  Send(0, "abc");
  clock.Advance(100000000);
  card->Poll();
  EXPECT_EQ(Receive(0), "") << "responder switched off";
}

TEST_F(UartTest, ReceiveInterruptIsLevelTriggered) {
  MakeWithSerial(SerialMode::kEcho);
  int calls = 0;
  host->isr = [&] {
    ++calls;
    // Takes one byte per interrupt, as a driver limited per call would.
    if (R(0, REG_IRQ_STATUS) & UART_RX) R(0, REG_UART_DATA);
    // Without this the card would raise no further interrupt and the count would stay at 1.
    W(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  };
  // UART_TX stays masked; the idle transmitter would otherwise hold the line up and add calls.
  W(0, REG_IRQ_MASK, UART_RX);
  W(0, REG_UART_BAUD, 68);
  Send(0, "ab");
  clock.Advance(10000000);
  card->Poll();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & UART_RX);
}

}  // namespace
}  // namespace tv::cardsim::test
