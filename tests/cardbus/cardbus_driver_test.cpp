// The driver stand-in's answers to the requests the back-end's serial and camera
// control calls send, and its free-running grab.
#include <atomic>

#include "cardbus_fixture.h"

namespace {

using cardbus_test::CardBusTest;

// Sends raw control requests to the simulated card's driver and checks the success flag, the error
// code and the reply words. Send packs each call into an Exchange, and a table of RequestCase rows
// drives one parameterised test that first sends the preparing requests and then the one being
// checked. Separate tests cover serial transfers through low memory, a second opening whose
// version request fails, and a free-running grab. Tests on the fixture must call Open before they
// use gis_ or card_; the last test builds and closes its own card.
struct Exchange {
  BOOL ok;
  DWORD error;
  std::vector<uint32_t> reply;
};

Exchange Send(HANDLE h, DWORD code, std::vector<uint32_t> in, size_t replyWords) {
  Exchange e{};
  // A recognisable filler makes words that the driver left unwritten differ from an expected 0 or
  // 1.
  e.reply.assign(replyWords, 0xDEADBEEF);
  DWORD bytes = 0;
  SetLastError(0);
  // Sizes are in bytes, four for each word. With no OVERLAPPED structure the call is synchronous
  // and needs somewhere to put the byte count, which the tests do not examine.
  e.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), DWORD(in.size() * 4),
                         e.reply.data(), DWORD(replyWords * 4), &bytes, nullptr);
  // The last error has meaning only after a failure, and must be read before another call can
  // change it.
  e.error = e.ok ? 0 : GetLastError();
  return e;
}

struct RequestCase {
  // Becomes part of the test's name, so it must be unique in the table and use only characters
  // that GoogleTest accepts there.
  const char* name;
  // Each row opens a freshly reset card, so state that the checked request relies on has to be set
  // up here.
  std::vector<std::pair<DWORD, std::vector<uint32_t>>> before;  // requests sent first
  DWORD code;
  std::vector<uint32_t> in;
  // The room offered to the driver, which may exceed the words compared: ReplyTooShortRefused
  // offers two and compares one.
  size_t replyWords;
  BOOL ok;
  std::vector<uint32_t> reply;
};

class CardBusRequests : public CardBusTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(CardBusRequests, Answer) {
  Open();
  const RequestCase& c = GetParam();
  // A failed preparation ends the test here, since the answer that follows would mean nothing.
  for (const auto& [code, in] : c.before) ASSERT_TRUE(Send(gis_->hDevice, code, in, 8).ok);
  Exchange e = Send(gis_->hDevice, c.code, c.in, c.replyWords);
  EXPECT_EQ(e.ok, c.ok);
  if (!c.ok) {
    EXPECT_EQ(e.error, DWORD(ERROR_INTERNAL_ERROR));
  }
  // Cuts the reply to the words the row expects, so any after them go unchecked.
  e.reply.resize(c.reply.size());
  EXPECT_EQ(e.reply, c.reply);
}

