#pragma once
// The receive state machine: unescaping, control codes, packet collection,
// checksum and dispatch of 'C', 'B' and 'E' replies.
#include <cstdint>
#include <string>

#include "link/exchange_results.h"

namespace lagunor {

class Link;

class Receiver {
 public:
  explicit Receiver(Link& link) : l_(link) {}

  // Takes one byte from the line; says what it completed.
  Heard ReceiveByte(std::uint8_t b);
  bool CheckPacketCrc() const;

 private:
  // Dispatch of a complete packet with a good checksum, by its first byte.
  Heard ErrorReport();      // 'E'
  Heard ChipDescription();  // 'C'
  Heard BlockData();        // 'B'

  Link& l_;
};

}  // namespace lagunor
