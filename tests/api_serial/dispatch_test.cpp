// The UART, CC/pulse, version/status and hidden exports: which back-end each one
// reaches for each device type, which answer 254, the NULL-handle checks, and the
// pure translation tables (baud codes and rates, CC source codes and bits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_serialcodes.h"
#include "nuvgrb/NUVGRB.h"

namespace {

// What an export does with a handle whose back-end context is missing: it either
// reaches the back-end of the type (which refuses the NULL context, 5, or answers
// from a placeholder while one stands), answers without a back-end (0), or
// answers 254 without calling one.
enum Outcome { kBackEnd, kAnswers, kNotSupported };

// One row is one export called with fixed arguments, plus the outcome expected for each device
// type. The lambdas in kRows capture nothing, so they convert to this plain function pointer, and
// exports with different parameter lists can share one table and one test body.
struct Row {
  const char* name;
  NUVGRB_STATUS (*call)(hNUVGRB);
  Outcome cardBus;     // device type 0
  Outcome pciExpress;  // device type 1
};

// Targets for the pointer arguments of the rows. They sit at namespace scope because a lambda that
// becomes a function pointer cannot capture locals. The rows share them and no test reads their
// contents, only the returned status and the last error, so a value left by an earlier call does
// not matter.
BYTE g_byte;
DWORD g_dword;
WORD g_word;
BYTE g_data[4];
COMMTIMEOUTS g_timeouts;
NUVGRB_CCStrobes g_strobes;
NUVGRB_PulseGenerator g_pg;
UINT64 g_value;
NUVGRB_PhysMemory g_phys;

// Sets the length back to 4, the size of g_data, on each call, so a read or write row starts from
// the full buffer length whatever an earlier export left in the variable.
uint32_t* Count() {
  static uint32_t count;
  count = sizeof g_data;
  return &count;
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. NullHandleIsRefused also looks up "GetVersions" by its text, so renaming that row
// changes what is expected of it.
const Row kRows[] = {
    // ---- UART and COM ports ----
    {"UART_Init", [](hNUVGRB h) { return NUVGRB_UART_Init(h); }, kBackEnd, kBackEnd},
    {"UART_InitEx", [](hNUVGRB h) { return NUVGRB_UART_InitEx(h, 1); }, kBackEnd, kBackEnd},
    {"UART_DoneEx", [](hNUVGRB h) { return NUVGRB_UART_DoneEx(h, 1); }, kNotSupported, kBackEnd},
    {"UART_SetBR", [](hNUVGRB h) { return NUVGRB_UART_SetBR(h, 215); }, kBackEnd, kBackEnd},
    {"UART_SetBRExRate", [](hNUVGRB h) { return NUVGRB_UART_SetBREx(h, 1, 57600); }, kBackEnd,
     kBackEnd},
    {"UART_SetBRExCode", [](hNUVGRB h) { return NUVGRB_UART_SetBREx(h, 1, 36); }, kBackEnd,
     kBackEnd},
    // Neither a code nor a rate: the CardBus card has no code for it.
    {"UART_SetBRExOther", [](hNUVGRB h) { return NUVGRB_UART_SetBREx(h, 1, 1000); }, kNotSupported,
     kBackEnd},
    {"UART_GetBR", [](hNUVGRB h) { return NUVGRB_UART_GetBR(h, &g_byte); }, kBackEnd, kBackEnd},
    {"UART_GetBREx", [](hNUVGRB h) { return NUVGRB_UART_GetBREx(h, 1, &g_dword); }, kBackEnd,
     kBackEnd},
    {"UART_Write", [](hNUVGRB h) { return NUVGRB_UART_Write(h, g_data, Count(), 0); }, kBackEnd,
     kBackEnd},
    {"UART_WriteEx", [](hNUVGRB h) { return NUVGRB_UART_WriteEx(h, 1, g_data, Count(), 0); },
     kBackEnd, kBackEnd},
    {"UART_Read", [](hNUVGRB h) { return NUVGRB_UART_Read(h, g_data, Count(), 0); }, kBackEnd,
     kBackEnd},
    {"UART_ReadEx", [](hNUVGRB h) { return NUVGRB_UART_ReadEx(h, 1, g_data, Count(), 0); },
     kBackEnd, kBackEnd},
    {"UART_SetTimeoutsEx", [](hNUVGRB h) { return NUVGRB_UART_SetTimeoutsEx(h, 1, &g_timeouts); },
     kNotSupported, kBackEnd},
    {"UART_GetTimeoutsEx", [](hNUVGRB h) { return NUVGRB_UART_GetTimeoutsEx(h, 1, &g_timeouts); },
     kNotSupported, kBackEnd},
    {"UART_FlushEx", [](hNUVGRB h) { return NUVGRB_UART_FlushEx(h, 1); }, kBackEnd, kBackEnd},
    {"UART_GetNumBytesAvailEx",
     [](hNUVGRB h) { return NUVGRB_UART_GetNumBytesAvailEx(h, 1, &g_dword); }, kNotSupported,
     kBackEnd},
    {"CreateSerialPort", [](hNUVGRB h) { return NUVGRB_CreateSerialPort(h, 7); }, kBackEnd,
     kBackEnd},
    {"UART_CreateSerialPortEx", [](hNUVGRB h) { return NUVGRB_UART_CreateSerialPortEx(h, 1, 7); },
     kBackEnd, kBackEnd},
    {"DeleteSerialPort", [](hNUVGRB h) { return NUVGRB_DeleteSerialPort(h); }, kBackEnd, kBackEnd},
    {"UART_DeleteSerialPortEx", [](hNUVGRB h) { return NUVGRB_UART_DeleteSerialPortEx(h, 1); },
     kBackEnd, kBackEnd},
    // ---- CC lines and pulse generator ----
    {"GetCameraCtrlBits", [](hNUVGRB h) { return NUVGRB_GetCameraCtrlBits(h, &g_byte); }, kBackEnd,
     kBackEnd},
    {"SetCameraCtrlBits", [](hNUVGRB h) { return NUVGRB_SetCameraCtrlBits(h, 0x65); }, kBackEnd,
     kBackEnd},
    {"GetCCStateEx", [](hNUVGRB h) { return NUVGRB_GetCCStateEx(h, 1, &g_strobes); }, kBackEnd,
     kBackEnd},
    {"SetCCStateEx", [](hNUVGRB h) { return NUVGRB_SetCCStateEx(h, 1, &g_strobes); }, kBackEnd,
     kBackEnd},
    {"SetCCPulseGenerator", [](hNUVGRB h) { return NUVGRB_SetCCPulseGenerator(h, 5, 10, 1, 20); },
     kBackEnd, kBackEnd},
    {"SetCCPulseGeneratorEx", [](hNUVGRB h) { return NUVGRB_SetCCPulseGeneratorEx(h, 1, &g_pg); },
     kBackEnd, kBackEnd},
    {"GetCCPulseGenerator",
     [](hNUVGRB h) { return NUVGRB_GetCCPulseGenerator(h, &g_word, &g_word, &g_dword, &g_byte); },
     kBackEnd, kBackEnd},
    {"GetCCPulseGeneratorEx", [](hNUVGRB h) { return NUVGRB_GetCCPulseGeneratorEx(h, 1, &g_pg); },
     kBackEnd, kBackEnd},
    {"StartPulseGenerator", [](hNUVGRB h) { return NUVGRB_StartPulseGenerator(h, 1); }, kBackEnd,
     kBackEnd},
    {"StartPulseGeneratorEx", [](hNUVGRB h) { return NUVGRB_StartPulseGeneratorEx(h, 1, 2); },
     kBackEnd, kBackEnd},
    // ---- versions, status, input, ROI ----
    {"GetCameraStatusEx", [](hNUVGRB h) { return NUVGRB_GetCameraStatusEx(h, 1, &g_byte); },
     kBackEnd, kBackEnd},
    {"GetCameraStatus", [](hNUVGRB h) { return NUVGRB_GetCameraStatus(h, &g_byte); }, kBackEnd,
     kBackEnd},
    {"GetVersions",
     [](hNUVGRB h) {
       // One variable can stand in for all five outputs because only the status is checked.
       return NUVGRB_GetVersions(h, &g_dword, &g_dword, &g_dword, &g_dword, &g_dword);
     },
     kBackEnd, kBackEnd},
    {"GetFPGAImageIDEx", [](hNUVGRB h) { return NUVGRB_GetFPGAImageIDEx(h, &g_dword); },
     kNotSupported, kBackEnd},
    {"GetCameraInput", [](hNUVGRB h) { return NUVGRB_GetCameraInput(h, &g_byte); }, kBackEnd,
     kAnswers},
    {"SetCameraInput", [](hNUVGRB h) { return NUVGRB_SetCameraInput(h, 1); }, kBackEnd,
     kNotSupported},
    {"GetROIBit", [](hNUVGRB h) { return NUVGRB_GetROIBit(h, &g_byte); }, kBackEnd, kNotSupported},
    // ---- hidden functions ----
    {"GetTesterAccess", [](hNUVGRB h) { return noexp_NUVGRB_GetTesterAccess(h); }, kNotSupported,
     kBackEnd},
    {"ReleaseTesterAccess", [](hNUVGRB h) { return noexp_NUVGRB_ReleaseTesterAccess(h); },
     kNotSupported, kBackEnd},
    {"WriteConf", [](hNUVGRB h) { return noexp_NUVGRB_WriteConf(h, 0, 0x100000004ull, 1); },
     kBackEnd, kBackEnd},
    {"ReadConf", [](hNUVGRB h) { return noexp_NUVGRB_ReadConf(h, 0, 8, &g_value); }, kBackEnd,
     kBackEnd},
    {"AllocPhysMemory", [](hNUVGRB h) { return noexp_NUVGRB_AllocPhysMemory(h, 1, 2, &g_phys); },
     kNotSupported, kBackEnd},
    {"FreePhysMemory", [](hNUVGRB h) { return noexp_NUVGRB_FreePhysMemory(h, &g_phys); },
     kNotSupported, kBackEnd},
    {"LoadLogOptions", [](hNUVGRB h) { return noexp_NUVGRB_LoadLogOptions(h); }, kNotSupported,
     kBackEnd},
    {"FlushLog", [](hNUVGRB h) { return noexp_NUVGRB_FlushLog(h); }, kNotSupported, kBackEnd},
};

class DispatchTest : public ::testing::TestWithParam<Row> {
 protected:
  // The status argument is evaluated before the body runs, so the export has already been called
  // when the last error is read at the end.
  static void Expect(Outcome outcome, NUVGRB_STATUS status) {
    switch (outcome) {
      // Checked by exclusion, since the handle has no context and the exact refusal may depend on
      // the back-end: 254 would mean that no back-end was called, and 0 that the missing context
      // went unnoticed. Status 5 passes.
      case kBackEnd:
        EXPECT_NE(status, NUVGRB_ERR_NOT_SUPPORTED);
        EXPECT_NE(status, NUVGRB_OK) << "the back-end saw no context";
        break;
      case kAnswers:
        EXPECT_EQ(status, NUVGRB_OK);
        break;
      case kNotSupported:
        EXPECT_EQ(status, NUVGRB_ERR_NOT_SUPPORTED);
        break;
    }
    // Holds for success as well as failure. GetCameraInput shows why: its type 0 call must fail
    // and its type 1 call must return 0, so a last error written only on failure would still hold
    // the old code here.
    EXPECT_EQ(NUVGRB_GetCardLastError(), status);
  }
};

// Uses one handle for three calls and changes only the device type between them, so a different
// outcome can come only from the dispatch on that type.
TEST_P(DispatchTest, EachDeviceTypeReachesItsBackEndOrAnswers254) {
  const Row& row = GetParam();
  NUVGRB_GIS handle;  // no back-end context behind it
  handle.dwDeviceType = NUVGRB_DEVICE_TV;
  Expect(row.cardBus, row.call(&handle));
  handle.dwDeviceType = NUVGRB_DEVICE_TVEX;
  Expect(row.pciExpress, row.call(&handle));
  // 7 is neither of the two known types, so every row must answer 254 here, including those that
  // reach a back-end or answer by themselves for both real types.
  handle.dwDeviceType = 7;
  EXPECT_EQ(row.call(&handle), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
}

TEST_P(DispatchTest, NullHandleIsRefused) {
  const Row& row = GetParam();
  // GetVersions is the one row that must succeed without a handle; the others must refuse it as an
  // invalid parameter. The last error has to follow in both cases.
  const NUVGRB_STATUS expected =
      std::string(row.name) == "GetVersions" ? NUVGRB_OK : NUVGRB_ERR_INVALID_PARAMETER;
  EXPECT_EQ(row.call(nullptr), expected);
  EXPECT_EQ(NUVGRB_GetCardLastError(), expected);
}

INSTANTIATE_TEST_SUITE_P(Exports, DispatchTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- translations ----

struct BaudRow {
  uint8_t code;
  uint32_t rate;
};

class BaudCodeTest : public ::testing::TestWithParam<BaudRow> {};

// The two ASSERT lines stop the test when a lookup fails, so the comparison after each never looks
// at an output that was not filled in.
TEST_P(BaudCodeTest, CodeAndRateTranslateBothWays) {
  uint32_t rate = 0;
  uint8_t code = 0;
  ASSERT_TRUE(NUVGRB_BaudCodeToRate(GetParam().code, &rate));
  EXPECT_EQ(rate, GetParam().rate);
  ASSERT_TRUE(NUVGRB_RateToBaudCode(GetParam().rate, &code));
  EXPECT_EQ(code, GetParam().code);
  // Codes and rates must not overlap, because NUVGRB_UART_SetBREx takes either in the same
  // argument: the rows above pass it 57600 as a rate and 36 as a code. The codes tested end at 215
  // and the rates begin at 9600.
  EXPECT_FALSE(NUVGRB_BaudCodeToRate(GetParam().rate, &rate)) << "a rate is no code";
  EXPECT_FALSE(NUVGRB_RateToBaudCode(GetParam().code, &code)) << "a code is no rate";
}

INSTANTIATE_TEST_SUITE_P(Table, BaudCodeTest,
                         ::testing::Values(BaudRow{215, 9600}, BaudRow{143, 14400},
                                           BaudRow{107, 19200}, BaudRow{54, 38400},
                                           BaudRow{36, 57600}, BaudRow{18, 115200}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// Values in neither set must be refused in both directions. 1000 is also what the
// UART_SetBRExOther row passes, where the type 0 card has to answer 254.
TEST(BaudCodes, OtherValuesAreNeither) {
  uint32_t rate = 0;
  uint8_t code = 0;
  for (uint32_t value : {0u, 128u, 100u, 300u, 1000u, 230400u}) {
    EXPECT_FALSE(NUVGRB_BaudCodeToRate(value, &rate)) << value;
    EXPECT_FALSE(NUVGRB_RateToBaudCode(value, &code)) << value;
  }
}

// Line by line: the bits each source code sets (level bit i, pulse bit 4 + i).
struct CcRow {
  uint32_t code;
  // Each is 0 or 1, not a mask; the test shifts it to the position of the line under test.
  uint8_t level, pulse;
};

class CcCodeTest : public ::testing::TestWithParam<CcRow> {};

TEST_P(CcCodeTest, CodeSetsItsBitsOnEveryLine) {
  const CcRow& row = GetParam();
  for (int line = 0; line < 4; ++line) {
    NUVGRB_CCStrobes strobes = {};
    strobes.Strobe[line] = row.code;
    EXPECT_EQ(NUVGRB_CCCodesToBits(strobes),
              uint8_t((row.level << line) | (row.pulse << (4 + line))))
        << "line " << line;
  }
}

// Codes 4 and 5 set the same bits as 2 and 3, and those tested from 6 up set none, so several
// codes share one bit pattern and the translation cannot be undone exactly.
INSTANTIATE_TEST_SUITE_P(Table, CcCodeTest,
                         ::testing::Values(CcRow{0, 0, 0}, CcRow{1, 1, 0}, CcRow{2, 0, 1},
                                           CcRow{3, 1, 1}, CcRow{4, 0, 1}, CcRow{5, 1, 1},
                                           CcRow{6, 0, 0}, CcRow{7, 0, 0}, CcRow{8, 0, 0},
                                           CcRow{9, 0, 0}, CcRow{17, 0, 0},
                                           CcRow{0xFFFFFFFF, 0, 0}),
                         [](const auto& info) { return std::to_string(info.param.code); });

// Going from bits to codes and back must lose nothing, while going from codes to bits and back may
// change the codes, as the last part shows.
TEST(CcCodes, EveryBitsByteSurvivesTheCodes) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int bits = 0; bits < 256; ++bits) {
    const NUVGRB_CCStrobes codes = NUVGRB_CCBitsToCodes(uint8_t(bits));
    // Four codes are enough for the four combinations of level and pulse on a line, so the reverse
    // translation never yields 4 or 5.
    for (uint32_t code : codes.Strobe) EXPECT_LE(code, 3u);
    EXPECT_EQ(NUVGRB_CCCodesToBits(codes), bits);
  }
  const NUVGRB_CCStrobes sources = {{1, 2, 5, 7}};
  EXPECT_EQ(NUVGRB_CCCodesToBits(sources), 0x65);
  // The same byte comes back as 1, 2, 3, 0: source 5 returns as 3 and source 7 as 0, so a caller
  // cannot recover the original source codes from the bits.
  const NUVGRB_CCStrobes back = NUVGRB_CCBitsToCodes(0x65);
  EXPECT_EQ(std::vector<uint32_t>(back.Strobe, back.Strobe + 4),
            (std::vector<uint32_t>{1, 2, 3, 0}));
}

}  // namespace
