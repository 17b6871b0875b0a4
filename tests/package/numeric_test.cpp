#include "package/numeric.h"

#include <gtest/gtest.h>

namespace lagunor::numeric {
namespace {

TEST(Numeric, WhatReadsAsANumber) {
  struct Case { const char* text; bool numeric; };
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

TEST(Numeric, RangeIsCheckedAfterRounding) {
  EXPECT_EQ(ToInt16("32767.4"), 32767);
  EXPECT_FALSE(ToInt16("32767.6").has_value());
  EXPECT_FALSE(ToInt16("40000").has_value());
  EXPECT_EQ(ToInt32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(ToInt32("2147483648").has_value());
  EXPECT_FALSE(ToInt32("1e400").has_value());
  EXPECT_FALSE(ToInt32("x").has_value());
}

}  // namespace
}  // namespace lagunor::numeric
