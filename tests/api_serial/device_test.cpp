// The UART, CC/pulse, version/status and hidden exports on a PCI Express handle,
// through the driver and the card model's serial responder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "cardsim/registers.h"
#include "com_ports.h"
#include "nuvgrb/NUVGRB.h"
#include "serial_fixture.h"
#include "tv_test.h"

namespace serial_test {
namespace {

// Puts an API handle around the card object that SerialTest opens. The handle only borrows it:
// gis() still belongs to the base fixture, and the tests reach the driver through h() and the card
// model through card().
class ApiSerialTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before gis() is used.
    if (HasFatalFailure()) return;
    handle_.dwDeviceType = NUVGRB_DEVICE_TVEX;
    handle_.hGrabber = gis();
    handle_.bPort = 0;
  }
  void TearDown() override {
    // Cleared before the base fixture takes the card object down, so the handle never points at a
    // dead one.
    handle_.hGrabber = nullptr;
    SerialTest::TearDown();
  }
  hNUVGRB h() { return &handle_; }

  // Asks the camera for its model name on the port through the given calls.
  template <typename Write, typename Read>
  std::string Identify(BYTE port, Write write, Read read) {
    // The count is in and out: the two bytes of the command go in, and the number really sent
    // comes back.
    uint32_t count = 2;
    EXPECT_EQ(write("i\r", &count), NUVGRB_OK);
    EXPECT_EQ(count, 2u);
    // The answer is the port's model name plus a carriage return and a line feed. Waiting until
    // all of it has arrived keeps the read that follows from returning only a part.
    const uint32_t answer = uint32_t(std::string(port ? kModel1 : kModel0).size() + 2);
    EXPECT_TRUE(WaitRx(port, answer));
    char text[64] = {};
    count = sizeof text;
    EXPECT_EQ(read(text, &count), NUVGRB_OK);
    return std::string(text, count);
  }

  NUVGRB_GIS handle_;
};

// Runs the Ex forms once per port. The two ports have cameras with different model names, so an
// answer from the wrong one fails the comparison.
class ApiPortTest : public ApiSerialTest, public ::testing::WithParamInterface<BYTE> {};

TEST_P(ApiPortTest, ExFormsTalkToTheCameraOfThePort) {
  const BYTE port = GetParam();
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), port), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_SetBREx(h(), port, 115200), NUVGRB_OK);
  const std::string answer = Identify(
      port,
      [&](const char* text, uint32_t* count) {
        return NUVGRB_UART_WriteEx(h(), port, text, count, 1000);
      },
      [&](char* text, uint32_t* count) { return NUVGRB_UART_ReadEx(h(), port, text, count, 200); });
  EXPECT_EQ(answer, std::string(port ? kModel1 : kModel0) + "\r\n");
  EXPECT_EQ(NUVGRB_UART_DoneEx(h(), port), NUVGRB_OK);
}

INSTANTIATE_TEST_SUITE_P(Ports, ApiPortTest, ::testing::Values(BYTE(0), BYTE(1)));

