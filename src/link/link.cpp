// The exchanges of the protocol, each one packet and its reply.
#include "link/link.h"

#include <cstddef>
#include <utility>

#include "link/hex.h"

namespace lagunor {

// Reads 64 digit pairs from 1-based positions 1, 3, 5 and on; a missing or garbled pair reads -1,
// which the cast turns into 0xFF, so "0A" alone gives 0x0A followed by 63 bytes of 0xFF.
BlockBytes HexToBlock(const std::string& hex) {
  BlockBytes out{};
  for (int i = 0; i < wire::kBlockSize; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(HexToLong(SafeMid(hex, 2 * i + 1, 2)));
  return out;
}

// The query's state is set before SendPacket because the replies taken while it waits are gathered
// into Notices and Refusal; they are moved out once the exchange ends.
QueryReply Link::Query(int chip, const QueryTable& table, bool probing) {
  LinkState& l = State;
  l.TxPacket[0] = wire::kQuery;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  l.Query = table;
  l.Notices.clear();
  l.Refusal.clear();
  l.ProbingChip = probing;
  l.AwaitingChipInfo = true;
  l.CollectingPacket = true;
  QueryReply reply;
  reply.Delivery = Sender.SendPacket();
  l.ProbingChip = false;
  reply.Notices = std::move(l.Notices);
  reply.Refusal = std::move(l.Refusal);
  reply.StrayControl = l.StrayControl;
  // The moved-from containers are emptied so the link's state holds no leftovers between queries.
  l.Notices.clear();
  l.Refusal.clear();
  return reply;
}

BlockRead Link::ReadBlock(int chip, std::int64_t block, int transmissions) {
  BlockRead read = Sender.RequestBlock(chip, block, transmissions);
  if (read.Received()) ++State.Traffic.Read;
  return read;
}

Delivery Link::WriteBlock(int chip, std::int64_t block, const BlockBytes& data) {
  LinkState& l = State;
  l.TxPacket[0] = wire::kWrite;
  l.TxPacket[1] = static_cast<std::uint8_t>(chip);
  // The block number goes high byte first: block 300 is sent as 1, then 44.
  l.TxPacket[2] = static_cast<std::uint8_t>(block / 256);
  l.TxPacket[3] = static_cast<std::uint8_t>(block % 256);
  for (std::size_t i = 0; i < data.size(); ++i) l.TxPacket[6 + i] = data[i];
  const Delivery delivery = Sender.SendPacket();
  if (delivery == Delivery::Acknowledged) ++l.Traffic.Written;
  return delivery;
}

Delivery Link::EndOfTransmission(int chip) {
  State.TxPacket[0] = wire::kEot;
  State.TxPacket[1] = static_cast<std::uint8_t>(chip);
  return Sender.SendPacket();
}

WakeReply Link::Wake() { return Sender.WakeDevice(); }

Link::Rejoined Link::Rejoin() {
  // A single-transmission read of chip 0, block 0 tests whether the old session still answers. If
  // not, the partial-packet and escape state is dropped before waking the device.
  if (Sender.RequestBlock(0, 0, 1).Received()) return Rejoined::SameSession;
  State.EscapePending = false;
  State.RxIndex = 0;
  (void)Sender.WakeDevice();  // the session is active afterwards either way
  return Rejoined::WokenAgain;
}

SessionEnd Link::EndSession(const std::vector<int>& slaves) {
  // Slaves first; whether they accept is not reported.
  for (int chip : slaves) (void)EndOfTransmission(chip);
  SessionEnd end;
  end.MasterAcknowledged = EndOfTransmission(0) == Delivery::Acknowledged;

  // Reset the port. A control error here fails the reset and skips the rest
  // of it.
  end.PortReset = true;
  // When closing fails, the reopen is skipped and the reset counts as failed.
  if (Port.PortOpen() && !Port.SetPortOpen(false)) {
    end.PortReset = false;
  } else {
    Serial.WaitMs(timing::kEndSessionCloseMs);
    if (!Port.PortOpen() && !Port.SetPortOpen(true)) end.PortReset = false;
  }

  // The settle wait and the session flags are applied even when the reset failed.
  Serial.WaitMs(timing::kEndSessionSettleMs);
  State.SessionActive = false;
  State.Connected = false;
  return end;
}

}  // namespace lagunor
