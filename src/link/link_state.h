#pragma once
// State shared between the sender, the receiver and their callers.
#include <array>
#include <cstdint>
#include <string>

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

struct LinkState {
  // Sender.
  std::array<std::uint8_t, 71> TxPacket{};  // bytes 0..69 go out; never cleared
  std::uint32_t TxCrc = 0;
  bool PacketAcknowledged = false;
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
  std::array<std::uint8_t, 65> LastBlockData{};  // 0..63 used
  bool StrayControl = false;
  bool ProbingChip = false;
  // Why the last chip description was refused as impossible (empty when the
  // last one was accepted): the user sees only that the chip did not answer,
  // the front end can say why.
  std::string LastRefusal;

  LineTrouble Trouble;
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
