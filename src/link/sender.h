#pragma once
// Sending packets: escaping, checksum, acknowledgement, retries; the
// wake-up and the end of a session.
#include <cstdint>
#include <string>

#include "link/exchange_results.h"
#include "link/link_state.h"

namespace lagunor {

class Link;

class Sender {
 public:
  explicit Sender(Link& link) : l_(link) {}

  void SendDataByte(std::uint8_t b);
  void SendControl(std::uint8_t code);
  // At most `transmissions` attempts (a probe that expects no answer sends
  // one; every exchange of the protocol sends up to four).
  Delivery SendPacket(int transmissions = timing::kMaxTransmissions);
  // Asks chip `chip` for block `block` (an 'R' packet, 16-bit block number)
  // and waits for it.
  BlockRead RequestBlock(int chip, std::int64_t block, int transmissions = timing::kMaxTransmissions);
  // The wake-up string until the instrument answers (three attempts).
  WakeReply WakeDevice();

  // The reply timer (Timer1 of the main window).
  void StartReplyTimer();
  void StopReplyTimer();
  void ReplyTimerFired();

 private:
  Link& l_;
};

}  // namespace lagunor
