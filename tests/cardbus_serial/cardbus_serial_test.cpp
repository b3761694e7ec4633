// The CardBus card's UART, serial ports, camera-control bits, pulse generator,
// modes, status, versions and register access, against the driver's stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "cardbus_fixture.h"

namespace {

using cbtest::CardBusTest;

// Exercises the serial, camera-control, version and register calls of the CardBus back-end against
// the simulated driver. The fixture writes a machine file, opens the card as an SDK handle and
// captures log records; tests call through gis_ or the public handle_. They then compare the
// status, the last-error values, the card's state, the requests sent and the exact log lines.
// FailNextRequest plants a failure for one request code, with a system error, a reply result and a
// second reply word. Many tests are tables, where a row names the call and the failure it should
// survive.
constexpr uint32_t kGenFailure = 31;  // ERROR_GEN_FAILURE: a transport failure

// Widens character by character, which is right only for ASCII; the record texts built here are
// ASCII.
std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}
// Builds the record of a request the driver answered with a result. Code 11 and result 6 give
// "ERROR: 11; NAME error. DeviceIoControl failed, ReturnCode=6(0x6)". The text must match to the
// letter, because HasRecord compares whole lines.
std::u16string ReturnCodeRecord(const char* name, uint32_t code, uint32_t result) {
  return u"ERROR: " + U16(std::to_string(code)) + u"; " + U16(name) +
         u" error. DeviceIoControl failed, ReturnCode=" + U16(std::to_string(result)) + u"(0x" +
         U16([&] {
           char hex[16];
           snprintf(hex, sizeof hex, "%X", result);
           return std::string(hex);
         }()) +
         u")";
}
// The counterpart for requests that failed in transport. There is no driver result to show, so the
// system error is printed, 31 as 31(0x1F), and the status is fixed at 255.
std::u16string GetLastErrorRecord(const char* name, uint32_t error) {
  char text[160];
  snprintf(text, sizeof text, "ERROR: 255; %s error. DeviceIoControl failed, GetLastError=%u(0x%X)",
           name, error, error);
  return U16(text);
}

// ---- camera-control bit order ----

