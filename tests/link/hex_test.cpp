// The checksum and the hex-text helpers.
#include "link/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lagunor {
namespace {

// Turns text into its bytes, one per character, so CRC cases can be written as strings.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// CRC-16/XMODEM written the usual way (table-free, byte at a time with the
// polynomial applied to the top bit), independent of ShiftInCrc's
// shift-in-then-reduce form.
std::uint16_t Xmodem(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      // When the top bit is set before the shift, that bit falls off and the polynomial 0x1021 is
      // XORed in; otherwise it is only a shift, and the casts keep the register at 16 bits.
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The data is taken by value, so appending the two zero bytes leaves the caller's case untouched.
std::uint16_t AugmentedShiftIn(std::vector<std::uint8_t> data) {
  data.push_back(0);
  data.push_back(0);
  return ShiftInCrc(data);
}

// Plain shift-in register values with no zero bytes appended; empty input and a run of zeros both
// leave the register at zero.
TEST(ShiftInCrc, ReferenceValues) {
  EXPECT_EQ(ShiftInCrc(Bytes("123456789")), 0xBEEF);
  EXPECT_EQ(ShiftInCrc(Bytes("abc")), 0x1EE4);
  EXPECT_EQ(ShiftInCrc(std::vector<std::uint8_t>(70, 0)), 0x0000);
  EXPECT_EQ(ShiftInCrc(std::vector<std::uint8_t>{}), 0x0000);
}

// Feeding bytes one at a time through the two-argument overload, carrying the register along, must
// end where the span overload does.
TEST(ShiftInCrc, StepAndSpanAgree) {
  const auto data = Bytes("Lagunor firmware");
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) crc = ShiftInCrc(crc, b);
  EXPECT_EQ(crc, ShiftInCrc(data));
}

// Followed by two zero bytes, the register holds the CRC-16/XMODEM of the
// data. Values from Python 3: binascii.crc_hqx(data, 0).
TEST(ShiftInCrc, WithTwoZeroBytesIsXmodem) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint16_t crc_hqx;
  };
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::vector<Case> cases = {
      {Bytes("123456789"), 0x31C3},
      {Bytes("abc"), 0x9DD6},
      {Bytes("Lagunor"), 0xD0AC},
      {std::vector<std::uint8_t>(5, 0x1B), 0x225C},
      {all, 0x7E55},
  };
  // Each case is checked against both the shift-in form and the reference loop, so an expected
  // value typed wrong fails on both.
  for (const auto& c : cases) {
    EXPECT_EQ(AugmentedShiftIn(c.data), c.crc_hqx);
    EXPECT_EQ(Xmodem(c.data), c.crc_hqx);
  }

  // The fixed seed gives the same 200 random inputs, each 0 to 299 bytes long, on every run;
  // ASSERT stops at the first mismatch and reports its length.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(AugmentedShiftIn(data), Xmodem(data)) << "length " << data.size();
  }
}

TEST(HexText, ByteToHexAndToHexBytes) {
  EXPECT_EQ(ByteToHex(10), "0A");
  EXPECT_EQ(ByteToHex(0), "00");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
  // ToHexBytes writes the low n bytes of the two's-complement value, high byte first: 4660 is
  // 0x1234, so one byte gives "34" and four give "00001234".
  EXPECT_EQ(ToHexBytes(-1, 2), "FFFF");
  EXPECT_EQ(ToHexBytes(4660, 1), "34");
  EXPECT_EQ(ToHexBytes(4660, 2), "1234");
  EXPECT_EQ(ToHexBytes(4660, 4), "00001234");
  EXPECT_EQ(ToHexBytes(INT32_MIN, 4), "80000000");
  EXPECT_EQ(ToHexBytes(-2, 3), "FFFFFE");
}

TEST(HexText, HexToLong) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // HexToLong gives -1 for empty text, any non-hex character including a space, or a value above
  // 0x7FFFFFFF; leading zeros do not count against the length, and lower case is read.
  const Case cases[] = {
      {"", -1},          {"G1", -1},         {"1G", -1},          {" 1", -1},
      {"80000000", -1},  {"FFFFFFFF", -1},   {"100000000", -1},   {"7F", 127},
      {"8000", 32768},   {"FFFF", 65535},    {"ffff", 65535},     {"0FFFF", 65535},
      {"7FFFFFFF", 2147483647},              {"0000000007FFFFFFF", 2147483647},
      {"0", 0},          {"a", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToLong(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexText, HexToLong32) {
  struct Case {
    const char* text;
    std::int32_t value;
    bool ok;
  };
  // HexToLong32 sign-extends from the top bit of the highest digit given: "80" is -128 and "f" is
  // -1, while a leading "0" keeps "0FF" at 255. On failure it returns 0 and sets the error text,
  // which the "untouched" sentinel shows it leaves alone otherwise.
  const Case cases[] = {
      {"FF", -1, true},         {"7F", 127, true},       {"80", -128, true},
      {"FA", -6, true},         {"0FF", 255, true},      {"8000", -32768, true},
      {"7FFFFFFF", INT32_MAX, true},                     {"80000000", INT32_MIN, true},
      {"f", -1, true},          {"7", 7, true},
      {"XY", 0, false},         {"", 0, false},          {"123456789", 0, false},
  };
  for (const auto& c : cases) {
    std::string error = "untouched";
    EXPECT_EQ(HexToLong32(c.text, error), c.value) << '"' << c.text << '"';
    EXPECT_EQ(error, c.ok ? "untouched" : "Invalid hex string") << '"' << c.text << '"';
  }
}

// Start and length are 1-based and clamped to the text instead of failing.
TEST(HexText, SafeMid) {
  EXPECT_EQ(SafeMid("ABCDEF", 1, 2), "AB");
  EXPECT_EQ(SafeMid("ABCDEF", 5, 2), "EF");
  EXPECT_EQ(SafeMid("ABCDEF", 6, 2), "F");    // cut at the end
  EXPECT_EQ(SafeMid("ABCDEF", 7, 2), "");     // past the end
  EXPECT_EQ(SafeMid("ABCDEF", 0, 2), "AB");   // start below 1 counts as 1
  EXPECT_EQ(SafeMid("ABCDEF", -5, 3), "ABC");
  EXPECT_EQ(SafeMid("ABCDEF", 2, 0), "");
  EXPECT_EQ(SafeMid("ABCDEF", 2, -1), "");
  EXPECT_EQ(SafeMid("", 1, 1), "");
  EXPECT_EQ(SafeMid("ABCDEF", 3, INT64_MAX), "CDEF");
}

// "616263" decodes in pairs to the bytes of "abc", so it matches the 0x1EE4 shift-in value above.
TEST(HexText, HexStringCrc) {
  EXPECT_EQ(HexStringCrc("616263"), 0x1EE4);
  EXPECT_EQ(HexStringCrc(""), 0);
  // Lower case reads the same.
  EXPECT_EQ(HexStringCrc("1b2C3d"), ShiftInCrc(std::vector<std::uint8_t>{0x1B, 0x2C, 0x3D}));
  // An unreadable pair counts as a zero byte; a trailing digit is read alone.
  EXPECT_EQ(HexStringCrc("61ZZ63"), ShiftInCrc(std::vector<std::uint8_t>{0x61, 0x00, 0x63}));
  // Five digits: the pairs 61 and 62, then "A" read alone as 0x0A.
  EXPECT_EQ(HexStringCrc("6162A"), ShiftInCrc(std::vector<std::uint8_t>{0x61, 0x62, 0x0A}));
}

}  // namespace
}  // namespace lagunor
