// The serial line of the PCI Express back-end against the driver and the card
// model's serial responder: blocks of 256 bytes, read time-outs, claims, the
// saved time-outs, and what happens when a request fails on the way.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "NUVGRB_common.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

// At ten bit times a byte, 115200 baud carries 11520 bytes a second: 256 bytes take 22.2 ms and
// the 600 of the longest block case about 52 ms, well inside that test's 2000 ms.
constexpr DWORD kFast = 115200;  // 256 bytes in about 22 ms of line time

class UartBackendTest : public SerialTest {
 protected:
  // ASSERT returns from Open alone, so a test body runs on after a failed open. Open takes one
  // claim on the port; a further Init in a test adds to it.
  void Open(BYTE port) {
    ASSERT_EQ(TessaviewEx_UART_Init(gis(), port), NUVGRB_OK);
    ASSERT_EQ(TessaviewEx_UART_SetBaudRate(gis(), port, kFast), NUVGRB_OK);
  }
  // The step of 7 is odd, so 256 neighbouring bytes hold 256 different values (3, 10, 17 and so
  // on) and a lost or shifted byte shows. Index 256 gives 1795, which is 3 again as a byte, so the
  // pattern repeats with the block length.
  std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + 3);
    return data;
  }
};

// Echoed bytes go out and come back in blocks of at most 256; the read stops at
// the first block shorter than 256.
struct BlockCase {
  const char* name;
  UINT64 size;
  // Size divided by 256, rounded up: 600 bytes need 3 requests, 0 bytes none.
  size_t writeRequests;
  std::vector<std::u16string> readBlocks;  // the "CopyMemory" records of the read
};

// WithParamInterface rather than TestWithParam, because UartBackendTest already derives from
// testing::Test and a second Test base would be ambiguous.
class UartBlockTest : public UartBackendTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(UartBlockTest, TransfersGoInBlocksOf256) {
  const BlockCase& row = GetParam();
  Serial(0, "echo");
  Open(0);
  // In COMMTIMEOUTS order: read interval, read multiplier, read constant, write multiplier, write
  // constant. Both directions get a flat 2000 ms, as the transfers below pass 0 for their own
  // time-out.
  const COMMTIMEOUTS generous = {0, 0, 2000, 0, 2000};
  ASSERT_EQ(TessaviewEx_UART_SetTimeout(gis(), 0, &generous), NUVGRB_OK);
  std::vector<uint8_t> sent = Pattern(row.size);
  sent.reserve(1);  // a valid pointer also for no bytes
  // Created after the set-up, so the requests of Open and SetTimeout are not in the count.
  TraceCapture trace;

  UINT64 size = row.size;
  EXPECT_EQ(TessaviewEx_UART_Write(gis(), 0, sent.data(), &size, 0), NUVGRB_OK);
  EXPECT_EQ(size, row.size);
  EXPECT_EQ(trace.Requests(), row.writeRequests);
  // With the whole echo already in the driver's buffer, the read's block sizes depend on the count
  // alone and not on how fast the line delivers.
  ASSERT_TRUE(WaitRx(0, uint32_t(row.size)));

  trace.Clear();
  std::vector<uint8_t> got(row.size + 1, 0xEE);
  // The size goes in as the bytes asked for and comes back as the bytes moved, so it is set again.
  size = row.size;
  EXPECT_EQ(TessaviewEx_UART_Read(gis(), 0, got.data(), &size, 0), NUVGRB_OK);
  ASSERT_EQ(size, row.size);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_EQ(got[row.size], 0xEE) << "nothing written past the count";
  EXPECT_EQ(trace.Messages(u"CopyMemory size="), row.readBlocks);
}

