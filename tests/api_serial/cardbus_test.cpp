// The serial, CC/pulse, status and register exports on a CardBus handle, against
// the in-process stand-in of the CardBus card's driver: the translations the
// front end makes for that card.
#include "cardbus/cardbus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace {

class CardBusApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::ofstream machine(tv::test::StateDir() + "/machine.ini", std::ios::trunc);
      machine << "[cardbus]\nstepped = 1\nserial = echo\n";
    }
    tv::cardbus::ResetCards();
    tv::cardbus::Install();
    card_ = tv::cardbus::GetCard(0);
    ASSERT_NE(card_, nullptr);
    const std::u16string path = tv::cardbus::InterfacePath(0);
    // The enumeration's record: its size, then the wide path.
    const size_t bytes = 4 + (path.size() + 1) * sizeof(char16_t);
    // Rounds the byte count up to whole 32-bit words: a path of 10 characters needs 4 + 22 = 26
    // bytes, so 7 words. The zero fill also supplies the terminator, as only the characters are
    // copied.
    detail_.assign((bytes + 3) / 4, 0);
    detail_[0] = uint32_t(bytes);
    std::copy(path.begin(), path.end(), reinterpret_cast<char16_t*>(detail_.data() + 1));
    HANDLE device =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    gis_ = NUVGRB2_lib_InitByHandle(device, detail_.data());
    ASSERT_NE(gis_, nullptr);
    handle_.dwDeviceType = NUVGRB_DEVICE_TV;
    handle_.hGrabber = gis_;
    // Opening may itself send requests; dropping them lets a test take an empty list as proof that
    // its own call sent nothing.
    card_->ClearRequests();
  }
  void TearDown() override {
    // gis_ is still null when SetUp stopped at an earlier assertion.
    if (gis_ != nullptr) NUVGRB2_lib_Done(gis_);
    handle_.hGrabber = nullptr;
    card_.reset();
    tv::cardbus::ResetCards();
  }
  hNUVGRB h() { return &handle_; }

  std::shared_ptr<tv::cardbus::Card> card_;
  std::vector<uint32_t> detail_;
  NUVGRB2_GIS* gis_ = nullptr;
  NUVGRB_GIS handle_;
};

// The CardBus driver takes baud codes only: rates become codes, other values are
// refused before anything is sent.
struct BaudRow {
  const char* name;
  uint32_t value;
  NUVGRB_STATUS status;
  uint32_t driverCode;  // what the card then holds (18 when nothing was sent)
  uint32_t rate;        // what NUVGRB_UART_GetBREx answers for it
};

class CardBusBaudTest : public CardBusApiTest, public ::testing::WithParamInterface<BaudRow> {};

