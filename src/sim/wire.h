#pragma once
// The simulator's own view of the line: control sequences, 72-byte packets
// and their checksum. Deliberately written apart from src/link, so that the
// two implementations check each other.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lagunor::sim {

inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kAckCode = 0x06;
inline constexpr std::uint8_t kNakCode = 0x15;
inline constexpr std::uint8_t kBelCode = 0x07;
inline constexpr std::uint8_t kCanCode = 0x18;
inline constexpr std::uint8_t kWake = '*';

inline constexpr std::uint8_t kCmdQuery = 'Q';
inline constexpr std::uint8_t kCmdRead = 'R';
inline constexpr std::uint8_t kCmdWrite = 'W';
inline constexpr std::uint8_t kCmdEot = 0x04;
inline constexpr std::uint8_t kReplyChip = 'C';
inline constexpr std::uint8_t kReplyBlock = 'B';
inline constexpr std::uint8_t kReplyError = 'E';

inline constexpr std::size_t kPacketSize = 72;
inline constexpr std::size_t kPayloadSize = 70;
inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kBlockOffset = 6;  // data bytes 6..69 of 'W' and 'B'

using Packet = std::array<std::uint8_t, kPacketSize>;
using Block = std::array<std::uint8_t, kBlockSize>;

// CRC-16 register, polynomial 0x1021, bits shifted in most significant
// first, no augmentation and no final xor. Chainable through `crc`.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t n, std::uint16_t crc = 0);

// Fills bytes 70-71 with the checksum of bytes 0-69 (big-endian).
void Seal(Packet& p);
// True when bytes 70-71 hold the checksum of 0-69 and 0-69 are not all zero.
bool IsValid(const Packet& p);

// The packet as it goes on the line: every 0x1B (checksum included) doubled.
std::vector<std::uint8_t> Escape(const Packet& p);
// A control sequence: 0x1B, code.
inline std::vector<std::uint8_t> Control(std::uint8_t code) { return {kEsc, code}; }

inline std::uint16_t Be16(const Packet& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
inline void PutBe16(std::uint8_t* at, unsigned v) {
  at[0] = static_cast<std::uint8_t>(v >> 8 & 0xFF);
  at[1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace lagunor::sim