// Port 1 is opened as well, so that an older call acting on it by mistake would show: its rate
// must still be the 9600 it has after opening, while port 0 goes to 115200 with code 18.
TEST_F(ApiSerialTest, OlderFormsActOnPortZero) {
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 1), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_Init(h()), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_SetBR(h(), 18), NUVGRB_OK);
  uint32_t rate = 0;
  EXPECT_EQ(NUVGRB_UART_GetBREx(h(), 0, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, 115200u);
  EXPECT_EQ(NUVGRB_UART_GetBREx(h(), 1, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, 9600u) << "port 1 untouched";
  const std::string answer = Identify(
      0,
      [&](const char* text, uint32_t* count) { return NUVGRB_UART_Write(h(), text, count, 1000); },
      [&](char* text, uint32_t* count) { return NUVGRB_UART_Read(h(), text, count, 200); });
  EXPECT_EQ(answer, std::string(kModel0) + "\r\n");
}

// Baud codes and rates as the PCI Express card takes them.
struct BaudRow {
  const char* name;
  bool older;      // NUVGRB_UART_SetBR with the value as a code
  uint32_t value;  // for NUVGRB_UART_SetBREx otherwise
  NUVGRB_STATUS status;
  uint32_t rate;  // what the card then runs at
  uint8_t code;   // what NUVGRB_UART_GetBR answers
};

class ApiBaudTest : public ApiSerialTest, public ::testing::WithParamInterface<BaudRow> {};

TEST_P(ApiBaudTest, CodesAndRatesSetTheCard) {
  const BaudRow& row = GetParam();
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 0), NUVGRB_OK);
  // A starting rate that no row asks for: a refused row must read back 19200 and its code 107,
  // which proves that the old setting stayed.
  ASSERT_EQ(NUVGRB_UART_SetBREx(h(), 0, 19200), NUVGRB_OK);
  const NUVGRB_STATUS status = row.older ? NUVGRB_UART_SetBR(h(), uint8_t(row.value))
                                         : NUVGRB_UART_SetBREx(h(), 0, row.value);
  EXPECT_EQ(status, row.status);
  // A refused value is the driver's decision on this card, so it comes back as a general failure
  // with the driver's own error behind it. The CardBus path answers NUVGRB_ERR_NOT_SUPPORTED
  // instead.
  if (status != NUVGRB_OK) {
    EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_InvalidBaudRate));
  }
  uint32_t rate = 0;
  EXPECT_EQ(NUVGRB_UART_GetBREx(h(), 0, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, row.rate);
  uint8_t code = 0;
  EXPECT_EQ(NUVGRB_UART_GetBR(h(), &code), NUVGRB_OK);
  EXPECT_EQ(code, row.code);
}

// The Ex call takes codes as well as rates: 36 and 57600 end in the same setting. 128 and 1000 are
// neither.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiBaudTest,
    ::testing::Values(BaudRow{"OlderCode215", true, 215, NUVGRB_OK, 9600, 215},
                      BaudRow{"OlderCode18", true, 18, NUVGRB_OK, 115200, 18},
                      BaudRow{"ExCode36", false, 36, NUVGRB_OK, 57600, 36},
                      BaudRow{"ExRate57600", false, 57600, NUVGRB_OK, 57600, 36},
                      BaudRow{"ExRate14400", false, 14400, NUVGRB_OK, 14400, 143},
                      BaudRow{"OlderCode128", true, 128, NUVGRB_ERR_FAILED, 19200, 107},
                      BaudRow{"ExRate1000", false, 1000, NUVGRB_ERR_FAILED, 19200, 107}),
    [](const auto& info) { return std::string(info.param.name); });

// Tells two cases apart by the count: a call refused because the port is not open leaves the
// caller's 5 in place, while a transfer of zero bytes on an open port succeeds and reports 0.
TEST_F(ApiSerialTest, CountsOfRefusedAndEmptyTransfers) {
  char data[8] = {};
  uint32_t count = 5;
  EXPECT_EQ(NUVGRB_UART_ReadEx(h(), 1, data, &count, 0), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(count, 5u) << "refused before any transfer";
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 1), NUVGRB_OK);
  count = 0;
  EXPECT_EQ(NUVGRB_UART_WriteEx(h(), 1, data, &count, 0), NUVGRB_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NUVGRB_UART_ReadEx(h(), 1, data, &count, 0), NUVGRB_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NUVGRB_UART_ReadEx(h(), 1, data, nullptr, 0), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_UART_SetTimeoutsEx(h(), 1, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_UART_GetTimeoutsEx(h(), 1, nullptr), NUVGRB_ERR_INVALID_PARAMETER);

  // In the order of COMMTIMEOUTS this is a read constant of 40 ms and a write constant of 50 ms,
  // with the interval and both multipliers 0. The whole record has to come back unchanged.
  const COMMTIMEOUTS set = {0, 0, 40, 0, 50};
  COMMTIMEOUTS got = {};
  EXPECT_EQ(NUVGRB_UART_SetTimeoutsEx(h(), 1, &set), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_UART_GetTimeoutsEx(h(), 1, &got), NUVGRB_OK);
  EXPECT_EQ(0, memcmp(&got, &set, sizeof got));
  uint32_t waiting = 99;
  EXPECT_EQ(NUVGRB_UART_GetNumBytesAvailEx(h(), 1, &waiting), NUVGRB_OK);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(NUVGRB_UART_FlushEx(h(), 1), NUVGRB_OK);
}