// 600 splits into 256 + 256 + 88. The 256 case sits on the boundary: one full block satisfies the
// request, and no empty second copy may follow.
INSTANTIATE_TEST_SUITE_P(
    Table, UartBlockTest,
    ::testing::Values(BlockCase{"Nothing", 0, 0, {}},
                      BlockCase{"OneShortBlock", 100, 1, {u"CopyMemory size=100 (0x00000064)"}},
                      BlockCase{"OneFullBlock", 256, 1, {u"CopyMemory size=256 (0x00000100)"}},
                      BlockCase{
                          "ThreeBlocks",
                          600,
                          3,
                          {u"CopyMemory size=256 (0x00000100)", u"CopyMemory size=256 (0x00000100)",
                           u"CopyMemory size=88 (0x00000058)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A read returns what arrived within its time; nothing at all is a time-out.
struct TimeoutCase {
  const char* name;
  uint32_t waiting;  // bytes in the receive buffer before the read
  UINT64 asked;
  // NUVGRB_OK as soon as anything arrived, even when fewer bytes came than were asked; the
  // time-out status goes with a count of 0.
  NUVGRB_STATUS status;
  UINT64 got;
};

class UartReadTimeoutTest : public UartBackendTest,
                            public ::testing::WithParamInterface<TimeoutCase> {};

// Three ways for the read to end: with 0 waiting the first block is empty; with 100 it is short,
// so no second is tried; with 256 of 512 it is full and the second finds nothing, which does not
// spoil the result.
TEST_P(UartReadTimeoutTest, ReturnsWhatCameWithinTheTime) {
  const TimeoutCase& row = GetParam();
  Serial(0, "echo");
  Open(0);
  std::vector<uint8_t> sent = Pattern(row.waiting);
  sent.reserve(1);
  UINT64 size = row.waiting;
  ASSERT_EQ(TessaviewEx_UART_Write(gis(), 0, sent.data(), &size, 2000), NUVGRB_OK);
  ASSERT_TRUE(WaitRx(0, row.waiting));
  // Silenced only after the echo has arrived: from here the buffer holds exactly row.waiting
  // bytes, and no more can join them during the read's 30 ms.
  Serial(0, "off");

  // Cleared first, so that the 0 expected after a partial read cannot be confused with an error
  // left by an earlier call.
  NUVGRB_SetDriverLastError(0);
  std::vector<uint8_t> got(row.asked);
  size = row.asked;
  EXPECT_EQ(TessaviewEx_UART_Read(gis(), 0, got.data(), &size, 30), row.status);
  EXPECT_EQ(size, row.got);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_EQ(NUVGRB_GetDriverLastError(), row.got == 0 ? uint32_t(NuvGrbErr_RxTimeout) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UartReadTimeoutTest,
    ::testing::Values(TimeoutCase{"NothingCame", 0, 300, NUVGRB_ERR_UART_TIMEOUT, 0},
                      TimeoutCase{"PartOfOneBlock", 100, 300, NUVGRB_OK, 100},
                      TimeoutCase{"FullBlockThenNothing", 256, 512, NUVGRB_OK, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// Claims are counted in the card object while the driver sees one bit: two Inits set it once, the
// first Done keeps it, the second clears it, and a third has no claim to give back.
TEST_F(UartBackendTest, ClaimsCountAndTheLastDoneReleasesTheBit) {
  const uint32_t bit = 1u << TVEX_ACCESS_UART_1_N;
  EXPECT_EQ(TessaviewEx_UART_Init(gis(), 1), NUVGRB_OK);
  {
    TraceCapture trace;
    EXPECT_EQ(TessaviewEx_UART_Init(gis(), 1), NUVGRB_OK);
    EXPECT_EQ(trace.Requests(), 0u);
    EXPECT_EQ(trace.Messages(u"UART channel 1 already opened").size(), 1u);
  }
  EXPECT_EQ(tvex_backend_test::DriverMask(gis()) & bit, bit);

  // Another card object cannot claim the port meanwhile.
  CardPtr other(tvex_backend_test::OpenCardObject());
  ASSERT_NE(other.get(), nullptr);
  EXPECT_EQ(TessaviewEx_UART_Init(other.get(), 1), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(HasUARTAccess(other.get(), 1), 0);

  EXPECT_EQ(TessaviewEx_UART_Done(gis(), 1), NUVGRB_OK);
  EXPECT_EQ(tvex_backend_test::DriverMask(gis()) & bit, bit);
  EXPECT_EQ(TessaviewEx_UART_Done(gis(), 1), NUVGRB_OK);
  EXPECT_EQ(tvex_backend_test::DriverMask(gis()) & bit, 0u);
  EXPECT_EQ(TessaviewEx_UART_Done(gis(), 1), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(TessaviewEx_UART_Init(other.get(), 1), NUVGRB_OK);
}

// Every call but Init needs the port opened on this card object; a port above 1
// is refused before that.
struct RefusalCase {
  const char* name;
  // One signature lets the table hold plain function pointers. The wrappers below fill in the
  // other arguments, so that the port and the claim are what a refusal is about.
  NUVGRB_STATUS (*call)(TVEX_GIS*, BYTE);
};

NUVGRB_STATUS CallDone(TVEX_GIS* c, BYTE p) {
  return TessaviewEx_UART_Done(c, p);
}
NUVGRB_STATUS CallSetBaud(TVEX_GIS* c, BYTE p) {
  return TessaviewEx_UART_SetBaudRate(c, p, 9600);
}
NUVGRB_STATUS CallGetBaud(TVEX_GIS* c, BYTE p) {
  DWORD rate = 0;
  return TessaviewEx_UART_GetBaudRate(c, p, &rate);
}
NUVGRB_STATUS CallSetTimeout(TVEX_GIS* c, BYTE p) {
  COMMTIMEOUTS t{};
  return TessaviewEx_UART_SetTimeout(c, p, &t);
}
NUVGRB_STATUS CallGetTimeout(TVEX_GIS* c, BYTE p) {
  COMMTIMEOUTS t{};
  return TessaviewEx_UART_GetTimeout(c, p, &t);
}
NUVGRB_STATUS CallWrite(TVEX_GIS* c, BYTE p) {
  BYTE data[4] = {};
  UINT64 size = 4;
  const NUVGRB_STATUS status = TessaviewEx_UART_Write(c, p, data, &size, 0);
  EXPECT_EQ(size, 4u) << "a refused write leaves the count as passed";
  return status;
}
NUVGRB_STATUS CallRead(TVEX_GIS* c, BYTE p) {
  BYTE data[4] = {};
  UINT64 size = 4;
  const NUVGRB_STATUS status = TessaviewEx_UART_Read(c, p, data, &size, 0);
  EXPECT_EQ(size, 4u) << "a refused read leaves the count as passed";
  return status;
}
NUVGRB_STATUS CallFlush(TVEX_GIS* c, BYTE p) {
  return TessaviewEx_UART_Flush(c, p);
}
NUVGRB_STATUS CallBytesAvail(TVEX_GIS* c, BYTE p) {
  DWORD count = 1234;
  const NUVGRB_STATUS status = TessaviewEx_UART_GetNumBytesAvail(c, p, &count);
  EXPECT_EQ(count, 1234u);
  return status;
}
NUVGRB_STATUS CallCreateCom(TVEX_GIS* c, BYTE p) {
  return TessaviewEx_UART_CreateSerialPort(c, p, 9);
}
NUVGRB_STATUS CallDeleteCom(TVEX_GIS* c, BYTE p) {
  return TessaviewEx_UART_DeleteSerialPort(c, p);
}

class UartRefusalTest : public UartBackendTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

// No port is opened in this test, so port 0 is valid but unclaimed. Port 2 is unclaimed as well
// and must still give the parameter error, which shows that the range is checked before the claim.
TEST_P(UartRefusalTest, NeedsTheOpenPortAndAValidPort) {
  TraceCapture trace;
  EXPECT_EQ(GetParam().call(gis(), 0), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(trace.Requests(), 0u);
  EXPECT_EQ(GetParam().call(gis(), 2), NUVGRB_ERR_INVALID_PARAMETER);
  // The trace is not cleared between the calls, so exactly one record also means that the port 0
  // call did not complain about the port.
  EXPECT_EQ(trace.Messages(u"Invalid port").size(), 1u);
  EXPECT_EQ(GetParam().call(nullptr, 0), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(trace.Messages(u"hGrabber is NULL").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UartRefusalTest,
    ::testing::Values(RefusalCase{"Done", CallDone}, RefusalCase{"SetBaudRate", CallSetBaud},
                      RefusalCase{"GetBaudRate", CallGetBaud},
                      RefusalCase{"SetTimeout", CallSetTimeout},
                      RefusalCase{"GetTimeout", CallGetTimeout}, RefusalCase{"Write", CallWrite},
                      RefusalCase{"Read", CallRead}, RefusalCase{"Flush", CallFlush},
                      RefusalCase{"GetNumBytesAvail", CallBytesAvail},
                      RefusalCase{"CreateSerialPort", CallCreateCom},
                      RefusalCase{"DeleteSerialPort", CallDeleteCom}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartBackendTest, BaudRateIsSavedAndTheDriverRefusesUnknownRates) {
  Open(0);
  DWORD rate = 0;
  ASSERT_EQ(TessaviewEx_UART_SetBaudRate(gis(), 0, 57600), NUVGRB_OK);
  EXPECT_EQ(TessaviewEx_UART_GetBaudRate(gis(), 0, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, 57600u);
  EXPECT_EQ(gis()->Saved(0).baudRate, 57600);

  // The rate of 1000 is refused by the driver, whose reason is read through the driver's last
  // error, while the caller gets the plain NUVGRB_ERR_FAILED.
  EXPECT_EQ(TessaviewEx_UART_SetBaudRate(gis(), 0, 1000), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_InvalidBaudRate));
  EXPECT_EQ(TessaviewEx_UART_GetBaudRate(gis(), 0, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, 57600u) << "the card keeps its rate";
}

// The saved copy mirrors what the driver holds; a request that does not reach the
// driver changes neither.
TEST_F(UartBackendTest, FailedSetTimeoutLeavesTheSavedCopyAsTheDriverHasIt) {
  Open(0);
  // The two sets differ in every field, so a single one identifies them: read constant 7 belongs
  // to a, 3 to b.
  const COMMTIMEOUTS a = {5, 6, 7, 8, 9}, b = {1, 2, 3, 4, 5};
  ASSERT_EQ(TessaviewEx_UART_SetTimeout(gis(), 0, &a), NUVGRB_OK);

  SetEvent(gis()->hCardStopped);  // the card is away: nothing reaches the driver
  EXPECT_EQ(TessaviewEx_UART_SetTimeout(gis(), 0, &b), NUVGRB_ERR_FAILED);
  ResetEvent(gis()->hCardStopped);

  COMMTIMEOUTS got{};
  EXPECT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.ReadTotalTimeoutConstant, 7u);
  // So the same values again are sent, not taken as already there.
  EXPECT_EQ(TessaviewEx_UART_SetTimeout(gis(), 0, &b), NUVGRB_OK);
  EXPECT_EQ(DriverTimeouts(0).ReadTotalTimeoutConstant, 3u);
  EXPECT_EQ(DriverTimeouts(0).WriteTotalTimeoutConstant, 5u);
}

TEST_F(UartBackendTest, FailedGetTimeoutKeepsNoCopyAndAsksAgain) {
  Open(0);
  // Nothing has asked for this port's time-outs yet, so there is no saved copy to answer from and
  // the call has to fail while the card is away.
  SetEvent(gis()->hCardStopped);
  // 11 is none of the driver's start values below (0, 1 and 10), so it cannot be mistaken for an
  // answer.
  COMMTIMEOUTS got = {11, 11, 11, 11, 11};
  EXPECT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &got), NUVGRB_ERR_FAILED);
  EXPECT_EQ(got.ReadIntervalTimeout, 11u) << "output untouched";
  ResetEvent(gis()->hCardStopped);

  // The driver's start values, not zeros.
  EXPECT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.ReadIntervalTimeout, 0u);
  EXPECT_EQ(got.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(got.ReadTotalTimeoutConstant, 10u);
  EXPECT_EQ(got.WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(got.WriteTotalTimeoutConstant, 10u);
}

// The trap is a saved copy that starts as zeros: it would look equal to these values, and the
// request would be skipped while the driver kept its own 1 and 10.
TEST_F(UartBackendTest, ZeroTimeoutsOnAFreshPortReachTheDriver) {
  Open(1);
  const COMMTIMEOUTS zero = {};
  EXPECT_EQ(TessaviewEx_UART_SetTimeout(gis(), 1, &zero), NUVGRB_OK);
  const _TVExUartTimeouts held = DriverTimeouts(1);
  EXPECT_EQ(held.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(held.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(held.WriteTotalTimeoutConstant, 0u);
  // Now the copy holds them: the same values again send nothing.
  TraceCapture trace;
  EXPECT_EQ(TessaviewEx_UART_SetTimeout(gis(), 1, &zero), NUVGRB_OK);
  EXPECT_EQ(trace.Requests(), 0u);
}

TEST_F(UartBackendTest, PerCallTimeoutFollowsTheDriverAndDoneForgetsTheCopy) {
  Serial(0, "off");
  Open(0);
  // With a second claim, the Done further down leaves the port open, so GetTimeout is still
  // allowed and can show that the copy is gone.
  ASSERT_EQ(TessaviewEx_UART_Init(gis(), 0), NUVGRB_OK);  // a second open
  BYTE data[8];
  UINT64 size = sizeof data;
  // The per-call 100 ms reaches the driver as interval 0, multiplier 0, constant 100 and stays
  // there after the read; the write half is left as it was.
  EXPECT_EQ(TessaviewEx_UART_Read(gis(), 0, data, &size, 100), NUVGRB_ERR_UART_TIMEOUT);

  TraceCapture trace;
  COMMTIMEOUTS got{};
  EXPECT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(trace.Requests(), 0u) << "answered from the copy";
  EXPECT_EQ(got.ReadIntervalTimeout, 0u);
  EXPECT_EQ(got.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(got.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(got.WriteTotalTimeoutMultiplier, 1u) << "the rest is the driver's";
  EXPECT_EQ(DriverTimeouts(0).ReadTotalTimeoutConstant, 100u);

  ASSERT_EQ(TessaviewEx_UART_Done(gis(), 0), NUVGRB_OK);  // one open left
  trace.Clear();
  EXPECT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(trace.Requests(), 1u) << "asked the driver again";
}

TEST_F(UartBackendTest, BytesWaitingAreCountedAndFlushed) {
  Serial(1, "echo");
  Open(1);
  const BYTE text[] = "hello";
  UINT64 size = 5;
  ASSERT_EQ(TessaviewEx_UART_Write(gis(), 1, text, &size, 1000), NUVGRB_OK);
  ASSERT_TRUE(WaitRx(1, 5));
  DWORD count = 0;
  EXPECT_EQ(TessaviewEx_UART_GetNumBytesAvail(gis(), 1, &count), NUVGRB_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(TessaviewEx_UART_Flush(gis(), 1), NUVGRB_OK);
  EXPECT_EQ(TessaviewEx_UART_GetNumBytesAvail(gis(), 1, &count), NUVGRB_OK);
  EXPECT_EQ(count, 0u);
}

// ---- answers only a misbehaving driver gives ----

TEST(UartStandInTest, OpenWhoseFlushFailsGivesTheClaimBack) {
  FakeCard fake;
  // Other requests keep the default success, so the flush that Init sends after its claim is the
  // single step that fails.
  fake.driver().handler = [](FakeRequest& r) {
    if (r.code == TVEXCTL_UART_FLUSH_RX) r.status = STATUS_INVALID_DEVICE_REQUEST;
  };
  EXPECT_EQ(TessaviewEx_UART_Init(fake.gis(), 1), NUVGRB_ERR_FAILED);
  EXPECT_EQ(HasUARTAccess(fake.gis(), 1), 0);
  EXPECT_EQ(fake.gis()->AccessMask(), 0u);
  // Claimed, then given back to the driver.
  EXPECT_EQ(fake.driver().masks, (std::vector<uint32_t>{1u << TVEX_ACCESS_UART_1_N, 0u}));
}

TEST(UartStandInTest, ReplyCountsAreBoundedByTheBlock) {
  FakeCard fake;
  fake.driver().handler = [](FakeRequest& r) {
    if (r.code == TVEXCTL_UART_READ) {
      _TVExUartRead_Out reply{};
      memset(reply.data, 'r', sizeof reply.data);
      reply.length = 100000;  // more than asked, more than the reply holds
      memcpy(r.out.data(), &reply, sizeof reply);
    } else if (r.code == TVEXCTL_UART_WRITE) {
      const _TVExUartWrite_Out reply{0, 100000};
      memcpy(r.out.data(), &reply, sizeof reply);
    }
  };
  ASSERT_EQ(TessaviewEx_UART_Init(fake.gis(), 0), NUVGRB_OK);

  std::vector<BYTE> buffer(10 + 1, 0xEE);
  UINT64 size = 10;
  EXPECT_EQ(TessaviewEx_UART_Read(fake.gis(), 0, buffer.data(), &size, 0), NUVGRB_OK);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer[10], 0xEE);

  // 300 bytes go out as 256 and 44. Each reply claims 100000, so a total of 300 shows that each
  // count was cut to its block before it was added.
  const std::vector<BYTE> data(300, 'w');
  size = data.size();
  EXPECT_EQ(TessaviewEx_UART_Write(fake.gis(), 0, data.data(), &size, 0), NUVGRB_OK);
  EXPECT_EQ(size, 300u);
}

// A block the driver ends on its time-out (STATUS_TIMEOUT, a warning, with fewer
// bytes than given) ends the write: the count sent and the time-out, no further
// block. Each block is given what is left of the write's time-out, never more.
TEST(UartStandInTest, BlockEndedByItsTimeoutEndsTheWrite) {
  FakeCard fake;
  // The handler holds a reference to this vector, which is destroyed before fake closes its card.
  // The early return for other codes keeps such requests away from it.
  std::vector<uint32_t> timeouts;
  fake.driver().handler = [&](FakeRequest& r) {
    if (r.code != TVEXCTL_UART_WRITE) return;
    uint32_t timeout = 0;
    memcpy(&timeout, r.in.data() + offsetof(_TVExUartWrite_In, timeout), sizeof timeout);
    timeouts.push_back(timeout);
    // First block complete with 256 bytes, second ended after 100: the write must report 356 of
    // the 1000 bytes.
    const _TVExUartWrite_Out reply{NuvGrbErr_TxTimeout, timeouts.size() == 1 ? 256u : 100u};
    memcpy(r.out.data(), &reply, sizeof reply);
    r.status = timeouts.size() == 1 ? STATUS_SUCCESS : STATUS_TIMEOUT;
  };
  ASSERT_EQ(TessaviewEx_UART_Init(fake.gis(), 0), NUVGRB_OK);
  const std::vector<BYTE> data(1000, 'w');
  UINT64 size = data.size();
  EXPECT_EQ(TessaviewEx_UART_Write(fake.gis(), 0, data.data(), &size, 500),
            NUVGRB_ERR_UART_TIMEOUT);
  EXPECT_EQ(size, 356u);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_TxTimeout));
  // Without the stop, 1000 bytes would have made four blocks. ASSERT, because timeouts[1] is read
  // below.
  ASSERT_EQ(timeouts.size(), 2u) << "no block after the one that timed out";
  EXPECT_LE(timeouts[0], 500u);
  EXPECT_GT(timeouts[0], 0u);
  EXPECT_LE(timeouts[1], timeouts[0]) << "the second block has what is left";
}

}  // namespace
}  // namespace serial_test
