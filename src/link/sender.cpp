#include "link/sender.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "link/hex.h"
#include "link/link.h"

namespace lagunor {

namespace {

// The escaped bytes of one packet as they go on the line.
struct Frame {
  std::array<std::uint8_t, 2 * wire::kPacketSize> bytes{};
  std::size_t size = 0;
  void Put(std::uint8_t b) {
    bytes[size++] = b;
    if (b == wire::kEsc) bytes[size++] = b;
  }
};

}  // namespace

void Sender::SendDataByte(std::uint8_t b) {
  l_.Serial.SendByte(b);
  if (b == wire::kEsc) l_.Serial.SendByte(b);
  l_.State.TxCrc = ShiftInCrc(static_cast<std::uint16_t>(l_.State.TxCrc), b);
}

void Sender::SendControl(std::uint8_t code) {
  l_.Serial.SendByte(wire::kEsc);
  l_.Serial.SendByte(code);
}

BlockRead Sender::RequestBlock(int chip, std::int64_t block, int transmissions) {
  LinkState& l = l_.State;
  l.TxPacket[0] = wire::kRead;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  l.TxPacket[2] = static_cast<std::uint8_t>((block / 256) & 0xFF);
  l.TxPacket[3] = static_cast<std::uint8_t>(block % 256);
  l.AwaitingBlock = true;
  l.CollectingPacket = true;
  BlockRead read;
  read.Delivery = SendPacket(transmissions);
  if (read.Received()) std::copy(l.RxBlock.begin(), l.RxBlock.end(), read.Data.begin());
  return read;
}

Delivery Sender::SendPacket(int transmissions) {
  LinkState& l = l_.State;
  Delivery outcome = Delivery::Unanswered;
  int n = 0;
  while (outcome != Delivery::Acknowledged && n < transmissions) {
    // The whole escaped packet goes out in one write after one yield: the
    // same bytes in the same order as SendDataByte would send them one by
    // one, with TxCrc run over them the same way (checksum bytes included).
    Frame frame;
    l.TxCrc = 0;
    for (int i = 0; i < wire::kPayloadSize; ++i) {
      const std::uint8_t b = l.TxPacket[static_cast<std::size_t>(i)];
      frame.Put(b);
      l.TxCrc = ShiftInCrc(static_cast<std::uint16_t>(l.TxCrc), b);
    }
    const auto crc = static_cast<std::uint16_t>(l.TxCrc);
    for (std::uint8_t b : {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)}) {
      frame.Put(b);
      l.TxCrc = ShiftInCrc(static_cast<std::uint16_t>(l.TxCrc), b);
    }
    l_.Serial.SendBytes(frame.bytes.data(), frame.size);

    l.ReplyTimedOut = false;
    l.GotNak = false;
    l.AwaitingReply = true;
    StartReplyTimer();
    // The receiver and the reply timer run in here and end the wait.
    while (l.AwaitingReply) l_.Serial.WaitForEvent();

    if (l.ReplyTimedOut || l.GotNak || l.AwaitingBlock || l.AwaitingChipInfo) {
      outcome = l.GotNak ? Delivery::Refused : l.ReplyTimedOut ? Delivery::Unanswered : Delivery::ReplyMissing;
      // Let the instrument drop what it received before the packet goes again.
      l_.Serial.WaitMs(timing::kCancelLeadMs);
      SendControl(wire::kCan);
      l_.Serial.WaitMs(timing::kCancelTrailMs);
      ++n;
      ++l.Trouble.Retries;
      l.RxIndex = 0;
      l_.Observer.Notify(Retrying{n});
    } else {
      outcome = Delivery::Acknowledged;
    }
  }
  l.CollectingPacket = false;
  l.AwaitingBlock = false;
  l.AwaitingChipInfo = false;
  return outcome;
}

WakeReply Sender::WakeDevice() {
  LinkState& l = l_.State;
  l.SessionActive = false;
  int n = 0;
  WakeReply seen = WakeReply::Silent;
  while (n < timing::kWakeAttempts && seen == WakeReply::Silent) {
    for (char ch : l.WakeString) {
      l_.Serial.SendByte(static_cast<std::uint8_t>(ch));
      l_.Serial.WaitMs(timing::kWakeCharGapMs);
    }
    l_.Serial.WaitMs(timing::kWakeSettleMs);
    // Whatever came before the answer (the idle text stream) is thrown away.
    while (l_.Port.InBufferCount() > 0) {
      (void)l_.Port.Input();
      l_.Serial.Yield();
    }
    l.ReplyTimedOut = false;
    l.GotNak = false;
    l.SessionActive = true;
    l.AwaitingReply = true;
    StartReplyTimer();
    while (l.AwaitingReply) l_.Serial.WaitForEvent();
    // An ACK or a NAK both count as an answer; only the time-out does not.
    if (l.ReplyTimedOut) {
      l.SessionActive = false;
      ++n;
    } else {
      seen = l.GotNak ? WakeReply::Refused : WakeReply::Acknowledged;
    }
  }
  l.SessionActive = true;
  return seen;
}

void Sender::StartReplyTimer() {
  // Enabling the timer while it still runs (after a NAK or an error report
  // ended the previous wait) restarts its full 1000 ms.
  StopReplyTimer();
  l_.State.ReplyTimer = l_.Host.StartTimer(timing::kReplyTimeoutMs, [this] { ReplyTimerFired(); });
  l_.State.ReplyTimerRunning = true;
}

void Sender::StopReplyTimer() {
  if (!l_.State.ReplyTimerRunning) return;
  l_.Host.CancelTimer(l_.State.ReplyTimer);
  l_.State.ReplyTimerRunning = false;
}

void Sender::ReplyTimerFired() {
  l_.State.ReplyTimerRunning = false;
  l_.State.ReplyTimedOut = true;
  l_.State.AwaitingReply = false;
}

}  // namespace lagunor
