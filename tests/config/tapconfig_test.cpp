/*
 * Pins down the tap-configuration table, its equality rule and the conversions between the old and
 * the extended camera records. Tables of cases drive most of it: a row holds the input and the
 * expected result, and one parameterised body runs for each row. Results are often compared as raw
 * bytes over a pre-filled destination, which also catches fields that were left unwritten or that
 * the equality operator skips. The conversion tests reuse the predefined table as their expected
 * values, so a wrong table entry shows up in both groups.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NUVGRB_tapconfig.h"
#include "nuvgrb/NUVGRB_camera.h"

namespace {

// Builds a configuration from positional numbers: channel count, order, output and two directions,
// then tap count, output and four directions. The case tables below rely on this order.
NUVGRB_TapConfig Tc(uint8_t cCount, uint8_t cOrder, uint8_t cOutput, uint8_t cDir0, uint8_t cDir1,
                    uint8_t tCount, uint8_t tOutput, uint8_t d0, uint8_t d1, uint8_t d2,
                    uint8_t d3) {
  return NUVGRB_TapConfig{{cCount, cOrder, cOutput, {cDir0, cDir1}},
                          {tCount, tOutput, {d0, d1, d2, d3}}};
}

// The 0xEE fill makes a byte that the library leaves unwritten differ from the expected row, and
// for a number outside 1 to 14 the fill comes back whole.
NUVGRB_TapConfig Predefined(uint32_t n) {
  NUVGRB_TapConfig tc;
  std::memset(&tc, 0xEE, sizeof tc);
  NUVGRB_GetPredefinedTapConfig(n, &tc);
  return tc;
}

// Compares more strictly than operator==, which skips some fields. The explicit length keeps zero
// bytes from cutting the string short.
std::string Bytes(const NUVGRB_TapConfig& tc) {
  return std::string(reinterpret_cast<const char*>(&tc), sizeof tc);
}

struct PredefinedCase {
  uint32_t number;
  NUVGRB_TapConfig bytes;
  const char* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the number on a failure in place
// of a byte dump.
void PrintTo(const PredefinedCase& c, std::ostream* os) {
  *os << c.number;
}

class PredefinedTapConfig : public testing::TestWithParam<PredefinedCase> {};

// Checks both directions, number to bytes and bytes back to number. The numbers start at 1 but the
// name array at 0, so number 14 has its name at index 13.
TEST_P(PredefinedTapConfig, BytesNameAndLookup) {
  const PredefinedCase& c = GetParam();
  NUVGRB_TapConfig tc = Predefined(c.number);
  EXPECT_EQ(Bytes(tc), Bytes(c.bytes));
  EXPECT_STREQ(kPredefinedTapConfigNames[c.number - 1], c.name);
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&tc), c.number);
}

// A direction of 0 is L->R and 1 is R->L; a tap output of 0 is separate and 1 interleaved. Number
// 13 has four interleaved taps with directions 0, 0, 1, 1, so the two halves converge. Number 14
// reaches its four taps as 2 channels times 2 taps, and is the one row with two channels.
INSTANTIATE_TEST_SUITE_P(
    Table, PredefinedTapConfig,
    testing::Values(
        PredefinedCase{1, Tc(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0), "1 tap, L->R"},
        PredefinedCase{2, Tc(1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0), "1 tap, R->L"},
        PredefinedCase{3, Tc(1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0), "2 tap, L->R Interleaved"},
        PredefinedCase{4, Tc(1, 0, 0, 0, 0, 2, 1, 1, 1, 0, 0), "2 tap, R->L Interleaved"},
        PredefinedCase{5, Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0), "2 tap, L->R Separate"},
        PredefinedCase{6, Tc(1, 0, 0, 0, 0, 2, 0, 1, 1, 0, 0), "2 tap, R->L Separate"},
        PredefinedCase{7, Tc(1, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0), "2 tap, Converge Separate"},
        PredefinedCase{8, Tc(1, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0), "2 tap, Diverge Separate"},
        PredefinedCase{9, Tc(1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0), "3 tap, L->R Separate"},
        PredefinedCase{10, Tc(1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0), "4 tap, L->R Separate"},
        PredefinedCase{11, Tc(1, 0, 0, 0, 0, 4, 0, 1, 1, 1, 1), "4 tap, R->L Separate"},
        PredefinedCase{12, Tc(1, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0), "4 tap, 2 Seg, Interleaved"},
        PredefinedCase{13, Tc(1, 0, 0, 0, 0, 4, 1, 0, 0, 1, 1),
                       "4 tap, 2 Seg, Converge Interleaved"},
        PredefinedCase{14, Tc(2, 0, 0, 0, 1, 2, 0, 0, 1, 0, 1), "4 tap, Quad Converge"}),
    [](const auto& info) { return "No" + std::to_string(info.param.number); });

TEST(TapConfig, OutOfRangeNumbersAndNullWriteNothing) {
  // 0 and 15 sit just outside the valid 1 to 14, and the largest value catches arithmetic that
  // wraps. The destination must keep its fill in each case.
  for (uint32_t n : {0u, 15u, 0xFFFFFFFFu}) {
    NUVGRB_TapConfig tc;
    std::memset(&tc, 0xEE, sizeof tc);
    NUVGRB_GetPredefinedTapConfig(n, &tc);
    EXPECT_EQ(Bytes(tc), std::string(sizeof tc, '\xEE')) << n;
  }
  // A null destination must be tolerated, and looking up null gives 0, the same answer as for a
  // configuration that is not in the table.
  NUVGRB_GetPredefinedTapConfig(1, nullptr);
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(nullptr), 0u);
}

TEST(TapConfig, LookupIgnoresChannelDirectionsAndOutput) {
  NUVGRB_TapConfig tc = Predefined(14);
  // Changes just the channel fields that the comparison skips, so the lookup must still arrive at
  // 14.
  tc.Channels.Direction[1] = 0;
  tc.Channels.Output = 1;
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&tc), 14u);
  // The first match wins: directions beyond the taps in use don't count.
  tc = Predefined(1);
  // One channel times one tap uses Direction[0] alone, so a change in Direction[3] has no effect.
  // Changing Direction[0] instead would turn number 1 into number 2.
  tc.Taps.Direction[3] = 1;
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&tc), 1u);
  // Number 1 with channel order 1. No table row has a non-zero order, so the lookup must answer 0.
  tc = Tc(1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&tc), 0u);
}

struct EqualityCase {
  const char* name;
  NUVGRB_TapConfig a;
  NUVGRB_TapConfig b;
  bool equal;
};

void PrintTo(const EqualityCase& c, std::ostream* os) {
  *os << c.name;
}

class TapConfigEquality : public testing::TestWithParam<EqualityCase> {};

// Both operand orders are tried because a rule that took the number of directions from one side
// could give different answers. The != operator is checked on its own, so it cannot drift away
// from ==.
TEST_P(TapConfigEquality, OperatorsAgreeBothWays) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal);
  EXPECT_EQ(c.a != c.b, !c.equal);
}

// Channel count times tap count, capped at 4, says how many tap directions are compared. 1 x 1
// compares one, so UnusedTapDirection is equal; 0 x 2 compares none; 2 x 2 compares all four; 2 x
// 4 gives 8 but stops at the array's four. The counts, the channel order and the tap output must
// match, while the channel output and channel directions are free to differ.
INSTANTIATE_TEST_SUITE_P(
    Rule, TapConfigEquality,
    testing::Values(EqualityCase{"Same", Tc(1, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0), true},
                    EqualityCase{"ChannelOutputOnly", Tc(1, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0),
                                 Tc(1, 0, 1, 0, 0, 2, 0, 0, 1, 0, 0), true},
                    EqualityCase{"ChannelDirectionsOnly", Tc(2, 0, 0, 0, 1, 2, 0, 0, 1, 0, 1),
                                 Tc(2, 0, 0, 1, 0, 2, 0, 0, 1, 0, 1), true},
                    EqualityCase{"UnusedTapDirection", Tc(1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1), true},
                    EqualityCase{"NoTapsNoDirections", Tc(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1), true},
                    EqualityCase{"NoChannelsNoDirections", Tc(0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(0, 0, 0, 0, 0, 2, 0, 1, 1, 0, 0), true},
                    EqualityCase{"UsedTapDirection", Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0), false},
                    EqualityCase{"FourthDirectionOfTwoByTwo", Tc(2, 0, 0, 0, 0, 2, 0, 0, 1, 0, 1),
                                 Tc(2, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0), false},
                    EqualityCase{"EightTapsCompareFour", Tc(2, 0, 0, 0, 0, 4, 0, 0, 1, 0, 1),
                                 Tc(2, 0, 0, 0, 0, 4, 0, 0, 1, 0, 0), false},
                    EqualityCase{"ChannelCount", Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0), false},
                    EqualityCase{"ChannelOrder", Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0), false},
                    EqualityCase{"TapCount", Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0), false},
                    EqualityCase{"TapOutput", Tc(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0),
                                 Tc(1, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0), false}),
    [](const auto& info) { return info.param.name; });

// Old camera record -> pixel description: bit depth and tap configuration.
struct OldToPixelInfoCase {
  const char* name;
  uint32_t pixelType;
  // A bit mask: bit 0 reverses the first tap and bit 1 the second, so 3 reverses both.
  uint32_t reverseTap;
  uint32_t tapOrder;
  uint32_t bitDepth;
  uint32_t predefined;  // 0: not a predefined configuration, see `custom`
  NUVGRB_TapConfig custom;
};

void PrintTo(const OldToPixelInfoCase& c, std::ostream* os) {
  *os << c.name;
}

class OldRecordToPixelInfo : public testing::TestWithParam<OldToPixelInfoCase> {};

// The predefined number does two jobs: it is the expected lookup result, and when it is 0 it
// selects the custom bytes as the expected configuration.
TEST_P(OldRecordToPixelInfo, BitDepthAndTapConfiguration) {
  const OldToPixelInfoCase& c = GetParam();
  NUVGRB_CameraData old{};
  old.PixelType = c.pixelType;
  old.ReverseTap = c.reverseTap;
  old.TapOrder = c.tapOrder;
  NUVGRB_RawPixelInfo info{};
  ConvertCameraDataToPixelInfo(old, &info);
  EXPECT_EQ(info.cameraData.BitDepth, c.bitDepth);
  const NUVGRB_TapConfig& tc = info.cameraData.TapConfig;
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&tc), c.predefined);
  EXPECT_EQ(Bytes(tc), Bytes(c.predefined ? Predefined(c.predefined) : c.custom));
}

// Fills the custom column of rows that name a predefined configuration; the test does not read it
// there.
constexpr NUVGRB_TapConfig kNone{};

// The pixel type fixes both bit depth and tap count, and types 0 and 11 fall back to depth 0 with
// configuration 1, whatever the reversal. For one tap just bit 0 of the mask counts, and for three
// taps both mask and order are ignored. Example: type 5 is two taps at 10 bits; mask 1 gives
// directions 1, 0 and order 1 gives interleaved output, a mix the predefined table lacks, so the
// lookup is 0. Order 5 acts like order 1.
INSTANTIATE_TEST_SUITE_P(
    Table, OldRecordToPixelInfo,
    testing::Values(OldToPixelInfoCase{"NoTypeReversed", 0, 1, 0, 0, 1, kNone},
                    OldToPixelInfoCase{"TypeElevenReversed", 11, 1, 1, 0, 1, kNone},
                    OldToPixelInfoCase{"Mono8", 1, 0, 0, 8, 1, kNone},
                    OldToPixelInfoCase{"Mono8Reversed", 1, 1, 0, 8, 2, kNone},
                    OldToPixelInfoCase{"Mono8Tap2BitIgnored", 1, 2, 0, 8, 1, kNone},
                    OldToPixelInfoCase{"ThreeTap8", 3, 3, 1, 8, 9, kNone},
                    OldToPixelInfoCase{"TwoTapInterleaved", 2, 0, 1, 8, 3, kNone},
                    OldToPixelInfoCase{"TwoTapSeparate", 2, 0, 0, 8, 5, kNone},
                    OldToPixelInfoCase{"TwoTapBothReversedInterleaved", 7, 3, 5, 12, 4, kNone},
                    OldToPixelInfoCase{"TwoTapBothReversedSeparate", 5, 3, 0, 10, 6, kNone},
                    OldToPixelInfoCase{"TwoTapDiverge", 5, 1, 0, 10, 8, kNone},
                    OldToPixelInfoCase{"TwoTapConverge", 7, 2, 0, 12, 7, kNone},
                    OldToPixelInfoCase{"TwoTapFirstReversedInterleaved", 5, 1, 1, 10, 0,
                                       Tc(1, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0)},
                    OldToPixelInfoCase{"TwoTapSecondReversedInterleaved", 2, 2, 1, 8, 0,
                                       Tc(1, 0, 0, 0, 0, 2, 1, 0, 1, 0, 0)},
                    OldToPixelInfoCase{"Mono10", 4, 0, 0, 10, 1, kNone},
                    OldToPixelInfoCase{"Mono12Reversed", 6, 1, 0, 12, 2, kNone},
                    OldToPixelInfoCase{"Mono14", 8, 0, 0, 14, 1, kNone},
                    OldToPixelInfoCase{"Mono16", 9, 0, 0, 16, 1, kNone},
                    OldToPixelInfoCase{"Rgb24Reversed", 10, 1, 0, 24, 2, kNone}),
    [](const auto& info) { return info.param.name; });

TEST(OldRecordToPixelInfo, CopiesFieldsClearsTheRestKeepsLineScan) {
  NUVGRB_CameraData old{};
  old.XRes = 1024;
  old.YRes = 768;
  old.HBlankStart = 3;
  old.HBlankEnd = 4;
  old.VBlankStart = 5;
  old.VBlankEnd = 6;
  old.PixelType = 1;
  old.CameraCtrlBits = 0xFF;
  // The extra 0xF0 bits must not switch on InvertDVAL or InvertFVAL, which are expected to stay 0.
  old.SignalFlags = NUVGRB_SIGNAL_IGNORE_DVAL | NUVGRB_SIGNAL_INVERT_LVAL | 0xF0;
  old.BayerMode = 1;
  old.BayerStart = 3;
  // Negative offsets must keep their sign; 127 and -128 are the two ends of a signed byte.
  old.RedOffset = -5;
  old.GreenOffset = 127;
  old.BlueOffset = -128;

  NUVGRB_RawPixelInfo info;
  // The 0xA5 fill exposes a field the conversion forgets to clear. LineScan is set after the fill
  // because the conversion leaves that one field as the caller had it, and the test expects the 1
  // to survive.
  std::memset(&info, 0xA5, sizeof info);
  info.cameraData.LineScan = 1;
  ConvertCameraDataToPixelInfo(old, &info);

  const NUVGRB_CameraDataEx& cd = info.cameraData;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Reserved), 8), std::string(8, '\0'));
  EXPECT_EQ(cd.WidthPreValid, 3u);
  EXPECT_EQ(cd.Width, 1024u);
  EXPECT_EQ(cd.WidthPostValid, 4u);
  EXPECT_EQ(cd.HeightPreValid, 5u);
  EXPECT_EQ(cd.Height, 768u);
  EXPECT_EQ(cd.HeightPostValid, 6u);
  EXPECT_EQ(cd.Packed, 0u);
  EXPECT_EQ(cd.TapConfigUnused, 0u);
  EXPECT_EQ(cd.SwapTaps, 0u);
  EXPECT_EQ(cd.IgnoreDVAL, 1u);
  EXPECT_EQ(cd.InvertDVAL, 0u);
  EXPECT_EQ(cd.InvertLVAL, 1u);
  EXPECT_EQ(cd.InvertFVAL, 0u);
  EXPECT_EQ(cd.LineScan, 1u);
  EXPECT_EQ(info.BayerPattern, 1u);
  EXPECT_EQ(info.BayerStart, 3u);
  EXPECT_EQ(info.RedOffset, -5);
  EXPECT_EQ(info.GreenOffset, 127);
  EXPECT_EQ(info.BlueOffset, -128);
  // The gains are set to 1.0, not cleared to zero like the other leftover fields.
  EXPECT_EQ(double{info.RedGain}, 1.0);
  EXPECT_EQ(double{info.GreenGain}, 1.0);
  EXPECT_EQ(double{info.BlueGain}, 1.0);
  EXPECT_TRUE(info.LutLevels == nullptr);
  EXPECT_TRUE(info.LutValues == nullptr);

  old.BayerMode = 2;  // only 1 means a Bayer camera
  ConvertCameraDataToPixelInfo(old, &info);
  EXPECT_EQ(info.BayerPattern, 0u);
}

// One row of the mapping from bit depth and total taps back to an old pixel type, where 0 means
// the old record has no type for the combination.
struct ExToOldCase {
  const char* name;
  uint32_t bitDepth;
  uint8_t channels;
  uint8_t taps;
  uint32_t pixelType;
};

void PrintTo(const ExToOldCase& c, std::ostream* os) {
  *os << c.name;
}

class ExRecordToOld : public testing::TestWithParam<ExToOldCase> {};

// Channels and taps matter through their product: at 8 bits, 1 x 2 and 2 x 1 both give type 2.
TEST_P(ExRecordToOld, PixelType) {
  NUVGRB_CameraDataEx ex{};
  ex.BitDepth = GetParam().bitDepth;
  ex.TapConfig.Channels.Count = GetParam().channels;
  ex.TapConfig.Taps.Count = GetParam().taps;
  NUVGRB_CameraData old;
  ConvertCameraDataExToCameraData(ex, &old);
  EXPECT_EQ(old.PixelType, GetParam().pixelType);
}

// At 8 bits, totals of one to three taps give types 1 to 3, and 2 x 2 makes four, which gives 0.
// Depths 10 and 12 have types for one and two taps (4 and 5, 6 and 7), while two taps at 14 bits
// already give 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ExRecordToOld,
    testing::Values(
        ExToOldCase{"Bits8Taps1", 8, 1, 1, 1}, ExToOldCase{"Bits8Taps2", 8, 1, 2, 2},
        ExToOldCase{"Bits8TwoChannels", 8, 2, 1, 2}, ExToOldCase{"Bits8Taps3", 8, 1, 3, 3},
        ExToOldCase{"Bits8Taps4", 8, 2, 2, 0}, ExToOldCase{"Bits8Taps0", 8, 1, 0, 0},
        ExToOldCase{"Bits10Taps1", 10, 1, 1, 4}, ExToOldCase{"Bits10Taps2", 10, 1, 2, 5},
        ExToOldCase{"Bits10Taps3", 10, 1, 3, 0}, ExToOldCase{"Bits12Taps1", 12, 1, 1, 6},
        ExToOldCase{"Bits12Taps2", 12, 1, 2, 7}, ExToOldCase{"Bits12Taps4", 12, 1, 4, 0},
        ExToOldCase{"Bits14Taps1", 14, 1, 1, 8}, ExToOldCase{"Bits14Taps2", 14, 1, 2, 0},
        ExToOldCase{"Bits16Taps1", 16, 1, 1, 9}, ExToOldCase{"Bits24Taps1", 24, 1, 1, 10},
        ExToOldCase{"Bits30Taps1", 30, 1, 1, 0}, ExToOldCase{"Bits36Taps1", 36, 1, 1, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ExRecordToOld, CopiesGeometryTapsAndSignalsClearsTheRest) {
  NUVGRB_CameraDataEx ex{};
  ex.WidthPreValid = 1;
  ex.Width = 2;
  ex.WidthPostValid = 3;
  ex.HeightPreValid = 4;
  ex.Height = 5;
  ex.HeightPostValid = 6;
  ex.BitDepth = 10;
  // Tap output 2 must become TapOrder 1, so a non-zero value is reduced to a flag. Of the
  // directions 1, 2, 1, 1, the first sets bit 0 of ReverseTap, and the last two belong to taps not
  // in use. Ten bits with two taps gives type 5.
  ex.TapConfig = Tc(1, 0, 0, 0, 0, 2, 2, 1, 2, 1, 1);
  ex.IgnoreDVAL = 1;
  ex.InvertDVAL = 2;  // only 1 counts as set
  ex.InvertLVAL = 0;
  ex.InvertFVAL = 1;
  ex.Packed = ex.SwapTaps = ex.LineScan = 1;

  NUVGRB_CameraData old;
  // The fill makes the zero checks below meaningful, since a field that is skipped would still
  // hold 0xA5 bytes.
  std::memset(&old, 0xA5, sizeof old);
  ConvertCameraDataExToCameraData(ex, &old);
  EXPECT_EQ(old.XRes, 2u);
  EXPECT_EQ(old.YRes, 5u);
  EXPECT_EQ(old.HBlankStart, 1u);
  EXPECT_EQ(old.HBlankEnd, 3u);
  EXPECT_EQ(old.VBlankStart, 4u);
  EXPECT_EQ(old.VBlankEnd, 6u);
  EXPECT_EQ(old.PixelType, 5u);
  EXPECT_EQ(old.TapOrder, 1u);
  EXPECT_EQ(old.ReverseTap, 1u);  // direction 2 is not "right to left"
  EXPECT_EQ(old.SignalFlags, NUVGRB_SIGNAL_IGNORE_DVAL | NUVGRB_SIGNAL_INVERT_FVAL);
  EXPECT_EQ(old.CameraCtrlBits, 0u);
  EXPECT_EQ(old.BayerMode, 0u);
  EXPECT_EQ(old.BayerStart, 0u);
  EXPECT_EQ(old.RedOffset, 0);
  EXPECT_EQ(old.GreenOffset, 0);
  EXPECT_EQ(old.BlueOffset, 0);
  EXPECT_EQ(old.Unused1[0] | old.Unused1[1] | old.Unused1[2] | old.Unused2, 0);

  // Converts again into the same record, so the earlier order and mask must be replaced and not
  // merged. Directions 0, 1 set bit 1 alone, giving 2 where a merge would give 3.
  ex.TapConfig.Taps.Output = 0;
  ex.TapConfig.Taps.Direction[0] = 0;
  ex.TapConfig.Taps.Direction[1] = 1;
  ConvertCameraDataExToCameraData(ex, &old);
  EXPECT_EQ(old.TapOrder, 0u);
  EXPECT_EQ(old.ReverseTap, 2u);
}

}  // namespace
