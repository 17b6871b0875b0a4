// The exchanges of the protocol, each one packet and its reply.
#include "link/link.h"

#include <cstddef>
#include <utility>

#include "link/hex.h"

namespace lagunor {

BlockBytes HexToBlock(const std::string& hex) {
  BlockBytes out{};
  for (int i = 0; i < wire::kBlockSize; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(HexToLong(SafeMid(hex, 2 * i + 1, 2)));
  return out;
}

QueryReply Link::Query(int chip, const QueryTable& table, bool probing) {
  LinkState& l = state;
  l.TxPacket[0] = wire::kQuery;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  l.Query = table;
  l.Notices.clear();
  l.ProbingChip = probing;
  l.AwaitingChipInfo = true;
  l.CollectingPacket = true;
  sender.SendPacket();
  l.ProbingChip = false;
  QueryReply reply;
  reply.Acknowledged = l.PacketAcknowledged;
  reply.Notices = std::move(l.Notices);
  l.Notices.clear();
  return reply;
}

std::optional<BlockBytes> Link::ReadBlock(int chip, std::int64_t block, int transmissions) {
  if (!sender.RequestBlock(chip, block, transmissions)) return std::nullopt;
  ++state.Traffic.Read;
  BlockBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = state.LastBlockData[i];
  return out;
}

bool Link::ReadBlockHex(int chip, std::int64_t block, std::string& hex) {
  if (!sender.RequestBlock(chip, block)) return false;
  ++state.Traffic.Read;
  hex = receiver.BlockToHex();
  return true;
}

bool Link::WriteBlock(int chip, std::int64_t block, const BlockBytes& data) {
  LinkState& l = state;
  l.TxPacket[0] = wire::kWrite;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  l.TxPacket[2] = static_cast<std::uint8_t>(block / 256);
  l.TxPacket[3] = static_cast<std::uint8_t>(block % 256);
  for (std::size_t i = 0; i < data.size(); ++i) l.TxPacket[6 + i] = data[i];
  sender.SendPacket();
  if (l.PacketAcknowledged) ++l.Traffic.Written;
  return l.PacketAcknowledged;
}

bool Link::EndOfTransmission(int chip) {
  state.TxPacket[0] = wire::kEot;
  state.TxPacket[1] = static_cast<std::uint8_t>(chip);
  sender.SendPacket();
  return state.PacketAcknowledged;
}

bool Link::Wake() { return sender.WakeDevice(); }

Link::Rejoined Link::Rejoin() {
  if (sender.RequestBlock(0, 0, 1)) return Rejoined::SameSession;
  state.EscapePending = false;
  state.RxIndex = 0;
  (void)sender.WakeDevice();  // the session is active afterwards either way
  return Rejoined::WokenAgain;
}

bool Link::EndSession(const std::vector<int>& slaves, std::string& failList) {
  // Slaves first; whether they accept is not reported.
  for (int chip : slaves) EndOfTransmission(chip);
  bool result = true;
  if (!EndOfTransmission(0)) {
    result = false;
    if (!failList.empty()) failList += ", ";
    failList += "1";
  }

  // Reset the port. A control error here fails the result and skips the rest
  // of the reset.
  if (port.PortOpen() && !port.SetPortOpen(false)) {
    result = false;
  } else {
    serial.WaitMs(timing::kEndSessionCloseMs);
    if (!port.PortOpen() && !port.SetPortOpen(true)) result = false;
  }

  serial.WaitMs(timing::kEndSessionSettleMs);
  state.SessionActive = false;
  state.Connected = false;
  return result;
}

}  // namespace lagunor
