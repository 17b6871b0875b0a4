/*
 * Checksums simulator packets, seals and validates them with that checksum over bytes 0-69, and
 * doubles escape bytes for the line, so Seal writes exactly what IsValid checks.
 */
#include "sim/wire.h"

namespace lagunor::sim {

std::uint16_t Crc16(const std::uint8_t* data, std::size_t n, std::uint16_t crc) {
  std::uint32_t reg = crc;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      // Shifts the next data bit in at the low end; a carry into bit 16 is dropped and the
      // polynomial folded in.
      reg = (reg << 1) | ((data[i] >> bit) & 1u);
      if (reg & 0x10000u) reg = (reg & 0xFFFFu) ^ 0x1021u;
    }
  }
  return static_cast<std::uint16_t>(reg);
}

void Seal(Packet& p) { PutBe16(&p[kPayloadSize], Crc16(p.data(), kPayloadSize)); }

bool IsValid(const Packet& p) {
  bool any = false;
  // Needed because an all-zero payload leaves the register at 0 from the default start value, so
  // zero checksum bytes would match it.
  for (std::size_t i = 0; i < kPayloadSize; ++i) any = any || p[i] != 0;
  return any && Crc16(p.data(), kPayloadSize) == Be16(p, kPayloadSize);
}

std::vector<std::uint8_t> Escape(const Packet& p) {
  std::vector<std::uint8_t> out;
  out.reserve(kPacketSize + 8);
  for (std::uint8_t b : p) {
    out.push_back(b);
    if (b == kEsc) out.push_back(b);
  }
  return out;
}

}  // namespace lagunor::sim