// The rate is set through port 1 and read through port 0, and both reach the card's single baud
// code. The check for an empty request list stands before the reads, so that it covers the set
// call alone.
TEST_P(CardBusBaudTest, RatesBecomeCodes) {
  const BaudRow& row = GetParam();
  EXPECT_EQ(NUVGRB_UART_SetBREx(h(), 1, row.value), row.status);
  EXPECT_EQ(card_->State().baudCode, row.driverCode);
  if (row.status != NUVGRB_OK) {
    EXPECT_TRUE(card_->Requests().empty()) << "nothing sent";
  }
  uint32_t rate = 0;
  EXPECT_EQ(NUVGRB_UART_GetBREx(h(), 0, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, row.rate);
  uint8_t code = 0;
  EXPECT_EQ(NUVGRB_UART_GetBR(h(), &code), NUVGRB_OK);
  EXPECT_EQ(code, row.driverCode);
}

// 1000 and 128 are accepted neither as a rate nor as a code, so those rows read back the starting
// code 18, which is 115200.
INSTANTIATE_TEST_SUITE_P(
    Table, CardBusBaudTest,
    ::testing::Values(BaudRow{"Rate57600", 57600, NUVGRB_OK, 36, 57600},
                      BaudRow{"Code36", 36, NUVGRB_OK, 36, 57600},
                      BaudRow{"Rate9600", 9600, NUVGRB_OK, 215, 9600},
                      BaudRow{"Code143", 143, NUVGRB_OK, 143, 14400},
                      BaudRow{"Neither1000", 1000, NUVGRB_ERR_NOT_SUPPORTED, 18, 115200},
                      BaudRow{"Neither128", 128, NUVGRB_ERR_NOT_SUPPORTED, 18, 115200}),
    [](const auto& info) { return std::string(info.param.name); });

// With serial = echo in the machine file the card returns what is written, so the same three bytes
// come back. The count goes in as the size wanted and comes out as the bytes moved.
TEST_F(CardBusApiTest, OlderBaudCodeAndSerialBytes) {
  EXPECT_EQ(NUVGRB_UART_SetBR(h(), 215), NUVGRB_OK);
  EXPECT_EQ(card_->State().baudCode, 215u);
  EXPECT_EQ(NUVGRB_UART_Init(h()), NUVGRB_OK);
  uint32_t count = 3;
  EXPECT_EQ(NUVGRB_UART_WriteEx(h(), 1, "abc", &count, 100), NUVGRB_OK);
  EXPECT_EQ(count, 3u);
  char text[8] = {};
  count = 3;
  EXPECT_EQ(NUVGRB_UART_Read(h(), text, &count, 100), NUVGRB_OK);
  EXPECT_EQ(std::string(text, count), "abc");
}

// The translation is not reversible for every code: {1, 2, 5, 7} becomes the byte 0x65, and that
// byte reads back as {1, 2, 3, 0}.
TEST_F(CardBusApiTest, CcCodesBecomeTheCardsBits) {
  const NUVGRB_CCStrobes sources = {{1, 2, 5, 7}};
  ASSERT_EQ(NUVGRB_SetCCStateEx(h(), 1, &sources), NUVGRB_OK);
  EXPECT_EQ(card_->State().ccBits, NUVGRB2_CtrlBitsToDriver(0x65));
  uint8_t bits = 0;
  ASSERT_EQ(NUVGRB_GetCameraCtrlBits(h(), &bits), NUVGRB_OK);
  EXPECT_EQ(bits, 0x65);
  NUVGRB_CCStrobes got = {};
  ASSERT_EQ(NUVGRB_GetCCStateEx(h(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(std::vector<uint32_t>(got.Strobe, got.Strobe + 4), (std::vector<uint32_t>{1, 2, 3, 0}));
}

TEST_F(CardBusApiTest, PulseGeneratorHasNoGranularityAndNoSlave) {
  const NUVGRB_PulseGenerator pg = {1, 0, 0x1234, 7, 5, 10, 3, 2};
  ASSERT_EQ(NUVGRB_SetCCPulseGeneratorEx(h(), 1, &pg), NUVGRB_OK);
  const tv::cardbus::CardState state = card_->State();
  // The card's four values are the master width, the master period, the count and the limited
  // flag. The granularity 7 and the two slave values have no place among them.
  EXPECT_EQ(state.pulse[0], 5u);
  EXPECT_EQ(state.pulse[1], 10u);
  EXPECT_EQ(state.pulse[2], 0x34u) << "the low byte of the count";
  EXPECT_EQ(state.pulse[3], 1u);

  // Filled with marks beforehand, to tell fields the call leaves alone (Pad, PulseGranularity)
  // from those it sets to 0 (the slave's).
  NUVGRB_PulseGenerator got = {9, 0x5A, 9, 77, 9, 9, 9, 9};
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(h(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.PulseLimited, 1);
  EXPECT_EQ(got.Pad, 0x5A);
  EXPECT_EQ(got.PulseCount, 0x34);
  EXPECT_EQ(got.PulseGranularity, 77) << "kept as the caller had it";
  EXPECT_EQ(got.MasterWidth, 5);
  EXPECT_EQ(got.MasterPeriod, 10);
  EXPECT_EQ(got.SlaveWidth, 0);
  EXPECT_EQ(got.SlaveDelay, 0);

  // The start byte goes to the CardBus card unchanged.
  ASSERT_EQ(NUVGRB_StartPulseGeneratorEx(h(), 0, 2), NUVGRB_OK);
  EXPECT_EQ(card_->State().pulseStart, 2u);
  // Unlike the Ex form above, the older one turns any nonzero start into 1: 5 goes in and the card
  // gets 1.
  ASSERT_EQ(NUVGRB_StartPulseGenerator(h(), 5), NUVGRB_OK);
  EXPECT_EQ(card_->State().pulseStart, 1u);
}

TEST_F(CardBusApiTest, RegistersTakeTheLowHalves) {
  // The address 0x100000004 loses its upper half and lands on register 4, where the read below
  // finds the value.
  EXPECT_EQ(noexp_NUVGRB_WriteConf(h(), 1, 0x100000004ull, 0x7700CAFEull), NUVGRB_OK);
  UINT64 value = 0;
  EXPECT_EQ(noexp_NUVGRB_ReadConf(h(), 0, 4, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0x7700CAFEull);

  // A failed read must leave the caller's value alone; 0x55 would show a stray write.
  card_->FailNextRequest(NUVGRB_ReadConf, ERROR_INTERNAL_ERROR, 1);
  value = 0x55;
  EXPECT_NE(noexp_NUVGRB_ReadConf(h(), 0, 4, &value), NUVGRB_OK);
  EXPECT_EQ(value, 0x55u) << "untouched";
}

TEST_F(CardBusApiTest, StatusInputAndRoiBit) {
  uint8_t online = 9;
  EXPECT_EQ(NUVGRB_GetCameraStatusEx(h(), 1, &online), NUVGRB_OK);
  EXPECT_EQ(online, 1);
  card_->SetRoiBit(1);
  uint8_t roi = 0;
  EXPECT_EQ(NUVGRB_GetROIBit(h(), &roi), NUVGRB_OK);
  EXPECT_EQ(roi, 1);
  EXPECT_EQ(NUVGRB_SetCameraInput(h(), 1), NUVGRB_OK);
  uint8_t input = 0;
  EXPECT_EQ(NUVGRB_GetCameraInput(h(), &input), NUVGRB_OK);
  EXPECT_EQ(input, 1);
  uint32_t v[5] = {};
  EXPECT_EQ(NUVGRB_GetVersions(h(), &v[0], &v[1], &v[2], &v[3], &v[4]), NUVGRB_OK);
  // The same two values come back in device_test.cpp for a null handle, so they do not depend on
  // the card.
  EXPECT_EQ(v[0], 0x00030003u);
  EXPECT_EQ(v[1], 0x0002006Eu);
}

}  // namespace
