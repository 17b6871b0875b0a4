#pragma once
// The link's own state, shared by the sender and the receiver; the layers
// above learn outcomes from what the exchanges return.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/host.h"

namespace lagunor {

// Signs of a noisy line, counted since the core started: attempts that
// failed and were sent again, NAKs, reply packets with a bad checksum, and
// stray bytes (unknown control codes, bytes outside any packet).
struct LineTrouble {
  std::int64_t Retries = 0;
  std::int64_t Naks = 0;
  std::int64_t BadChecksums = 0;
  std::int64_t StrayBytes = 0;
  bool operator==(const LineTrouble&) const = default;
};

// Blocks that crossed the line since the core started: writes the
// instrument acknowledged and blocks it sent back.
struct BlockTraffic {
  std::int64_t Written = 0;
  std::int64_t Read = 0;
  bool operator==(const BlockTraffic&) const = default;
};

// A chip's description of itself (a 'C' reply), checked against the
// tables it will fill but not yet applied to them.
struct ChipInfo {
  int Chip = 0;                 // index, from 0
  int ChipCount = 0;            // chip 0 only: the chips of the instrument
  std::int32_t BlockCount = 0;  // 256, or 65536 for a large flash
  std::int32_t DatamapStart = 0;
  std::int32_t DatamapBlocks = 0;
  bool TakesEot = false;
  bool HasEraseUnits = false;
  std::vector<std::int64_t> EraseUnitSizes;  // bytes, a power of two each
};

// What came back while a chip was queried, in the order it came: a
// description, or an error report that a chip which may be missing is.
struct ChipNotice {
  bool Absent = false;  // else a description
  int Chip = 0;         // the chip the notice is about
  ChipInfo Description;
};

// What the replies to a chip query are checked against: the chip table the
// query fills. A description from chip 0 sizes the table anew within the
// same exchange.
struct QueryTable {
  int Records = 0;    // chip records the table holds
  int ChipCount = 0;  // chips the instrument reported
  // Chips that may report themselves missing ('E' SPI!/SNAK) while probed.
  std::array<bool, 6> MayBeAbsent{};
};

struct LinkState {
  // Session flags: bytes go to the receiver while either is set, else to
  // port discovery.
  bool SessionActive = false;
  bool Connected = false;

  // Sender.
  std::array<std::uint8_t, 71> TxPacket{};  // bytes 0..69 go out; never cleared
  std::uint32_t TxCrc = 0;
  bool AwaitingReply = false;
  bool ReplyTimedOut = false;
  bool GotNak = false;
  bool AwaitingChipInfo = false;
  bool AwaitingBlock = false;
  bool CollectingPacket = false;
  std::string WakeString = "**";

  // The reply timer (Timer1 of the main window): one-shot, 1000 ms.
  bool ReplyTimerRunning = false;
  TimerId ReplyTimer = 0;

  // Receiver.
  bool EscapePending = false;
  std::array<std::uint8_t, 73> RxPacket{};  // 0..71 used
  int RxIndex = 0;
  std::array<std::uint8_t, 64> RxBlock{};  // the block a request waits for, once it came
  bool StrayControl = false;
  bool ProbingChip = false;
  QueryTable Query;
  std::vector<ChipNotice> Notices;  // of the current query
  std::string Refusal;              // of the current query (QueryReply::Refusal)

  LineTrouble Trouble;
  BlockTraffic Traffic;
};

// Control codes and command bytes on the wire.
namespace wire {
inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kBel = 0x07;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kQuery = 'Q';
inline constexpr std::uint8_t kRead = 'R';
inline constexpr std::uint8_t kWrite = 'W';
inline constexpr std::uint8_t kChipReply = 'C';
inline constexpr std::uint8_t kBlockReply = 'B';
inline constexpr std::uint8_t kErrorReply = 'E';
inline constexpr int kPacketSize = 72;
inline constexpr int kPayloadSize = 70;
inline constexpr int kBlockSize = 64;
inline constexpr int kMaxChips = 6;
// No datamap needs more blocks: the count and 65535 rows of 10 bytes,
// ceil((2 + 65535 * 10) / 64).
inline constexpr int kMaxDatamapBlocks = (2 + 65535 * 10 + kBlockSize - 1) / kBlockSize;
static_assert(kMaxDatamapBlocks == 10240);
}  // namespace wire

// Protocol timing, in milliseconds.
namespace timing {
inline constexpr int kReplyTimeoutMs = 1000;
inline constexpr int kMaxTransmissions = 4;
inline constexpr int kCancelLeadMs = 50;
inline constexpr int kCancelTrailMs = 500;
inline constexpr int kWakeCharGapMs = 10;
inline constexpr int kWakeSettleMs = 16;
inline constexpr int kWakeAttempts = 3;
inline constexpr int kEndSessionCloseMs = 500;
inline constexpr int kEndSessionSettleMs = 2000;
}  // namespace timing

}  // namespace lagunor
