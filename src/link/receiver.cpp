#include "link/receiver.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "link/hex.h"
#include "link/link.h"

namespace lagunor {

namespace {

// Flag bits of a chip description.
constexpr std::uint8_t kTakesEotFlag = 0x01;
constexpr std::uint8_t kLargeFlashFlag = 0x02;
constexpr std::uint8_t kEraseUnitsFlag = 0x04;

// Erase-unit descriptors: bytes 14..69, two bytes each.
constexpr int kFirstDescriptor = 14;
// A unit of 2^6 bytes is one block; 2^30 is the largest size the unit table
// holds.
constexpr int kBlockExponent = 6;
constexpr int kMaxUnitExponent = 30;

// Blocks a unit of 2^k bytes covers: 2^k / 64 rounded half to even, so a
// unit smaller than a block covers none.
std::int64_t UnitBlocks(int k) { return k >= kBlockExponent ? std::int64_t{1} << (k - kBlockExponent) : 0; }

std::uint16_t Word(const std::array<std::uint8_t, 73>& p, int at) {
  return static_cast<std::uint16_t>(p[static_cast<std::size_t>(at)] * 256 +
                                    p[static_cast<std::size_t>(at) + 1]);
}

}  // namespace

Heard Receiver::ReceiveByte(std::uint8_t b) {
  LinkState& l = l_.State;

  // Escape layer.
  bool control = false;
  if (!l.EscapePending) {
    if (b == wire::kEsc) l.EscapePending = true;
  } else {
    l.EscapePending = false;
    if (b != wire::kEsc) control = true;  // 0x1B 0x1B is one data byte 0x1B
  }

  Heard heard;
  if (control) {
    switch (b) {
      case wire::kAck:
        l_.Sender.StopReplyTimer();
        l.AwaitingReply = false;
        heard.Kind = Heard::Kind::Ack;
        break;
      case wire::kNak:
        ++l.Trouble.Naks;
        l.GotNak = true;
        l.AwaitingReply = false;
        heard.Kind = Heard::Kind::Nak;
        break;
      case wire::kBel:  // an error report follows
        l.CollectingPacket = true;
        l.RxIndex = 0;
        break;
      default:
        ++l.Trouble.StrayBytes;
        l.GotNak = true;
        if (l.SessionActive) l.StrayControl = true;
        heard.Kind = Heard::Kind::StrayControl;
        break;
    }
    return heard;
  }

  if (l.EscapePending) return heard;
  if (!l.CollectingPacket) {
    ++l.Trouble.StrayBytes;  // bytes outside a packet are dropped
    return heard;
  }

  if (l.RxIndex < 0 || l.RxIndex >= wire::kPacketSize) l.RxIndex = 0;
  l.RxPacket[static_cast<std::size_t>(l.RxIndex)] = b;
  ++l.RxIndex;
  if (l.RxIndex < wire::kPacketSize) return heard;

  // A whole packet; collecting goes on, so further bytes start the next one.
  l.RxIndex = 0;
  if (!CheckPacketCrc()) {
    ++l.Trouble.BadChecksums;
    l.GotNak = true;
    heard.Kind = Heard::Kind::BadChecksum;
    return heard;
  }
  switch (l.RxPacket[0]) {
    case wire::kErrorReply: return ErrorReport();
    case wire::kChipReply: return ChipDescription();
    case wire::kBlockReply: return BlockData();
    default:
      l.GotNak = true;
      heard.Kind = Heard::Kind::UnknownReply;
      return heard;
  }
}

bool Receiver::CheckPacketCrc() const {
  const auto& p = l_.State.RxPacket;
  const std::span<const std::uint8_t> payload(p.data(), wire::kPayloadSize);
  bool any = false;
  for (std::uint8_t b : payload) any = any || b != 0;
  // An all-zero packet has a zero checksum too: it is line noise, not a reply.
  return any && ShiftInCrc(payload) == Word(p, wire::kPayloadSize);
}

std::string BlockRead::Hex() const {
  std::string out;
  out.reserve(2 * wire::kBlockSize);
  for (std::uint8_t b : Data) out += ByteToHex(b);
  return out;
}

Heard Receiver::ErrorReport() {
  LinkState& l = l_.State;
  const auto& p = l.RxPacket;
  const std::string code(p.begin() + 2, p.begin() + 6);
  Heard heard;
  if (code == "INIT") return heard;
  if (code == "SPI!" || code == "SNAK") {
    const std::size_t chip = p[6];
    // Only chips 0..5 can be accepted as absent, and only one we hold a
    // record for can be marked so; any other index is a plain refusal.
    const QueryTable& table = l.Query;
    if (chip < table.MayBeAbsent.size() && chip < static_cast<std::size_t>(std::max(table.Records, 0)) &&
        table.MayBeAbsent[chip] && l.ProbingChip) {
      heard.Kind = Heard::Kind::ChipAbsent;
      heard.Notice.Absent = true;
      heard.Notice.Chip = static_cast<int>(chip);
      l.Notices.push_back(heard.Notice);
      l.AwaitingReply = false;
      return heard;
    }
  }
  l.GotNak = true;
  heard.Kind = Heard::Kind::ErrorReport;
  return heard;
}

Heard Receiver::ChipDescription() {
  LinkState& l = l_.State;
  QueryTable& table = l.Query;
  const auto& p = l.RxPacket;
  Heard heard;
  if (p[1] != l.TxPacket[1]) return heard;  // not the chip we asked: the exchange fails
  const std::size_t chip = p[1];

  // Everything is checked before anything is written: a description that
  // does not fit the tables leaves them as they were and fails the exchange
  // (GotNak, AwaitingChipInfo still set), so the query is retried and then
  // reported like any other refused exchange. The query hands the reason up.
  const std::string who = "Chip #" + std::to_string(chip + 1);
  const auto Refuse = [&l, &heard](std::string reason) {
    l.GotNak = true;
    l.Refusal = reason;
    heard.Kind = Heard::Kind::Refusal;
    heard.Reason = std::move(reason);
    return heard;
  };

  const int count = p[2];
  if (chip == 0) {
    // The tables cover six chips at most, and the master counts itself.
    if (count < 1 || count > wire::kMaxChips) {
      return Refuse(who + " reported " + std::to_string(count) + " chips; 1 to " +
                    std::to_string(wire::kMaxChips) + " are supported");
    }
  } else if (chip >= static_cast<std::size_t>(std::max(table.Records, 0))) {
    return Refuse(who + " described itself, but the instrument has " + std::to_string(table.ChipCount) + " chips");
  }

  const std::uint8_t flags = p[12];
  const std::int32_t blockCount = (flags & kLargeFlashFlag) ? 65536 : 256;
  const std::int32_t datamapStart = Word(p, 8);
  const std::int32_t datamapBlocks = Word(p, 10);
  if (datamapBlocks > wire::kMaxDatamapBlocks) {
    return Refuse(who + " reported a datamap of " + std::to_string(datamapBlocks) + " blocks; none needs more than " +
                  std::to_string(wire::kMaxDatamapBlocks));
  }
  // The datamap is read block by block from the block table.
  if (datamapStart + datamapBlocks > blockCount) {
    return Refuse(who + " reported a datamap at blocks " + std::to_string(datamapStart) + " to " +
                  std::to_string(datamapStart + datamapBlocks - 1) + ", past its " + std::to_string(blockCount) +
                  " blocks");
  }

  std::vector<std::int64_t> units;
  if (flags & kEraseUnitsFlag) {
    std::int64_t totalBlocks = 0;
    for (int i = kFirstDescriptor; i < wire::kPayloadSize && p[static_cast<std::size_t>(i)] != 0; i += 2) {
      const int k = p[static_cast<std::size_t>(i)] >> 3;
      const int n = Word(p, i) % 2048;
      if (k > kMaxUnitExponent) {
        return Refuse(who + " reported erase units of 2^" + std::to_string(k) + " bytes; at most 2^" +
                      std::to_string(kMaxUnitExponent) + " are supported");
      }
      // Units map onto consecutive blocks; they must not run past the table.
      totalBlocks += n * UnitBlocks(k);
      if (totalBlocks > blockCount) {
        return Refuse(who + " reported erase units beyond its " + std::to_string(blockCount) + " blocks");
      }
      units.insert(units.end(), static_cast<std::size_t>(n), std::int64_t{1} << k);
    }
  }

  heard.Kind = Heard::Kind::Description;
  ChipNotice& notice = heard.Notice;
  ChipInfo& d = notice.Description;
  notice.Chip = static_cast<int>(chip);
  d.Chip = static_cast<int>(chip);
  if (chip == 0) {
    d.ChipCount = count;
    // Later replies of this exchange are checked against the table as this
    // description sizes it.
    table.ChipCount = count;
    table.Records = count + 1;
  }
  d.BlockCount = blockCount;
  d.DatamapStart = datamapStart;
  d.DatamapBlocks = datamapBlocks;
  d.TakesEot = (flags & kTakesEotFlag) != 0;
  d.HasEraseUnits = (flags & kEraseUnitsFlag) != 0;
  d.EraseUnitSizes = std::move(units);
  l.Notices.push_back(notice);
  l.Refusal.clear();
  l.AwaitingChipInfo = false;
  return heard;
}

Heard Receiver::BlockData() {
  LinkState& l = l_.State;
  const auto& p = l.RxPacket;
  Heard heard;
  if (p[1] != l.TxPacket[1] || p[2] != l.TxPacket[2] || p[3] != l.TxPacket[3]) return heard;
  for (int i = 0; i < wire::kBlockSize; ++i) {
    l.RxBlock[static_cast<std::size_t>(i)] = p[static_cast<std::size_t>(6 + i)];
  }
  l.AwaitingBlock = false;
  heard.Kind = Heard::Kind::Block;
  return heard;
}

}  // namespace lagunor