TEST(CtrlBitOrder, EachSdkBitHasItsDriverBit) {
  // SDK bit i (level of CC line i + 1) -> driver bit 2i; SDK bit 4 + i (pulse) -> 2i + 1.
  const DWORD driverBit[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  // One bit at a time in both directions, so a swapped pair shows up with its bit number.
  for (int bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(NUVGRB2_CtrlBitsToDriver(1u << bit), 1u << driverBit[bit]);
    EXPECT_EQ(NUVGRB2_CtrlBitsFromDriver(1u << driverBit[bit]), 1u << bit);
  }
  // 0x21 has bits 0 and 5 set. Bit 0 stays 0 and bit 5 goes to 3, which gives 1 + 8 = 0x09.
  EXPECT_EQ(NUVGRB2_CtrlBitsToDriver(0x21), 0x09u);   // CC1 high, CC2 pulse
  EXPECT_EQ(NUVGRB2_CtrlBitsToDriver(0x1FF), 0xFFu);  // bits above 7 dropped
  // Bit 8 of 0x109 is dropped, and the remaining 0x09 maps back to 0x21.
  EXPECT_EQ(NUVGRB2_CtrlBitsFromDriver(0x109), 0x21u);
}

// Passing in both directions for all 256 values shows that the mapping is one to one and that
// neither function loses a bit.
TEST(CtrlBitOrder, AllValuesRoundTrip) {
  for (DWORD v = 0; v < 256; ++v) {
    EXPECT_EQ(NUVGRB2_CtrlBitsFromDriver(NUVGRB2_CtrlBitsToDriver(v)), v);
    EXPECT_EQ(NUVGRB2_CtrlBitsToDriver(NUVGRB2_CtrlBitsFromDriver(v)), v);
  }
}

// ---- UART ----

class CardBusUart : public CardBusTest {};

TEST_F(CardBusUart, WriteReachesTheCameraAndEchoComesBack) {
  const char out[] = "ping";
  // Goes in as the number of bytes wanted and comes back as the number transferred.
  DWORD count = 4;
  ASSERT_EQ(NUVGRB2_lib_UART_Write(gis_, out, &count, 100), NUVGRB_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(card_->TakeCameraReceived(), "ping");
  char in[8] = {};
  count = 4;
  ASSERT_EQ(NUVGRB2_lib_UART_Read(gis_, in, &count, 100), NUVGRB_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(in, 4), "ping");
  // Calls that succeed leave nothing in the log.
  EXPECT_TRUE(Records().empty());
}

// The camera's serial side as the machine file sets it, as the PCI Express card's
// simulated camera has it: silent, echoing or answering its commands; a camera that
// is not connected hears and answers nothing.
struct SerialModeRow {
  const char* name;
  const char* keys;
  bool written;        // the write reached a camera
  std::string answer;  // what comes back for "i\r"; empty: the read times out
};

// GoogleTest finds this by its name and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const SerialModeRow& row, std::ostream* os) {
  *os << row.name;
}

class CardBusSerialMode : public CardBusTest, public testing::WithParamInterface<SerialModeRow> {
 protected:
  // SetUp calls this while it writes the machine file, when the parameter is already available. It
  // replaces the fixture's default keys, so stepped has to be repeated and the echo default does
  // not apply.
  std::string MachineKeys() override { return std::string("stepped = 1\n") + GetParam().keys; }
};

TEST_P(CardBusSerialMode, AnswersAsTheCameraIsSet) {
  const SerialModeRow& row = GetParam();
  DWORD count = 2;
  EXPECT_EQ(NUVGRB2_lib_UART_Write(gis_, "i\r", &count, 100) == NUVGRB_OK, row.written);
  EXPECT_EQ(card_->TakeCameraReceived(), row.written ? "i\r" : "");
  char in[64] = {};
  // Asks for exactly the expected answer, so the read need not wait for more. Where no answer is
  // expected it asks for one byte, which gives the read something to time out on.
  count = row.answer.empty() ? 1 : DWORD(row.answer.size());
  const NUVGRB_STATUS read = NUVGRB2_lib_UART_Read(gis_, in, &count, 300);
  if (row.answer.empty()) {
    EXPECT_NE(read, NUVGRB_OK);
    // A read that gets nothing must also set the count to 0, not leave the 1 that was asked for.
    EXPECT_EQ(count, 0u);
  } else {
    EXPECT_EQ(read, NUVGRB_OK);
    EXPECT_EQ(std::string(in, count), row.answer);
  }
}

// Off and NotConnected differ in the write: a silent camera still takes the bytes, while without a
// camera the write fails as well. In Commands mode the answer to i is the model name followed by
// CR and LF.
INSTANTIATE_TEST_SUITE_P(
    Modes, CardBusSerialMode,
    testing::Values(SerialModeRow{"Off", "serial = off\n", true, ""},
                    SerialModeRow{"Echo", "serial = echo\n", true, "i\r"},
                    SerialModeRow{"Commands", "serial = commands\nmodel = CB cam\n", true,
                                  "CB cam\r\n"},
                    SerialModeRow{"NotConnected", "connected = 0\nserial = echo\n", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct TransferRow {
  const char* name;
  bool write;
  std::string cameraSends;  // before a read
  DWORD capacity;           // bytes asked for
  // Whether the failure is planted. Without it the simulated card produces the outcome itself, as
  // in ReadPartial.
  bool inject;
  // The planted failure: the system error, the driver's result and the second reply word, which
  // carries the number of bytes moved.
  uint32_t systemError, result, second;
  NUVGRB_STATUS status;
  // Timeouts and faults report the bytes moved. For other results a write keeps the number asked
  // for, while a read takes the reply's number: 4 in ReadOtherResult. A transport failure leaves
  // the count alone.
  DWORD count;     // *pdwCount afterwards
  // Usually the returned status, but a short read returns success and is still recorded, with code
  // 0.
  int recordCode;  // -1: no record
  bool transportRecord;
};

class UartTransfer : public CardBusTest, public testing::WithParamInterface<TransferRow> {};

TEST_P(UartTransfer, OutcomeCountAndRecord) {
  const TransferRow& row = GetParam();
  // The echo is turned off so that only bytes from cameraSends can be read back.
  card_->SetSerialEcho(false);
  if (!row.cameraSends.empty()) card_->CameraSends(row.cameraSends);
  const uint32_t code = row.write ? NUVGRB_WriteUART : NUVGRB_ReadUART;
  if (row.inject) card_->FailNextRequest(code, row.systemError, row.result, row.second);
  // Cleared first, so the comparison with the row's status does not see an error from an earlier
  // call.
  NUVGRB_SetCardLastError(0);
  char data[16] = "0123456789";
  DWORD count = row.capacity;
  const NUVGRB_STATUS status = row.write ? NUVGRB2_lib_UART_Write(gis_, data, &count, 20)
                                         : NUVGRB2_lib_UART_Read(gis_, data, &count, 20);
  EXPECT_EQ(status, row.status);
  EXPECT_EQ(NUVGRB_CardLastError(), row.status);
  EXPECT_EQ(count, row.count);
  if (!row.write && row.status == NUVGRB_OK) {
    EXPECT_EQ(std::string(data, count), row.cameraSends.substr(0, count));
  }
  const char* name = row.write ? "NUVGRB_WriteUART" : "NUVGRB_ReadUART";
  // Three outcomes for the log: silence, a line with the system error, or a line with the driver's
  // result. Each failure line also has its matching last-error value.
  if (row.recordCode < 0) {
    EXPECT_TRUE(Records().empty());
  } else if (row.transportRecord) {
    EXPECT_TRUE(HasRecord(GetLastErrorRecord(name, row.systemError)));
    EXPECT_EQ(NUVGRB_SystemLastError(), row.systemError);
  } else {
    EXPECT_TRUE(HasRecord(ReturnCodeRecord(name, row.recordCode, row.result)));
    EXPECT_EQ(NUVGRB_DriverLastError(), row.result);
  }
}

// The driver's results differ by direction: 6 and 7 are timeout and fault for a write, 8 and 9 for
// a read. Any other result of a failed request becomes 255, even 0. ReadPartial and ReadNothing
// share result 8, and only the bytes received tell success from timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, UartTransfer,
    testing::Values(
        TransferRow{"WriteAll", true, "", 3, false, 0, 0, 0, NUVGRB_OK, 3, -1, false},
        TransferRow{"WriteTimeout", true, "", 3, true, 1359, 6, 1, NUVGRB_ERR_UART_TIMEOUT, 1, 11,
                    false},
        TransferRow{"WriteFault", true, "", 3, true, 1359, 7, 2, NUVGRB_ERR_UART_FAULT, 2, 12,
                    false},
        TransferRow{"WriteOtherResult", true, "", 3, true, 1359, 3, 1, NUVGRB_ERR_FAILED, 3, 255,
                    false},
        TransferRow{"WriteTransport", true, "", 3, true, kGenFailure, 0, 2, NUVGRB_ERR_FAILED, 3,
                    255, true},
        // A failed request with a result of 0 is no success.
        TransferRow{"WriteFailedWithResultZero", true, "", 3, true, 0, 0, 3, NUVGRB_ERR_FAILED, 3,
                    255, false},
        TransferRow{"ReadAll", false, "hello", 5, false, 0, 0, 0, NUVGRB_OK, 5, -1, false},
        // Time ran out after 3 of 10 bytes: a short read, recorded with code 0.
        TransferRow{"ReadPartial", false, "abc", 10, false, 0, 8, 0, NUVGRB_OK, 3, 0, false},
        TransferRow{"ReadNothing", false, "", 10, false, 0, 8, 0, NUVGRB_ERR_UART_TIMEOUT, 0, 11,
                    false},
        TransferRow{"ReadFault", false, "", 10, true, 1359, 9, 2, NUVGRB_ERR_UART_FAULT, 2, 12,
                    false},
        TransferRow{"ReadOtherResult", false, "", 10, true, 1359, 1, 4, NUVGRB_ERR_FAILED, 4, 255,
                    false},
        TransferRow{"ReadTransport", false, "", 10, true, kGenFailure, 0, 4, NUVGRB_ERR_FAILED, 10,
                    255, true},
        TransferRow{"ReadFailedWithResultZero", false, "", 10, true, 1359, 0, 0, NUVGRB_ERR_FAILED,
                    0, 255, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardBusUart, NullPointersAnswerFiveAndSendNothing) {
  char data[4] = {};
  DWORD count = 4;
  BYTE code = 0;
  EXPECT_EQ(NUVGRB2_lib_UART_Write(gis_, nullptr, &count, 10), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_UART_Write(gis_, data, nullptr, 10), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_UART_Read(gis_, nullptr, &count, 10), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_UART_Read(gis_, data, nullptr, 10), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_UART_GetBR(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  // A null handle is refused in the same way as a null buffer or count.
  EXPECT_EQ(NUVGRB2_lib_UART_Write(nullptr, data, &count, 10), NUVGRB_ERR_INVALID_PARAMETER);
  // The arguments are checked before anything is sent, so the driver has seen no request at all.
  EXPECT_TRUE(RequestCodes().empty());
  (void)code;
}

// The requests whose reply is only judged: reset, baud rate, serial ports.
struct SimpleRow {
  const char* name;
  // Kept apart from the request code because the two do not always match: the reset is logged as
  // NUVGRB_UART_Init but sent as NUVGRB_InitUART.
  const char* requestName;  // in the records
  uint32_t ioctl;
  // Must also work when the request fails, since the failure tests run the same function.
  std::function<NUVGRB_STATUS(NUVGRB2_GIS*)> call;
  std::function<void(const tv::cardbus::CardState&)> check;  // after a success
};

class UartRequests : public CardBusTest, public testing::WithParamInterface<SimpleRow> {};

TEST_P(UartRequests, SucceedAndReachTheDriver) {
  EXPECT_EQ(GetParam().call(gis_), NUVGRB_OK);
  ASSERT_FALSE(RequestCodes().empty());
  // Looks at the last request only, because the DeleteSerialPort row sends a create request before
  // it.
  EXPECT_EQ(RequestCodes().back(), GetParam().ioctl);
  GetParam().check(card_->State());
  EXPECT_TRUE(Records().empty());
}

TEST_P(UartRequests, RefusalAnswers255WithTheRequestsName) {
  // Planted on the row's own code, so the create request that prepares a deletion still goes
  // through.
  card_->FailNextRequest(GetParam().ioctl, 1359, 3);
  EXPECT_EQ(GetParam().call(gis_), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_DriverLastError(), 3u);
  EXPECT_EQ(NUVGRB_SystemLastError(), 1359u);
  EXPECT_TRUE(HasRecord(ReturnCodeRecord(GetParam().requestName, 255, 3)));
}

TEST_P(UartRequests, TransportFailureAnswers255) {
  card_->FailNextRequest(GetParam().ioctl, kGenFailure, 0);
  EXPECT_EQ(GetParam().call(gis_), NUVGRB_ERR_FAILED);
  EXPECT_TRUE(HasRecord(GetLastErrorRecord(GetParam().requestName, kGenFailure)));
}

// Neither the system error nor the result says that anything is wrong here; only the failed
// request itself does. Code that looked at the two values alone would report success.
TEST_P(UartRequests, FailureWithResultZeroIsNoSuccess) {
  card_->FailNextRequest(GetParam().ioctl, 0, 0);
  EXPECT_EQ(GetParam().call(gis_), NUVGRB_ERR_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UartRequests,
    testing::Values(
        SimpleRow{"Init", "NUVGRB_UART_Init", NUVGRB_InitUART,
                  [](NUVGRB2_GIS* g) { return NUVGRB2_lib_UART_Init(g); },
                  [](const tv::cardbus::CardState&) {}},
        SimpleRow{"SetBR", "NUVGRB_WriteUART_BR", NUVGRB_WriteUART_BR,
                  [](NUVGRB2_GIS* g) { return NUVGRB2_lib_UART_SetBR(g, 54); },
                  [](const tv::cardbus::CardState& s) { EXPECT_EQ(s.baudCode, 54u); }},
        SimpleRow{"GetBR", "NUVGRB_ReadUART_BR", NUVGRB_ReadUART_BR,
                  [](NUVGRB2_GIS* g) {
                    BYTE code = 0;
                    NUVGRB_STATUS s = NUVGRB2_lib_UART_GetBR(g, &code);
                    // The failure tests run this too, and there the code stays 0, so it is
                    // compared only after a success.
                    if (s == NUVGRB_OK) {
                      EXPECT_EQ(code, 18);  // the card starts at 115200
                    }
                    return s;
                  },
                  [](const tv::cardbus::CardState&) {}},
        SimpleRow{"CreateSerialPort", "NUVGRB_CREATE_SERIAL_PORT", NUVGRB_CREATE_SERIAL_PORT,
                  [](NUVGRB2_GIS* g) { return NUVGRB2_lib_CreateSerialPort(g, 7); },
                  [](const tv::cardbus::CardState& s) { EXPECT_EQ(s.comPort, 7u); }},
        SimpleRow{"DeleteSerialPort", "NUVGRB_DELETE_SERIAL_PORT", NUVGRB_DELETE_SERIAL_PORT,
                  [](NUVGRB2_GIS* g) {
                    NUVGRB2_lib_CreateSerialPort(g, 7);  // the driver deletes only a port it has
                    return NUVGRB2_lib_DeleteSerialPort(g);
                  },
                  [](const tv::cardbus::CardState& s) { EXPECT_EQ(s.comPort, 0u); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardBusUart, GetBRKeepsTheCodeOnFailure) {
  // The second reply word is 0x1236, whose low byte is 54. If the call copied the reply before
  // judging it, code would change from 99 to 54.
  card_->FailNextRequest(NUVGRB_ReadUART_BR, 1359, 1, 0x1236);
  BYTE code = 99;
  EXPECT_EQ(NUVGRB2_lib_UART_GetBR(gis_, &code), NUVGRB_ERR_FAILED);
  EXPECT_EQ(code, 99);
}

// Another thread holds the device: the calls give up after their wait with 8,
// which is not recorded; a closed device answers the reset at once with 3.
TEST_F(CardBusUart, BusyDeviceAnswersEightWithoutRecordingIt) {
  std::atomic<bool> held{false}, release{false};
  // The mutex must be held by another thread: its owner could enter it again, and the calls below
  // would not find the device busy.
  std::thread holder([&] {
    WaitForSingleObject(gis_->mutexDevice, INFINITE);
    // Set only once the mutex is owned, so the test does not go on before the device is really
    // taken.
    held = true;
    while (!release) Sleep(1);
    ReleaseMutex(gis_->mutexDevice);
  });
  while (!held) Sleep(1);
  // A marker value: if it is still there after the busy answer, the call did not store its status
  // as the last error.
  NUVGRB_SetCardLastError(77);
  EXPECT_EQ(NUVGRB2_lib_UART_SetBR(gis_, 54), NUVGRB_ERR_BUSY);
  EXPECT_EQ(NUVGRB_CardLastError(), 77u);
  const HANDLE device = gis_->hDevice;
  gis_->hDevice = INVALID_HANDLE_VALUE;
  // The mutex is still held by the other thread, so an answer of 3 instead of 8 shows that the
  // closed device is noticed before any wait for the mutex.
  EXPECT_EQ(NUVGRB2_lib_UART_Init(gis_), NUVGRB_ERR_NO_ACCESS);
  // The real handle has to be back before TearDown closes the card with it.
  gis_->hDevice = device;
  release = true;
  holder.join();
  EXPECT_TRUE(RequestCodes().empty());
  EXPECT_TRUE(HasRecord(u"ERROR: 3; Device not initialized"));
}

// ---- camera control, pulse generator, modes, status ----

class CardBusControl : public CardBusTest {};

TEST_F(CardBusControl, CtrlBitsTravelInterleavedForEveryValue) {
  for (DWORD v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    ASSERT_EQ(NUVGRB2_lib_SetCameraCtrlBits(gis_, static_cast<BYTE>(v)), NUVGRB_OK);
    // The card holds the driver's interleaved order, while camData keeps the SDK's order. For 0x21
    // that is 0x09 on the card and 0x21 in the record.
    EXPECT_EQ(card_->State().ccBits, NUVGRB2_CtrlBitsToDriver(v));
    EXPECT_EQ(gis_->camData.CameraCtrlBits, v);
    // Starts as the complement of the expected value, so every bit is wrong until the call writes
    // it.
    BYTE back = 0xFF ^ static_cast<BYTE>(v);
    ASSERT_EQ(NUVGRB2_lib_GetCameraCtrlBits(gis_, &back), NUVGRB_OK);
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(card_->State().ccBits, 0xFFu);
}

TEST_F(CardBusControl, CtrlBitsExample) {
  ASSERT_EQ(NUVGRB2_lib_SetCameraCtrlBits(gis_, 0x21), NUVGRB_OK);
  EXPECT_EQ(card_->State().ccBits, 0x09u);
}

TEST_F(CardBusControl, CtrlBitsAreKeptWhenTheSecondHandleCannotOpen) {
  // SetCameraCtrlBits opens a second handle from the device path stored in the record. This path
  // leads to no device, so that opening fails while the first handle keeps working.
  cbtest::Detail nowhere(u"\\\\?\\no-such-cardbus-device");
  void* const detail = gis_->pDeviceDetail;
  gis_->pDeviceDetail = const_cast<NUVGRB_DeviceDetail*>(nowhere.get());
  const NUVGRB_STATUS status = NUVGRB2_lib_SetCameraCtrlBits(gis_, 0x21);
  // Restored before the checks, because nowhere is a local object and TearDown must not find the
  // record pointing at it.
  gis_->pDeviceDetail = detail;
  EXPECT_NE(status, NUVGRB_OK);
  EXPECT_EQ(status, NUVGRB_CardLastError());
  // The bits are stored in the record even though the call fails and the card does not receive
  // them.
  EXPECT_EQ(gis_->camData.CameraCtrlBits, 0x21u);
  EXPECT_TRUE(HasRecord(u"ERROR: " + U16(std::to_string(status)) + u"; pTmhNUVGRB is NULL"));
  for (uint32_t code : RequestCodes()) EXPECT_NE(code, NUVGRB_SET_CAMERA_CONTROL);
}

TEST_F(CardBusControl, PulseGeneratorWordsAndReadBack) {
  // Arguments are width, period, limited and count, but the driver's words hold the count in place
  // 2 and the limited flag in place 3. Four distinct values make a swap visible.
  ASSERT_EQ(NUVGRB2_lib_SetCCPulseGenerator(gis_, 300, 1000, 1, 255), NUVGRB_OK);
  // One copy of the state, so that all four words come from the same moment.
  const auto state = card_->State();
  EXPECT_EQ(state.pulse[0], 300u);
  EXPECT_EQ(state.pulse[1], 1000u);
  EXPECT_EQ(state.pulse[2], 255u);
  EXPECT_EQ(state.pulse[3], 1u);
  WORD width = 0, period = 0;
  DWORD limited = 0;
  BYTE count = 0;
  ASSERT_EQ(NUVGRB2_lib_GetCCPulseGenerator(gis_, &width, &period, &limited, &count), NUVGRB_OK);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(period, 1000);
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(count, 255);
  // Every output may be left out.
  EXPECT_EQ(NUVGRB2_lib_GetCCPulseGenerator(gis_, nullptr, nullptr, nullptr, nullptr), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StartPulseGenerator(gis_, 1), NUVGRB_OK);
  EXPECT_EQ(card_->State().pulseStart, 1u);
}

TEST_F(CardBusControl, ModesInputStatusAndRoi) {
  // A value that none of the calls below should return, so an output left unwritten is noticed.
  BYTE value = 0xEE;
  ASSERT_EQ(NUVGRB2_lib_SetLineScanMode(gis_, 1), NUVGRB_OK);
  EXPECT_EQ(card_->State().cardMode, 1u);
  ASSERT_EQ(NUVGRB2_lib_GetLineScanMode(gis_, &value), NUVGRB_OK);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(NUVGRB2_lib_GetCameraInput(gis_, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0);
  // 0x10 has only bit 4 set, so masking with 0x0F leaves 0. Below, 0x13 keeps its low bits and
  // gives 3.
  card_->SetClStatus(0x10);  // only the low 4 bits count
  ASSERT_EQ(NUVGRB2_lib_GetCameraStatus(gis_, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0);
  card_->SetClStatus(0x13);
  ASSERT_EQ(NUVGRB2_lib_GetCameraStatus(gis_, &value), NUVGRB_OK);
  EXPECT_EQ(value, 3);
  card_->SetRoiBit(1);
  ASSERT_EQ(NUVGRB2_lib_GetROIBit(gis_, &value), NUVGRB_OK);
  EXPECT_EQ(value, 1);
}

TEST_F(CardBusControl, CameraInputWithoutGrabStillResets) {
  const uint32_t resets = card_->State().resets;
  ASSERT_EQ(NUVGRB2_lib_SetCameraInput(gis_, 2), NUVGRB_OK);
  EXPECT_EQ(card_->State().cameraSel, 2u);
  // Selecting an input resets the card exactly once, and with no grab running none may be started
  // by it.
  EXPECT_EQ(card_->State().resets, resets + 1);
  EXPECT_FALSE(card_->State().grabbing);
  BYTE input = 0;
  ASSERT_EQ(NUVGRB2_lib_GetCameraInput(gis_, &input), NUVGRB_OK);
  EXPECT_EQ(input, 2);
}

// Counts good frames only. The counter is atomic because the test polls it while the callback may
// be adding to it.
void CountFrames(uint32_t status, void*, uint32_t, void* user) {
  if (status == 0) ++*static_cast<std::atomic<int>*>(user);
}

TEST_F(CardBusControl, CameraInputDuringGrabRestartsIt) {
  NUVGRB_CameraData camera{};
  camera.XRes = 64;
  camera.YRes = 8;
  camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera), NUVGRB_OK);
  std::atomic<int> frames{0};
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, CountFrames, &frames), NUVGRB_OK);
  ASSERT_TRUE(card_->RunFrame());
  const uint32_t resets = card_->State().resets;
  ASSERT_EQ(NUVGRB2_lib_SetCameraInput(gis_, 1), NUVGRB_OK);
  EXPECT_EQ(card_->State().cameraSel, 1u);
  EXPECT_EQ(card_->State().resets, resets + 1);
  // The call has to stop and restart the grab around the reset and hand back the same callback and
  // user pointer; the caller does not start it again.
  EXPECT_TRUE(gis_->fGrabbingStarted);
  EXPECT_EQ(gis_->pfnGrabCallback, &CountFrames);
  EXPECT_EQ(gis_->pGrabUserData, &frames);
  // Compared with this value instead of a fixed number, because the first frame may already have
  // been counted.
  const int before = frames;
  ASSERT_TRUE(card_->RunFrame());
  EXPECT_TRUE(tv::test::WaitFor([&] { return frames > before; }));
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
}

TEST_F(CardBusControl, NullOutputsAnswerFive) {
  EXPECT_EQ(NUVGRB2_lib_GetCameraCtrlBits(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_GetLineScanMode(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_GetCameraInput(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_GetCameraStatus(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_GetROIBit(gis_, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB2_lib_SetCameraCtrlBits(nullptr, 1), NUVGRB_ERR_INVALID_PARAMETER);
  // The texts differ from call to call, with "== NULL" in one and "is NULL" in others, so a change
  // of wording breaks these comparisons.
  EXPECT_TRUE(HasRecord(u"ERROR: 5; pCtrlBits == NULL"));
  EXPECT_TRUE(HasRecord(u"ERROR: 5; pCameraStatus is NULL"));
  EXPECT_TRUE(HasRecord(u"ERROR: 5; hNUVGRB is NULL"));
  EXPECT_TRUE(RequestCodes().empty());
}

// Each request refused, failed in transport, or failed with a result of 0:
// 255, the request's name in the record, outputs untouched.
struct ControlRow {
  // Serves both as the test's name and as the request name expected in the log record, so it has
  // to match the SDK's spelling.
  const char* name;
  uint32_t ioctl;
  // Calls without an output ignore the byte, and the check that it is unchanged then holds by
  // itself.
  std::function<NUVGRB_STATUS(NUVGRB2_GIS*, BYTE*)> call;  // writes its output to the byte
};

struct FailureKind {
  const char* name;
  uint32_t systemError, result;
};

// Every request is paired with every kind of failure: 11 rows times 3 kinds make 33 tests.
class ControlFailures : public CardBusTest,
                        public testing::WithParamInterface<std::tuple<ControlRow, FailureKind>> {};

TEST_P(ControlFailures, Answer255WithTheRequestsName) {
  const auto& [row, kind] = GetParam();
  card_->FailNextRequest(row.ioctl, kind.systemError, kind.result, 0x5A);
  // The planted reply carries 0x5A, the complement of 0xA5, so a reply copied out despite the
  // failure changes the byte.
  BYTE output = 0xA5;
  EXPECT_EQ(row.call(gis_, &output), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_FAILED);
  EXPECT_EQ(output, 0xA5);
  std::string requestName = row.name;
  // The system error 31 marks a transport failure and selects the record with GetLastError. The
  // other two kinds expect the driver's result, even when it is 0.
  if (kind.systemError == kGenFailure) {
    EXPECT_TRUE(HasRecord(GetLastErrorRecord(requestName.c_str(), kGenFailure)));
  } else {
    EXPECT_TRUE(HasRecord(ReturnCodeRecord(requestName.c_str(), 255, kind.result)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlFailures,
    testing::Combine(
        testing::Values(
            ControlRow{"NUVGRB_GET_CAMERA_CONTROL", NUVGRB_GET_CAMERA_CONTROL,
                       [](NUVGRB2_GIS* g, BYTE* o) { return NUVGRB2_lib_GetCameraCtrlBits(g, o); }},
            ControlRow{"NUVGRB_SET_CAMERA_CONTROL", NUVGRB_SET_CAMERA_CONTROL,
                       [](NUVGRB2_GIS* g, BYTE*) { return NUVGRB2_lib_SetCameraCtrlBits(g, 3); }},
            ControlRow{"NUVGRB_SET_PULSE_DATA", NUVGRB_SET_PULSE_DATA,
                       [](NUVGRB2_GIS* g, BYTE*) {
                         return NUVGRB2_lib_SetCCPulseGenerator(g, 1, 2, 0, 3);
                       }},
            ControlRow{"NUVGRB_GET_PULSE_DATA", NUVGRB_GET_PULSE_DATA,
                       [](NUVGRB2_GIS* g, BYTE* o) {
                         // Only the count is asked for, as it is the one output that fits the
                         // row's byte; the other three may be null.
                         return NUVGRB2_lib_GetCCPulseGenerator(g, nullptr, nullptr, nullptr, o);
                       }},
            ControlRow{"NUVGRB_START_CC_PULSING", NUVGRB_START_CC_PULSING,
                       [](NUVGRB2_GIS* g, BYTE*) { return NUVGRB2_lib_StartPulseGenerator(g, 1); }},
            ControlRow{"NUVGRB_GET_CARD_MODE", NUVGRB_GET_CARD_MODE,
                       [](NUVGRB2_GIS* g, BYTE* o) { return NUVGRB2_lib_GetLineScanMode(g, o); }},
            ControlRow{"NUVGRB_SET_CARD_MODE", NUVGRB_SET_CARD_MODE,
                       [](NUVGRB2_GIS* g, BYTE*) { return NUVGRB2_lib_SetLineScanMode(g, 1); }},
            ControlRow{"NUVGRB_GET_CAMERA_SEL", NUVGRB_GET_CAMERA_SEL,
                       [](NUVGRB2_GIS* g, BYTE* o) { return NUVGRB2_lib_GetCameraInput(g, o); }},
            ControlRow{"NUVGRB_SET_CAMERA_SEL", NUVGRB_SET_CAMERA_SEL,
                       [](NUVGRB2_GIS* g, BYTE*) { return NUVGRB2_lib_SetCameraInput(g, 1); }},
            ControlRow{"NUVGRB_GET_CL_STATUS", NUVGRB_GET_CL_STATUS,
                       [](NUVGRB2_GIS* g, BYTE* o) { return NUVGRB2_lib_GetCameraStatus(g, o); }},
            ControlRow{"NUVGRB_GET_ROI_BIT", NUVGRB_GET_ROI_BIT,
                       [](NUVGRB2_GIS* g, BYTE* o) { return NUVGRB2_lib_GetROIBit(g, o); }}),
        testing::Values(FailureKind{"Refused", 1359, 3}, FailureKind{"Transport", kGenFailure, 0},
                        FailureKind{"ResultZero", 0, 0})),
    [](const auto& info) {
      // Joins both names, as in NUVGRB_GET_ROI_BIT_Refused, because a row's name alone would occur
      // three times.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- versions ----

TEST_F(CardBusControl, VersionsOfDriverAndCard) {
  DWORD ms = 0, ls = 0, card = 0;
  ASSERT_EQ(NUVGRB2_lib_GetVersions(gis_, &ms, &ls, &card), NUVGRB_OK);
  // High and low halves carry separate numbers: 0x00020001 is 2 and 1. The card's version is
  // widened to the same form, 0x23 becoming 0x00020003.
  EXPECT_EQ(ms, 0x00020001u);
  EXPECT_EQ(ls, 0x00000005u);
  EXPECT_EQ(card, 0x00020003u);  // card word 0x23: major 2, minor 3
  EXPECT_EQ(gis_->dwCardVersion, 0x00020003u);
  card_->ClearRequests();
  ASSERT_EQ(NUVGRB2_lib_GetVersions(gis_, nullptr, nullptr, &card), NUVGRB_OK);
  // With both driver outputs null the driver's version is not requested at all; only the card's
  // request goes out.
  EXPECT_EQ(RequestCodes(), std::vector<uint32_t>{NUVGRB_GET_CARD_VERSION});
}

TEST_F(CardBusControl, RefusedVersionsAreZeroAndAFailure) {
  // Both requests are made to fail, and both records are expected below, so the first failure must
  // not keep the second request from being sent.
  card_->FailNextRequest(NUVGRB_GET_DRIVER_VERSION, 1359, 1, 7);
  card_->FailNextRequest(NUVGRB_GET_CARD_VERSION, 1359, 1, 7);
  DWORD ms = 9, ls = 9, card = 9;
  EXPECT_EQ(NUVGRB2_lib_GetVersions(gis_, &ms, &ls, &card), NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_FAILED);
  // Unlike the other getters, which leave their outputs alone on failure, this one sets them to 0,
  // so the 9s must be gone.
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(ls, 0u);
  EXPECT_EQ(card, 0u);
  EXPECT_TRUE(HasRecord(ReturnCodeRecord("NUVGRB_GET_DRIVER_VERSION", 255, 1)));
  EXPECT_TRUE(HasRecord(ReturnCodeRecord("NUVGRB_GET_CARD_VERSION", 255, 1)));
}

// ---- register access ----

TEST_F(CardBusControl, RegistersWriteAndReadBack) {
  ASSERT_EQ(noexp_NUVGRB2_lib_WriteConf(gis_, 0x40, 0xCAFE), NUVGRB_OK);
  DWORD value = 0;
  ASSERT_EQ(noexp_NUVGRB2_lib_ReadConf(gis_, 0x40, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(noexp_NUVGRB2_lib_ReadConf(gis_, 0x40, nullptr), NUVGRB_ERR_INVALID_PARAMETER);
}

TEST_F(CardBusControl, RefusedRegisterReadLeavesTheValue) {
  card_->FailNextRequest(NUVGRB_ReadConf, 1359, 3, 0x1234);
  DWORD value = 77;
  EXPECT_EQ(noexp_NUVGRB2_lib_ReadConf(gis_, 0x40, &value), NUVGRB_ERR_FAILED);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(NUVGRB_DriverLastError(), 3u);
  // Register reads have a wording of their own: the line shows the system error, 1359 or 0x54F,
  // although the driver also gave a result, and it lacks the DeviceIoControl part. The helpers
  // above therefore do not fit.
  EXPECT_TRUE(HasRecord(u"ERROR: 255; NUVGRB_ReadConf error. GetLastError=1359(0x54F)"));
}

TEST_F(CardBusControl, RegisterAccessOnAClosedDeviceAnswersThree) {
  const HANDLE device = gis_->hDevice;
  gis_->hDevice = INVALID_HANDLE_VALUE;
  DWORD value = 0;
  EXPECT_EQ(noexp_NUVGRB2_lib_WriteConf(gis_, 0, 1), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(noexp_NUVGRB2_lib_ReadConf(gis_, 0, &value), NUVGRB_ERR_NO_ACCESS);
  // Put back before the fixture closes the card, which needs the real handle.
  gis_->hDevice = device;
  EXPECT_TRUE(HasRecord(u"ERROR: 3; Device not initialized"));
}

// ---- exports on a CardBus handle that the card has no call for ----

struct UnsupportedRow {
  const char* name;
  std::function<NUVGRB_STATUS(hNUVGRB)> call;
};

class NotOnCardBus : public CardBusTest, public testing::WithParamInterface<UnsupportedRow> {};

TEST_P(NotOnCardBus, Answers254AndSendsNothing) {
  // Goes through the public handle, since the refusal is made by the exports and not by the card's
  // own functions.
  EXPECT_EQ(GetParam().call(handle_), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_TRUE(RequestCodes().empty());
}

// These three are globals because the lambdas in the table capture nothing and still need valid
// addresses to pass. That way a 254 cannot be mistaken for a complaint about a null pointer.
NUVGRB_PhysMemory g_phys{};
COMMTIMEOUTS g_timeouts{};
uint32_t g_count;

INSTANTIATE_TEST_SUITE_P(
    Exports, NotOnCardBus,
    testing::Values(
        UnsupportedRow{"GetTesterAccess",
                       [](hNUVGRB h) { return noexp_NUVGRB_GetTesterAccess(h); }},
        UnsupportedRow{"ReleaseTesterAccess",
                       [](hNUVGRB h) { return noexp_NUVGRB_ReleaseTesterAccess(h); }},
        UnsupportedRow{"AllocPhysMemory",
                       [](hNUVGRB h) { return noexp_NUVGRB_AllocPhysMemory(h, 1, 2, &g_phys); }},
        UnsupportedRow{"FreePhysMemory",
                       [](hNUVGRB h) { return noexp_NUVGRB_FreePhysMemory(h, &g_phys); }},
        UnsupportedRow{"LoadLogOptions", [](hNUVGRB h) { return noexp_NUVGRB_LoadLogOptions(h); }},
        UnsupportedRow{"FlushLog", [](hNUVGRB h) { return noexp_NUVGRB_FlushLog(h); }},
        UnsupportedRow{"SetTimeoutsEx",
                       [](hNUVGRB h) { return NUVGRB_UART_SetTimeoutsEx(h, 0, &g_timeouts); }},
        UnsupportedRow{"GetTimeoutsEx",
                       [](hNUVGRB h) { return NUVGRB_UART_GetTimeoutsEx(h, 0, &g_timeouts); }},
        UnsupportedRow{"GetNumBytesAvailEx",
                       [](hNUVGRB h) { return NUVGRB_UART_GetNumBytesAvailEx(h, 0, &g_count); }},
        UnsupportedRow{"DoneEx", [](hNUVGRB h) { return NUVGRB_UART_DoneEx(h, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The two hidden calls the CardBus card serves: its registers, 32 bits wide.
TEST_F(CardBusControl, HiddenRegisterCallsReachTheCard) {
  ASSERT_EQ(noexp_NUVGRB_WriteConf(handle_, 0, 0x44, 0xBEEF), NUVGRB_OK);
  // The output is 64 bits wide though the register has 32. The whole value is compared, so the
  // upper half has to be 0.
  uint64_t value = 0;
  ASSERT_EQ(noexp_NUVGRB_ReadConf(handle_, 0, 0x44, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0xBEEFu);
}

}  // namespace
