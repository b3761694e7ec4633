// The framework's conversions of kernel time-outs saturate: a huge due time is a
// long wait, never an overflow into the past.
#include <gtest/gtest.h>

#include "fx.h"

namespace {

struct ConversionCase {
  const char* name;
  LONGLONG hundredNs;
  int64_t nanoseconds;
};

class TimeoutConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TimeoutConversionTest, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(tv::kmdf::TimeoutNanoseconds(GetParam().hundredNs), GetParam().nanoseconds);
  // A deadline that far away is never before now, whatever now is.
  for (int64_t now : {int64_t(0), int64_t(1) << 40, INT64_MAX - 5})
    EXPECT_GE(tv::kmdf::DeadlineAfter(now, GetParam().nanoseconds), now);
}

// Relative (negative) and absolute (positive) due times, each just inside and past
// the largest span that converts exactly.
INSTANTIATE_TEST_SUITE_P(
    DueTimes, TimeoutConversionTest,
    ::testing::Values(ConversionCase{"Zero", 0, 0},
                      ConversionCase{"OneMillisecondRelative", -10000, 1000000},
                      ConversionCase{"OneMillisecondAbsolute", 10000, 1000000},
                      ConversionCase{"LargestExactRelative", -(INT64_MAX / 100),
                                     INT64_MAX / 100 * 100},
                      ConversionCase{"PastExactRelative", -(INT64_MAX / 100) - 1, INT64_MAX},
                      ConversionCase{"PastExactAbsolute", INT64_MAX / 100 + 1, INT64_MAX},
                      ConversionCase{"MostNegative", INT64_MIN, INT64_MAX},
                      ConversionCase{"MostPositive", INT64_MAX, INT64_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
