/*
 * Pins down the number reader with table-driven cases: which texts count as numbers, how values
 * round to integers, how long digit strings and extreme exponents come out as doubles, and that
 * the decimal point reads the same under any C locale. ToInteger, ToInt16 and ToInt32 are judged
 * only by their optional results, where an empty optional means refused. The cases show that the
 * range check applies to the rounded value.
 */
#include "package/numeric.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

namespace lagunor::numeric {
namespace {

TEST(Numeric, WhatReadsAsANumber) {
  struct Case { const char* text; bool numeric; };
  // Blanks at either end, commas, doubled signs, a second point and the 0x prefix are refused. &H
  // and &h are the only hex prefixes, and each needs at least one hex digit after it.
  const Case cases[] = {
      {"0", true},     {"16", true},   {"-3", true},    {"+16", true},  {"016", true},
      {"1.0", true},   {"2.", true},   {"1e3", true},   {"1E-2", true}, {"-2.5e+1", true},
      {"&H10", true},  {"&hff", true}, {"", false},     {" 1", false},  {"1 ", false},
      {"abc", false},  {"1e", false},  {"&H", false},   {"&HG", false}, {".", false},
      {"1,0", false},  {"--1", false}, {"1.2.3", false}, {"0x10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNumeric(c.text), c.numeric) << '"' << c.text << '"';
}

TEST(Numeric, IntegersRoundHalfToEven) {
  struct Case { const char* text; std::int64_t value; };
  // Exact halves go to the even neighbour, so 2.5 gives 2 and -1.5 gives -2.
  const Case cases[] = {
      {"0.5", 0}, {"1.5", 2}, {"2.5", 2}, {"-0.5", 0}, {"-1.5", -2}, {"-2.5", -2},
      {"2.6", 3}, {"2.4", 2}, {"&H10", 16}, {"1e2", 100}, {"1.0", 1},
  };
  for (const auto& c : cases) {
    const auto v = ToInteger(c.text, INT32_MIN, INT32_MAX);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// Whole numbers read digit by digit up to 15 digits and by the general
// reader beyond: both ways give the same double on either side of the edge.
TEST(Numeric, WholeNumbersReadTheSameEitherWay) {
  struct Case { const char* text; double value; };
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it has to come back as 2^53.
  const Case cases[] = {
      {"999999999999999", 999999999999999.0},   {"-000000000000042", -42.0},
      {"000000000000123", 123.0},               {"9007199254740993", 9007199254740992.0},
      {"1000000000000000", 1e15},               {"+123456789012345", 123456789012345.0},
  };
  for (const auto& c : cases) {
    const auto v = ParseNumber(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // -0.0 compares equal to 0.0, so only signbit can show that the sign of "-0" was kept.
  EXPECT_TRUE(std::signbit(*ParseNumber("-0")));
  EXPECT_FALSE(ParseNumber("-").has_value());
  EXPECT_FALSE(ParseNumber("+").has_value());
}

TEST(Numeric, RangeIsCheckedAfterRounding) {
  // 32767.6 is below 32768 but rounds to it, one past the int16 maximum, so it is refused while
  // 32767.4 fits.
  EXPECT_EQ(ToInt16("32767.4"), 32767);
  EXPECT_FALSE(ToInt16("32767.6").has_value());
  EXPECT_FALSE(ToInt16("40000").has_value());
  EXPECT_EQ(ToInt32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(ToInt32("2147483648").has_value());
  EXPECT_FALSE(ToInt32("1e400").has_value());
  EXPECT_FALSE(ToInt32("x").has_value());
}

TEST(Numeric, ValuesBeyondADouble) {
  EXPECT_EQ(ParseNumber("1e400"), HUGE_VAL);
  EXPECT_EQ(ParseNumber("-1000e306"), -HUGE_VAL);
  EXPECT_EQ(ParseNumber("1e-400"), 0.0);
  EXPECT_EQ(ParseNumber("0.0001e-320"), 0.0);
  EXPECT_EQ(ParseNumber("12345e-99999999999999999999"), 0.0);
  // 0.001e310 is 1e307, although 1e310 alone would overflow, so the mantissa's scale must be
  // folded into the exponent before the range is judged.
  EXPECT_EQ(ParseNumber("0.001e310"), 1e307);
  EXPECT_EQ(ToInt32("1e-400"), 0);
  EXPECT_FALSE(ToInt32("-1e400").has_value());
  const std::string zeros(400, '0');
  // Four hundred leading zeros neither overflow nor change 16. After the point they push the value
  // far below one half, so it rounds to 0.
  EXPECT_EQ(ToInt16(zeros + "16"), 16);
  EXPECT_EQ(ToInt16("0." + zeros + "1"), 0);
}

TEST(Numeric, DecimalPointIsAPointInEveryLocale) {
  // A front end may switch to the user's locale (Qt does): numbers in
  // packages and the initialization file must still read the same.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // Locale names vary between systems, so several are tried. setlocale returns null and leaves the
  // setting as it was for any locale that is missing.
  const char* comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  const char* found = nullptr;
  for (const char* name : comma_locales) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      found = name;
      break;
    }
  }
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(ParseNumber("2.5"), 2.5);
  // 3.5 lies halfway, so it must round to the even 4 under a comma locale as well.
  EXPECT_EQ(ToInteger("3.5", 0, 10), 4);
  // The checks above are EXPECTs rather than ASSERTs, so this restore is still reached after a
  // failure and later tests see the saved setting.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace lagunor::numeric