// A timed write keeps its time-out as the port's write constant, also when it took
// more than one block and the later blocks had only what was left of it; the next
// write without a time-out has that constant for each block.
TEST_F(ApiSerialTest, TimedWriteLeavesItsOwnTimeoutAsThePortsWriteConstant) {
  Serial(0, "off");
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 0), NUVGRB_OK);
  // A block is 256 bytes; at ten bits a byte on the line that is 2560 bits, or 267 ms at 9600
  // bit/s.
  ASSERT_EQ(NUVGRB_UART_SetBREx(h(), 0, 9600), NUVGRB_OK);  // a block takes ~270 ms
  // The write multiplier 7 and constant 500 are there to be replaced: the timed write leaves 0 and
  // 4000. The read constant 100 has to survive.
  const COMMTIMEOUTS set = {0, 0, 100, 7, 500};
  ASSERT_EQ(NUVGRB_UART_SetTimeoutsEx(h(), 0, &set), NUVGRB_OK);
  // 300 bytes make two blocks, 256 and 44, so the second one runs on what the first left of the
  // 4000 ms.
  const std::vector<char> data(300, 'x');
  uint32_t count = uint32_t(data.size());
  ASSERT_EQ(NUVGRB_UART_WriteEx(h(), 0, data.data(), &count, 4000), NUVGRB_OK);
  EXPECT_EQ(count, data.size());

  const COMMTIMEOUTS expected = {0, 0, 100, 0, 4000};
  COMMTIMEOUTS got = {};
  ASSERT_EQ(NUVGRB_UART_GetTimeoutsEx(h(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.WriteTotalTimeoutConstant, 4000u) << "the saved copy";
  EXPECT_EQ(0, memcmp(&got, &expected, sizeof got));
  // A fresh open has no copy, so this asks the driver.
  ASSERT_EQ(NUVGRB_UART_DoneEx(h(), 0), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 0), NUVGRB_OK);
  got = {};
  ASSERT_EQ(NUVGRB_UART_GetTimeoutsEx(h(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.WriteTotalTimeoutConstant, 4000u) << "the driver's";
  EXPECT_EQ(0, memcmp(&got, &expected, sizeof got));

  // The count was overwritten by the first write, so it is set again before it is reused.
  count = uint32_t(data.size());
  EXPECT_EQ(NUVGRB_UART_WriteEx(h(), 0, data.data(), &count, 0), NUVGRB_OK);
  EXPECT_EQ(count, data.size());
}

// One way for a timed write to end, with the time-out it is given and the status it must return.
struct TimedWriteEnd {
  const char* name;
  DWORD timeout;
  uint64_t unplugAt;  // the camera goes once the card has sent this many bytes (0: never)
  NUVGRB_STATUS status;
};

// Each row sends the same 2000 bytes, which are seven full blocks of 256 and one of 208, and
// differs only in what stops the write.
class TimedWriteEndTest : public ApiSerialTest,
                          public ::testing::WithParamInterface<TimedWriteEnd> {};

// However a timed write of eight blocks ends, the driver and the saved copy both
// hold its time-out as the port's write constant, the read values as they were,
// and the next write without a time-out has that constant for each block.
TEST_P(TimedWriteEndTest, LeavesTheDriverWithThePortsSavedTimeouts) {
  const TimedWriteEnd& row = GetParam();
  Serial(0, "off");
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 0), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_SetBREx(h(), 0, 9600), NUVGRB_OK);  // a block takes ~270 ms
  const COMMTIMEOUTS set = {0, 0, 100, 7, 500};
  ASSERT_EQ(NUVGRB_UART_SetTimeoutsEx(h(), 0, &set), NUVGRB_OK);
  const std::vector<char> data(2000, 'x');
  uint32_t count = uint32_t(data.size());
  // The writer thread sets status and count; the test reads them only after the join, which is
  // what makes the plain variables enough.
  NUVGRB_STATUS status = NUVGRB_OK;
  // The card's counter keeps running across transfers, so progress is measured from its value just
  // before the write.
  const uint64_t sentBefore = card().Counters(0).uartTx;
  // The write blocks until it ends, so it needs a thread of its own while the test watches the
  // counter and unplugs the camera.
  std::thread writer(
      [&] { status = NUVGRB_UART_WriteEx(h(), 0, data.data(), &count, row.timeout); });
  if (row.unplugAt != 0) {
    // The card has sent that byte: the driver holds the block that carries it.
    EXPECT_TRUE(
        tv::test::WaitFor([&] { return card().Counters(0).uartTx - sentBefore >= row.unplugAt; }));
    PlugCamera(0, false);
  }
  writer.join();
  EXPECT_EQ(status, row.status);
  // A write that succeeds may report up to all 2000 bytes, hence the limit of 2001; one that was
  // cut short must report fewer than 2000.
  EXPECT_LT(count, row.status == NUVGRB_OK ? data.size() + 1 : data.size());

  COMMTIMEOUTS saved = {};
  ASSERT_EQ(NUVGRB_UART_GetTimeoutsEx(h(), 0, &saved), NUVGRB_OK);
  EXPECT_EQ(saved.WriteTotalTimeoutConstant, row.timeout) << "the saved copy";
  EXPECT_EQ(saved.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(saved.ReadTotalTimeoutConstant, 100u);
  // Asks the driver itself, past the saved copy that the export answers from, so that a difference
  // between the two would show.
  const _TVExUartTimeouts held = DriverTimeouts(0);
  EXPECT_EQ(held.WriteTotalTimeoutConstant, row.timeout) << "the driver's";
  EXPECT_EQ(held.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(held.ReadTotalTimeoutConstant, 100u);

  // The camera has to be back before the last write, which is expected to go out whole.
  if (row.unplugAt != 0) PlugCamera(0, true);
  // Two blocks, each bound by the constant on its own: at 115200 bit/s a block
  // takes 22 ms, far inside the shortest constant however loaded the machine is.
  ASSERT_EQ(NUVGRB_UART_SetBREx(h(), 0, 115200), NUVGRB_OK);
  // Again 256 and 44 bytes. With no time-out of its own, the write runs on the constant the timed
  // write left, at least 400 ms a block.
  count = 300;
  EXPECT_EQ(NUVGRB_UART_WriteEx(h(), 0, data.data(), &count, 0), NUVGRB_OK);
  EXPECT_EQ(count, 300u);
}

// The unplug points are byte counts: 1 falls in the first block, and 257 is the first byte of the
// second. In the 400 ms row the first block uses about 267 ms, so the second gets about 133 ms for
// the 267 it needs.
INSTANTIATE_TEST_SUITE_P(
    Endings, TimedWriteEndTest,
    // 2000 bytes at 9600 bit/s take ~2.1 s: within 8 s they all go out, also on a
    // loaded machine; with 400 ms the second block has what is left of it and ends
    // short.
    ::testing::Values(TimedWriteEnd{"AllBlocksGoOut", 8000, 0, NUVGRB_OK},
                      TimedWriteEnd{"SecondBlockTimesOut", 400, 0, NUVGRB_ERR_UART_TIMEOUT},
                      TimedWriteEnd{"CameraGoesDuringTheFirstBlock", 3000, 1, NUVGRB_ERR_FAILED},
                      TimedWriteEnd{"CameraGoesDuringTheSecondBlock", 3000, 257,
                                    NUVGRB_ERR_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

using tv::test::ComPortOpens;

// COM7 belongs to port 1 and COM8 to port 0. Checking first that COM7 does not open makes the
// later success count as the work of the create call.
TEST_F(ApiSerialTest, VirtualComPortsAreCreatedAndDeleted) {
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 0), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_InitEx(h(), 1), NUVGRB_OK);
  EXPECT_FALSE(ComPortOpens(u"\\\\.\\COM7"));
  ASSERT_EQ(NUVGRB_UART_CreateSerialPortEx(h(), 1, 7), NUVGRB_OK);
  EXPECT_TRUE(ComPortOpens(u"\\\\.\\COM7"));
  // The number is taken.
  EXPECT_EQ(NUVGRB_CreateSerialPort(h(), 7), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_SerialPortCreateFailed));
  ASSERT_EQ(NUVGRB_CreateSerialPort(h(), 8), NUVGRB_OK);  // port 0
  EXPECT_TRUE(ComPortOpens(u"\\\\.\\COM8"));

  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(h(), 1), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_DeleteSerialPort(h()), NUVGRB_OK);
  // The names are polled, since they may still open for a moment after the delete calls have
  // returned.
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM7"); }));
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM8"); }));
}

// Goes through the translation in both directions. Sources {1, 2, 5, 7} give the byte 0x65, but
// setting 0x65 reads back as {1, 2, 3, 0}, because several source codes share one bit pattern.
TEST_F(ApiSerialTest, CcSourcesAndBitsTranslate) {
  const NUVGRB_CCStrobes sources = {{1, 2, 5, 7}};
  ASSERT_EQ(NUVGRB_SetCCStateEx(h(), 0, &sources), NUVGRB_OK);
  uint8_t bits = 0;
  ASSERT_EQ(NUVGRB_GetCameraCtrlBits(h(), &bits), NUVGRB_OK);
  EXPECT_EQ(bits, 0x65);

  ASSERT_EQ(NUVGRB_SetCameraCtrlBits(h(), 0x65), NUVGRB_OK);
  NUVGRB_CCStrobes got = {};
  ASSERT_EQ(NUVGRB_GetCCStateEx(h(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(std::vector<uint32_t>(got.Strobe, got.Strobe + 4), (std::vector<uint32_t>{1, 2, 3, 0}));

  got = {{9, 9, 9, 9}};
  // Ports are 0 and 1 only. A bad port is refused before the record is touched, so the 9s stay.
  EXPECT_EQ(NUVGRB_GetCCStateEx(h(), 2, &got), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(got.Strobe[0], 9u) << "record unchanged";
}

TEST_F(ApiSerialTest, PulseGeneratorRoundTrip) {
  // The older form takes width, period, limited flag and count, and acts on port 0. It has no
  // granularity or slave values, which read back as 1 and 0.
  ASSERT_EQ(NUVGRB_SetCCPulseGenerator(h(), 5, 10, 1, 20), NUVGRB_OK);
  NUVGRB_PulseGenerator pg = {};
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(h(), 0, &pg), NUVGRB_OK);
  EXPECT_EQ(pg.PulseLimited, 1);
  EXPECT_EQ(pg.PulseCount, 20);
  EXPECT_EQ(pg.PulseGranularity, 1);
  EXPECT_EQ(pg.MasterWidth, 5);
  EXPECT_EQ(pg.MasterPeriod, 10);
  EXPECT_EQ(pg.SlaveWidth, 0);
  EXPECT_EQ(pg.SlaveDelay, 0);

  // Every field that this card keeps has a value of its own here, so the byte comparison would
  // catch swapped or dropped ones. On the CardBus card granularity and slave values would be lost.
  const NUVGRB_PulseGenerator ex = {0, 0, 3, 7, 11, 40, 4, 6};
  ASSERT_EQ(NUVGRB_SetCCPulseGeneratorEx(h(), 1, &ex), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(h(), 1, &pg), NUVGRB_OK);
  EXPECT_EQ(0, memcmp(&pg, &ex, sizeof pg));

  // These are still port 0's values from the first call, although port 1 has been set since.
  uint16_t width = 0, period = 0;
  uint32_t limited = 9;
  uint8_t pulses = 0;
  ASSERT_EQ(NUVGRB_GetCCPulseGenerator(h(), &width, &period, &limited, &pulses), NUVGRB_OK);
  EXPECT_EQ(width, 5);
  EXPECT_EQ(period, 10);
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(pulses, 20);
  // Each output is optional; a caller may pass null for those it does not want.
  EXPECT_EQ(NUVGRB_GetCCPulseGenerator(h(), nullptr, nullptr, nullptr, nullptr), NUVGRB_OK);

  // Any nonzero start is sent as 1.
  ASSERT_EQ(NUVGRB_StartPulseGeneratorEx(h(), 1, 2), NUVGRB_OK);
  _TVExIoctlHeader in{};
  _TVExPGState_Out state{};
  // There is no export used here that shows the running state, so the driver is asked directly. It
  // holds 1 although the caller passed 2.
  ASSERT_TRUE(gis()->IOCtl(TVEXCTL_GET_CC_PG_STATE, 1, &in, sizeof in, &state, sizeof state));
  EXPECT_EQ(state.PG_Enabled, 1);
  ASSERT_EQ(NUVGRB_StartPulseGenerator(h(), 0), NUVGRB_OK);
}

// Without a handle only the first two versions can be answered; the marks 0xAA show that the other
// three are left alone. With a handle all five are filled, and any of the pointers may be null.
TEST_F(ApiSerialTest, VersionsWithAndWithoutAHandle) {
  uint32_t v[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(NUVGRB_GetVersions(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4]), NUVGRB_OK);
  EXPECT_EQ(v[0], 0x00030003u);
  EXPECT_EQ(v[1], 0x0002006Eu);
  EXPECT_EQ(v[2], 0xAAu);
  EXPECT_EQ(v[3], 0xAAu);
  EXPECT_EQ(v[4], 0xAAu);

  EXPECT_EQ(NUVGRB_GetVersions(h(), &v[0], &v[1], &v[2], &v[3], &v[4]), NUVGRB_OK);
  EXPECT_EQ(v[2], 0x00010004u);
  EXPECT_EQ(v[3], 0x00000080u);
  // The fixture's card runs with the default settings for its revision and image, so a
  // default-built CardSettings gives the expected values.
  EXPECT_EQ(v[4], tv::cardsim::CardSettings{}.fpgaRevision);
  EXPECT_EQ(NUVGRB_GetVersions(h(), nullptr, nullptr, nullptr, nullptr, nullptr), NUVGRB_OK);

  uint32_t image = 0;
  EXPECT_EQ(NUVGRB_GetFPGAImageIDEx(h(), &image), NUVGRB_OK);
  EXPECT_EQ(image, tv::cardsim::CardSettings{}.imageId);
}

TEST_F(ApiSerialTest, CameraStatusAndInput) {
  uint8_t online = 9;
  EXPECT_EQ(NUVGRB_GetCameraStatusEx(h(), 1, &online), NUVGRB_OK);
  EXPECT_EQ(online, 1);
  // Only port 0 loses its camera, and the older status call, which takes no port, must report that
  // one.
  PlugCamera(0, false);
  EXPECT_EQ(NUVGRB_GetCameraStatus(h(), &online), NUVGRB_OK);
  EXPECT_EQ(online, 0);

  uint8_t input = 9;
  // The input is the handle's own port here, so changing bPort changes the answer. It cannot be
  // switched through the handle, unlike on the CardBus card.
  handle_.bPort = 1;
  EXPECT_EQ(NUVGRB_GetCameraInput(h(), &input), NUVGRB_OK);
  EXPECT_EQ(input, 1);
  EXPECT_EQ(NUVGRB_SetCameraInput(h(), 0), NUVGRB_ERR_NOT_SUPPORTED);
}

// Register access goes through three states: refused before the channel is taken, working while it
// is held, and refused again once it is released. One handle at a time can hold it.
TEST_F(ApiSerialTest, RegistersNeedTheTesterChannel) {
  UINT64 value = 0x1234;
  EXPECT_EQ(noexp_NUVGRB_ReadConf(h(), 0, tv::cardsim::REG_FPGA_REVISION, &value),
            NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(value, 0x1234u) << "untouched";
  EXPECT_EQ(noexp_NUVGRB_WriteConf(h(), 1, tv::cardsim::REG_LINE_SCAN, 77), NUVGRB_ERR_NO_ACCESS);

  ASSERT_EQ(noexp_NUVGRB_GetTesterAccess(h()), NUVGRB_OK);
  // Another handle is refused the channel meanwhile.
  CardPtr other(tvex_backend_test::OpenCardObject());
  NUVGRB_GIS otherHandle;
  otherHandle.dwDeviceType = NUVGRB_DEVICE_TVEX;
  otherHandle.hGrabber = other.get();
  EXPECT_EQ(noexp_NUVGRB_GetTesterAccess(&otherHandle), NUVGRB_ERR_ACCESS_DENIED);
  // other owns that card object and closes it; the handle only borrowed it.
  otherHandle.hGrabber = nullptr;

  EXPECT_EQ(noexp_NUVGRB_ReadConf(h(), 0, tv::cardsim::REG_FPGA_REVISION, &value), NUVGRB_OK);
  // Compared with the card model's own register, so the value is known to have come from the port
  // asked for.
  EXPECT_EQ(value, card().ReadRegister64(0, tv::cardsim::REG_FPGA_REVISION));
  EXPECT_EQ(noexp_NUVGRB_WriteConf(h(), 1, tv::cardsim::REG_LINE_SCAN, 77), NUVGRB_OK);
  EXPECT_EQ(noexp_NUVGRB_ReadConf(h(), 1, tv::cardsim::REG_LINE_SCAN, &value), NUVGRB_OK);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(card().ReadRegister64(1, tv::cardsim::REG_LINE_SCAN), 77u);

  NUVGRB_PhysMemory memory = {};
  // The request fails even with the channel held; after the release the same call gives
  // NUVGRB_ERR_NO_ACCESS instead, so access is checked first.
  EXPECT_EQ(noexp_NUVGRB_AllocPhysMemory(h(), 1, 2, &memory), NUVGRB_ERR_FAILED);
  EXPECT_EQ(noexp_NUVGRB_ReleaseTesterAccess(h()), NUVGRB_OK);
  // A second release finds nothing held and is refused.
  EXPECT_EQ(noexp_NUVGRB_ReleaseTesterAccess(h()), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(noexp_NUVGRB_AllocPhysMemory(h(), 1, 2, &memory), NUVGRB_ERR_NO_ACCESS);
}

TEST_F(ApiSerialTest, DriverLogRequests) {
  EXPECT_EQ(noexp_NUVGRB_LoadLogOptions(h()), NUVGRB_OK);
  EXPECT_EQ(noexp_NUVGRB_FlushLog(h()), NUVGRB_OK);
  // Setting this event by hand makes the library take the card as stopped, without removing it. It
  // is reset afterwards so that teardown finds the card present.
  SetEvent(gis()->hCardStopped);  // the card is away
  EXPECT_EQ(noexp_NUVGRB_LoadLogOptions(h()), NUVGRB_ERR_FAILED);
  ResetEvent(gis()->hCardStopped);
}

// The settings manager learns whether the driver took its options.
TEST(ApiStandInTest, RefusedLogReloadIsReported) {
  FakeCard fake;
  // The fake driver refuses both log requests in the same way, so the different answers below come
  // from the library alone: a refused reload is an error, a refused flush is not.
  fake.driver().handler = [](FakeRequest& r) {
    if (r.code == TVEXCTL_LOAD_LOG_OPTIONS || r.code == TVEXCTL_FLUSH_LOG)
      r.status = STATUS_INVALID_DEVICE_REQUEST;
  };
  NUVGRB_GIS handle;
  handle.dwDeviceType = NUVGRB_DEVICE_TVEX;
  handle.hGrabber = fake.gis();
  EXPECT_EQ(noexp_NUVGRB_LoadLogOptions(&handle), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_FAILED);
  // Windows maps STATUS_INVALID_DEVICE_REQUEST to ERROR_INVALID_FUNCTION, so this is the handler's
  // refusal arriving at the caller.
  EXPECT_EQ(NUVGRB_GetSystemLastError(), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(noexp_NUVGRB_FlushLog(&handle), NUVGRB_OK) << "a flush is only a hint";
  handle.hGrabber = nullptr;
}

}  // namespace
}  // namespace serial_test
