#include "link/hex.h"

#include <array>

#include <algorithm>

namespace lagunor {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Reads `text` as an unsigned hex number of at most 32 bits; false when it
// is empty, holds a non-digit or needs more than 32 bits.
bool ReadHex(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    const int d = HexDigitValue(ch);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

namespace {

// One byte shifted in, bit by bit.
constexpr std::uint16_t ShiftInBits(std::uint16_t crc, std::uint8_t b) {
  std::uint32_t r = crc;
  for (int bit = 7; bit >= 0; --bit) {
    r = (r << 1) | ((b >> bit) & 1u);
    if (r >= 0x10000u) r = (r - 0x10000u) ^ 0x1021u;
  }
  return static_cast<std::uint16_t>(r);
}

// The bits shifted in reach the top of the register only after 16 steps,
// so the reductions of one byte's 8 steps depend on the register's high
// byte alone: the register after a byte is kTable[high] ^ (low << 8) ^ b.
constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = ShiftInBits(static_cast<std::uint16_t>(i << 8), 0);
  return t;
}
constexpr std::array<std::uint16_t, 256> kTable = MakeTable();

}  // namespace

std::uint16_t ShiftInCrc(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(kTable[crc >> 8] ^ ((crc & 0xFFu) << 8) ^ b);
}

std::uint16_t ShiftInCrc(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) crc = ShiftInCrc(crc, b);
  return crc;
}

std::string ByteToHex(std::uint8_t b) {
  return std::string{kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string ToHexBytes(std::int32_t value, int n) {
  n = std::clamp(n, 1, 4);
  const auto u = static_cast<std::uint32_t>(value);
  std::string out;
  out.reserve(static_cast<std::size_t>(2 * n));
  for (int i = n - 1; i >= 0; --i) out += ByteToHex(static_cast<std::uint8_t>(u >> (8 * i)));
  return out;
}

std::int32_t HexToLong(std::string_view text) {
  std::uint32_t v = 0;
  if (!ReadHex(text, v) || v > 0x7FFFFFFFu) return -1;
  return static_cast<std::int32_t>(v);
}

std::int32_t HexToLong32(std::string_view text, std::string& error) {
  std::uint32_t v = 0;
  if (text.size() > 8 || !ReadHex(text, v)) {
    error = "Invalid hex string";
    return 0;
  }
  // Pad to eight digits with F when the first digit has its top bit set.
  const std::size_t bits = 4 * text.size();
  if (bits < 32 && HexDigitValue(text.front()) >= 8) v |= ~0u << bits;
  return static_cast<std::int32_t>(v);
}

std::string SafeMid(std::string_view text, std::int64_t start, std::int64_t length) {
  if (start < 1) start = 1;
  if (length <= 0 || start > static_cast<std::int64_t>(text.size())) return {};
  const auto from = static_cast<std::size_t>(start - 1);
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(length, static_cast<std::int64_t>(text.size()) - (start - 1)));
  return std::string(text.substr(from, count));
}

std::uint16_t HexStringCrc(std::string_view hex) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::int32_t v = HexToLong(hex.substr(i, 2));
    crc = ShiftInCrc(crc, v < 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(v));
  }
  return crc;
}

}  // namespace lagunor