// The first reply word is a status, 0 in the accepted rows and 1 in the refused ones, with data
// after it. Setting camera control to 0x09 therefore reads back as {0, 0x09}. The pulse rows show
// the limit of the count: 255 is kept, 256 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CardBusRequests,
    ::testing::Values(
        RequestCase{"CameraControlKeptInDriverOrder",
                    {{NUVGRB_SET_CAMERA_CONTROL, {0x09}}},
                    NUVGRB_GET_CAMERA_CONTROL,
                    {},
                    2,
                    TRUE,
                    {0, 0x09}},
        RequestCase{"PulseData",
                    {{NUVGRB_SET_PULSE_DATA, {300, 1000, 255, 1}}},
                    NUVGRB_GET_PULSE_DATA,
                    {},
                    5,
                    TRUE,
                    {0, 300, 1000, 255, 1}},
        RequestCase{"PulseCountAboveAByteRefused",
                    {},
                    NUVGRB_SET_PULSE_DATA,
                    {1, 2, 256, 0},
                    1,
                    FALSE,
                    {1}},
        RequestCase{
            "BaudCode", {{NUVGRB_WriteUART_BR, {54}}}, NUVGRB_ReadUART_BR, {}, 2, TRUE, {0, 54}},
        RequestCase{"UnknownBaudCodeRefused", {}, NUVGRB_WriteUART_BR, {55}, 1, FALSE, {1}},
        RequestCase{
            "CardMode", {{NUVGRB_SET_CARD_MODE, {1}}}, NUVGRB_GET_CARD_MODE, {}, 2, TRUE, {0, 1}},
        RequestCase{"CameraInput",
                    {{NUVGRB_SET_CAMERA_SEL, {2}}},
                    NUVGRB_GET_CAMERA_SEL,
                    {},
                    2,
                    TRUE,
                    {0, 2}},
        RequestCase{"CameraStatus", {}, NUVGRB_GET_CL_STATUS, {}, 2, TRUE, {0, 1}},
        RequestCase{
            "CardVersionAtOffsetEight", {}, NUVGRB_GET_CARD_VERSION, {}, 3, TRUE, {0, 0, 0x23}},
        RequestCase{"SerialPortOnce",
                    {{NUVGRB_CREATE_SERIAL_PORT, {7}}},
                    NUVGRB_CREATE_SERIAL_PORT,
                    {8},
                    1,
                    FALSE,
                    {1}},
        RequestCase{"WriteAddressOutsideMemoryRefused",
                    {},
                    NUVGRB_WriteUART,
                    {4, 0x1000, 10},
                    2,
                    FALSE,
                    {1, 0}},
        RequestCase{"ReplyTooShortRefused", {}, NUVGRB_GET_PULSE_DATA, {}, 2, FALSE, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardBusTest, SerialEchoAndAReadThatRunsOut) {
  Open();
  // Request words are 32 bits wide, so the buffer's address must fit in one. The 64 bytes hold the
  // outgoing text at 0 and the incoming text at 16, where ten bytes still fit.
  char* low = static_cast<char*>(NUVGRB2_AllocLow(64));
  ASSERT_NE(low, nullptr);
  memcpy(low, "abc", 3);
  Exchange w = Send(gis_->hDevice, NUVGRB_WriteUART, {3, NUVGRB2_Addr32(low), 10}, 2);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.reply[1], 3u);
  EXPECT_EQ(card_->TakeCameraReceived(), "abc");
  // Ten asked, three there: the driver's read time-out with the count.
  Exchange r = Send(gis_->hDevice, NUVGRB_ReadUART, {10, NUVGRB2_Addr32(low + 16), 5}, 2);
  // A failed request still fills its reply, so the status, the count and the partial data can all
  // be checked.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reply[0], NUVGRB_DRV_UART_READ_TIMEOUT);
  EXPECT_EQ(r.reply[1], 3u);
  EXPECT_EQ(std::string(low + 16, 3), "abc");
  NUVGRB2_FreeLow(low);
}

TEST_F(CardBusTest, OpeningSurvivesARefusedCardVersion) {
  Open();
  // Armed only after Open has read the version for the first record, so the failure meets the
  // second opening.
  card_->FailNextRequest(NUVGRB_GET_CARD_VERSION, ERROR_INTERNAL_ERROR, 5);
  HANDLE h = CreateFileW(tv::cardbus::InterfacePath(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  NUVGRB2_GIS* second = NUVGRB2_lib_InitByHandle(h, detail_.data());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->dwCardVersion, 0u);
  EXPECT_EQ(NUVGRB2_lib_Done(second), NUVGRB_OK);
  // Neither the refused request nor closing the second record disturbs the first one.
  EXPECT_EQ(gis_->dwCardVersion, 0x00020003u);
}

TEST(CardBusFreeRunning, GrabDeliversFramesAtTheCameraRate) {
  tv::cardbus::Install();
  cardbus_test::WriteMachine("[cardbus]\nwidth = 64\nheight = 16\nfps = 200\n");
  const std::u16string path = tv::cardbus::InterfacePath(0);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  const auto detail = cardbus_test::DetailOf(path);
  NUVGRB2_GIS* gis = NUVGRB2_lib_InitByHandle(h, detail.data());
  ASSERT_NE(gis, nullptr);
  NUVGRB_CameraData camera{};
  camera.XRes = 64;
  camera.YRes = 16;
  camera.PixelType = 1;
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis, &camera), NUVGRB_OK);
  // Atomic because the callback runs on the grab thread while this thread polls the count.
  std::atomic<int> frames{0};
  ASSERT_EQ(NUVGRB2_lib_StartGrab(
                gis,
                [](uint32_t status, void* frame, uint32_t, void* user) {
                  if (status == 0 && frame) ++*static_cast<std::atomic<int>*>(user);
                },
                &frames),
            NUVGRB_OK);
  // EXPECT lets the test go on to stop the grab after a time-out; leaving early would destroy
  // `frames` while the callback still points to it.
  EXPECT_TRUE(tv::test::WaitFor([&] { return frames >= 4; }));
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis), NUVGRB_OK);
  EXPECT_EQ(NUVGRB2_lib_Done(gis), NUVGRB_OK);
}

}  // namespace
