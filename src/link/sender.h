#pragma once
// Sending packets: escaping, checksum, acknowledgement, retries; the
// wake-up and the end of a session.
#include <cstdint>
#include <string>

namespace lagunor {

class Core;

class Sender {
 public:
  explicit Sender(Core& core) : c_(core) {}

  void SendDataByte(std::uint8_t b);
  void SendControl(std::uint8_t code);
  void SendPacket();
  // Asks chip `chip` for block `block` (an 'R' packet, 16-bit block number)
  // and waits for it; true when it arrived (Receiver::BlockToHex holds it).
  bool RequestBlock(int chip, std::int64_t block);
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
