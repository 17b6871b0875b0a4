#pragma once
// Sending packets: escaping, checksum, acknowledgement, retries; the
// wake-up and the end of a session.
#include <cstdint>
#include <string>

#include "link/link_state.h"

namespace lagunor {

class Core;

class Sender {
 public:
  explicit Sender(Core& core) : c_(core) {}

  void SendDataByte(std::uint8_t b);
  void SendControl(std::uint8_t code);
  // At most `transmissions` attempts (a probe that expects no answer sends
  // one; every exchange of the protocol sends up to four).
  void SendPacket(int transmissions = timing::kMaxTransmissions);
  // Asks chip `chip` for block `block` (an 'R' packet, 16-bit block number)
  // and waits for it; true when it arrived (Receiver::BlockToHex holds it).
  // RequestBlock, then the block as 128 hex digits in `hex`.
  bool ReadBlockHex(int chip, std::int64_t block, std::string& hex);
  bool RequestBlock(int chip, std::int64_t block, int transmissions = timing::kMaxTransmissions);
  bool WakeDevice();
  bool EndSession(std::string& failList);

  // The reply timer (Timer1 of the main window).
  void StartReplyTimer();
  void StopReplyTimer();
  void ReplyTimerFired();

 private:
  Core& c_;
};

}  // namespace lagunor
