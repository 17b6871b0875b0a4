#pragma once
// The checksum of the system and the hex-text helpers.
//
// ShiftInCrc is the one CRC-16 used everywhere: polynomial 0x1021, register
// starting at 0, every bit shifted in from the most significant down, no
// augmentation and no final XOR. (The common CRC-16/XMODEM value of some data
// is what this register holds after the same data followed by two zero bytes.)
//
// Block contents are held as hex text: two digits per byte, high digit first.
// Texts produced here are upper case; every reader accepts both cases.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lagunor {

// One byte shifted into a running register.
std::uint16_t ShiftInCrc(std::uint16_t crc, std::uint8_t b);
// The register after every byte of `data`, starting from 0.
std::uint16_t ShiftInCrc(std::span<const std::uint8_t> data);

namespace hex_detail {
constexpr std::array<std::int8_t, 256> MakeDigitValues() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int c = '0'; c <= '9'; ++c) v[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) v[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) v[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  return v;
}
inline constexpr std::array<std::int8_t, 256> kDigitValues = MakeDigitValues();
}  // namespace hex_detail

// The value of one hex digit (either case), or -1 for any other character.
inline int HexDigitValue(char ch) { return hex_detail::kDigitValues[static_cast<unsigned char>(ch)]; }

// Two upper-case digits, leading zero kept: 10 -> "0A".
std::string ByteToHex(std::uint8_t b);

// The low `n` bytes (1..4; other values are clamped) of `value` as 2n
// upper-case digits, most significant first; negative values in two's
// complement: ToHexBytes(-1, 2) = "FFFF".
std::string ToHexBytes(std::int32_t value, int n);

// `text` read as an unsigned hexadecimal number. -1 when the text is empty,
// holds a character that is not a hex digit, needs more than 32 bits, or
// reads as a negative 32-bit value (eight digits with the top bit set).
// Up to seven digits are never sign-extended: "FFFF" is 65535.
std::int32_t HexToLong(std::string_view text);

// `text` read as a two's-complement number of its own width ("FF" = -1,
// "7F" = 127). On failure (empty, not hexadecimal, more than eight digits)
// the result is 0 and `error` is set to "Invalid hex string"; on success
// `error` is left as it was.
std::int32_t HexToLong32(std::string_view text, std::string& error);

// Substring from the 1-based position `start` (below 1 counts as 1), at most
// `length` characters; empty when `start` is past the end or `length` <= 0.
std::string SafeMid(std::string_view text, std::int64_t start, std::int64_t length);

// The checksum over the bytes written in a hex text: pairs of digits from
// the left, a single trailing digit read alone; an unreadable pair counts as
// a zero byte. An empty text gives 0.
std::uint16_t HexStringCrc(std::string_view hex);

}  // namespace lagunor
