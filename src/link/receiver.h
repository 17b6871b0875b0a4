#pragma once
// The receive state machine: unescaping, control codes, packet collection,
// checksum and dispatch of 'C', 'B' and 'E' replies.
#include <cstdint>
#include <string>

namespace lagunor {

class Link;

class Receiver {
 public:
  explicit Receiver(Link& link) : l_(link) {}

  void ReceiveByte(std::uint8_t b);
  bool CheckPacketCrc() const;
  std::string BlockToHex() const;

 private:
  // Dispatch of a complete packet with a good checksum, by its first byte.
  void ErrorReport();      // 'E'
  void ChipDescription();  // 'C'
  void BlockData();        // 'B'

  Link& l_;
};

}  // namespace lagunor
