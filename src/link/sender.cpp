#include "link/sender.h"

#include <array>
#include <cstddef>

#include "link/hex.h"
#include "shell/core.h"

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
  c_.serial.SendByte(b);
  if (b == wire::kEsc) c_.serial.SendByte(b);
  c_.link.TxCrc = ShiftInCrc(static_cast<std::uint16_t>(c_.link.TxCrc), b);
}

void Sender::SendControl(std::uint8_t code) {
  c_.serial.SendByte(wire::kEsc);
  c_.serial.SendByte(code);
}

bool Sender::RequestBlock(int chip, std::int64_t block, int transmissions) {
  LinkState& l = c_.link;
  l.TxPacket[0] = wire::kRead;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  l.TxPacket[2] = static_cast<std::uint8_t>((block / 256) & 0xFF);
  l.TxPacket[3] = static_cast<std::uint8_t>(block % 256);
  l.AwaitingBlock = true;
  l.CollectingPacket = true;
  SendPacket(transmissions);
  return l.PacketAcknowledged;
}

bool Sender::ReadBlockHex(int chip, std::int64_t block, std::string& hex) {
  if (!RequestBlock(chip, block)) return false;
  hex = c_.receiver.BlockToHex();
  return true;
}

void Sender::SendPacket(int transmissions) {
  LinkState& l = c_.link;
  l.PacketAcknowledged = false;
  int n = 0;
  while (!l.PacketAcknowledged && n < transmissions) {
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
    c_.serial.SendBytes(frame.bytes.data(), frame.size);

    l.ReplyTimedOut = false;
    l.GotNak = false;
    l.AwaitingReply = true;
    StartReplyTimer();
    // The receiver and the reply timer run in here and end the wait.
    while (l.AwaitingReply) c_.serial.WaitForEvent();

    if (l.ReplyTimedOut || l.GotNak || l.AwaitingBlock || l.AwaitingChipInfo) {
      // Let the instrument drop what it received before the packet goes again.
      c_.serial.WaitMs(timing::kCancelLeadMs);
      SendControl(wire::kCan);
      c_.serial.WaitMs(timing::kCancelTrailMs);
      ++n;
      ++l.Trouble.Retries;
      l.RxIndex = 0;
      c_.progress.ShowStatus("Error! Retrying . . . (" + std::to_string(n) + ")");
    } else {
      l.PacketAcknowledged = true;
    }
  }
  l.CollectingPacket = false;
  l.AwaitingBlock = false;
  l.AwaitingChipInfo = false;
}

bool Sender::WakeDevice() {
  LinkState& l = c_.link;
  c_.app.SessionActive = false;
  int n = 0;
  bool ok = false;
  while (n < timing::kWakeAttempts && !ok) {
    for (char ch : l.WakeString) {
      c_.serial.SendByte(static_cast<std::uint8_t>(ch));
      c_.serial.WaitMs(timing::kWakeCharGapMs);
    }
    c_.serial.WaitMs(timing::kWakeSettleMs);
    // Whatever came before the answer (the idle text stream) is thrown away.
    while (c_.port.InBufferCount() > 0) {
      (void)c_.port.Input();
      c_.serial.Yield();
    }
    l.ReplyTimedOut = false;
    c_.app.SessionActive = true;
    l.AwaitingReply = true;
    StartReplyTimer();
    while (l.AwaitingReply) c_.serial.WaitForEvent();
    // An ACK or a NAK both count as an answer; only the time-out does not.
    if (l.ReplyTimedOut) {
      c_.app.SessionActive = false;
      ++n;
    } else {
      ok = true;
    }
  }
  c_.app.SessionActive = true;
  return ok;
}

bool Sender::EndSession(std::string& failList) {
  LinkState& l = c_.link;
  InstrumentPicture& pic = c_.pic;
  const auto records = static_cast<std::int32_t>(pic.Chips.size());
  l.TxPacket[0] = wire::kEot;
  // Slaves first, highest index first; whether they accept is not reported.
  for (std::int32_t i = pic.ChipCount - 1; i >= 1; --i) {
    if (i >= records) continue;
    const ChipRecord& chip = pic.Chip(i);
    if (chip.Present && chip.TakesEot) {
      l.TxPacket[1] = static_cast<std::uint8_t>(i);
      SendPacket();
    }
  }
  l.TxPacket[1] = 0;
  SendPacket();

  bool result = true;
  if (!l.PacketAcknowledged) {
    result = false;
    if (!failList.empty()) failList += ", ";
    failList += "1";
  }
  // The next session reads every datamap afresh.
  for (std::int32_t i = 0; i < pic.ChipCount && i < records; ++i) {
    pic.Chip(i).EntryCount = 0;
  }

  // Reset the port. A control error here fails the result and skips the rest
  // of the reset.
  SerialPort& p = c_.port;
  if (p.PortOpen() && !p.SetPortOpen(false)) {
    result = false;
  } else {
    c_.serial.WaitMs(timing::kEndSessionCloseMs);
    if (!p.PortOpen() && !p.SetPortOpen(true)) result = false;
  }

  c_.serial.WaitMs(timing::kEndSessionSettleMs);
  c_.app.SessionActive = false;
  c_.app.Connected = false;
  return result;
}

void Sender::StartReplyTimer() {
  // Enabling the timer while it still runs (after a NAK or an error report
  // ended the previous wait) restarts its full 1000 ms.
  StopReplyTimer();
  c_.link.ReplyTimer = c_.host.StartTimer(timing::kReplyTimeoutMs, [this] { ReplyTimerFired(); });
  c_.link.ReplyTimerRunning = true;
}

void Sender::StopReplyTimer() {
  if (!c_.link.ReplyTimerRunning) return;
  c_.host.CancelTimer(c_.link.ReplyTimer);
  c_.link.ReplyTimerRunning = false;
}

void Sender::ReplyTimerFired() {
  c_.link.ReplyTimerRunning = false;
  c_.link.ReplyTimedOut = true;
  c_.link.AwaitingReply = false;
}

}  // namespace lagunor
