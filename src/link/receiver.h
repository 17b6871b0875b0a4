#pragma once
// The receive state machine: unescaping, control codes, packet collection,
// checksum and dispatch of 'C', 'B' and 'E' replies.
#include <cstdint>
#include <string>

namespace lagunor {

class Core;

class Receiver {
 public:
  explicit Receiver(Core& core) : c_(core) {}

  void ReceiveByte(std::uint8_t b);
  bool CheckPacketCrc() const;
  std::string BlockToHex() const;
  // Files the last block received into slot `block` of chip `chip` and marks
  // it for writing; false (nothing changed) when there is no such slot.
  [[nodiscard]] bool StoreReceivedBlock(int chip, std::int32_t block);

 private:
  // Dispatch of a complete packet with a good checksum, by its first byte.
  void ErrorReport();      // 'E'
  void ChipDescription();  // 'C'
  void BlockData();        // 'B'

  Core& c_;
};

}  // namespace lagunor
