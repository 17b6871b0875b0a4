#pragma once
// What the link's exchanges return, and the one event it reports while an
// exchange runs.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/link_state.h"

namespace lagunor {

// One block's 64 bytes.
using BlockBytes = std::array<std::uint8_t, wire::kBlockSize>;

// How a packet fared after its last attempt.
enum class Delivery {
  Acknowledged,  // taken (with the reply the exchange waits for, if any)
  Refused,       // the last attempt was refused: a NAK, an error report, a damaged or impossible reply
  Unanswered,    // the last attempt met silence until the reply time limit
  ReplyMissing,  // the last attempt ended without the reply the exchange waits for
};

// A block request's outcome: the block, or why it did not come.
struct BlockRead {
  lagunor::Delivery Delivery = lagunor::Delivery::Unanswered;
  BlockBytes Data{};  // meaningful only when the block came

  bool Received() const { return Delivery == lagunor::Delivery::Acknowledged; }
  // The block as 128 hex digits.
  std::string Hex() const;
};

// What the wake-up met on its last attempt: an ACK or a NAK both answer it.
enum class WakeReply { Acknowledged, Refused, Silent };
inline bool Answered(WakeReply r) { return r != WakeReply::Silent; }

// The outcome of a chip query.
struct QueryReply {
  lagunor::Delivery Delivery = lagunor::Delivery::Unanswered;
  // What came back, in order (descriptions and reports of missing chips).
  std::vector<ChipNotice> Notices;
  // Why the last chip description of this query was refused as impossible;
  // empty when none was, or a later one was taken. The user sees only that
  // the chip did not answer; the front end can say why.
  std::string Refusal;
  // Unknown control codes have come since the search began (something
  // answered, but not in this protocol).
  bool StrayControl = false;

  bool Acknowledged() const { return Delivery == lagunor::Delivery::Acknowledged; }
};

// The end of a session: whether the master took its end of transmission and
// whether the port could be closed and reopened.
struct SessionEnd {
  bool MasterAcknowledged = false;
  bool PortReset = false;

  bool Ended() const { return MasterAcknowledged && PortReset; }
};

// What the receiver made of one byte, as the exchange waiting on it sees it.
struct Heard {
  enum class Kind : std::uint8_t {
    Nothing,       // part of a packet or an escape, dropped, or a reply for something else
    Ack,           // the packet was taken: the wait ends
    Nak,           // the packet was refused: the wait ends
    StrayControl,  // an unknown control code
    BadChecksum,   // a damaged packet (or line noise)
    UnknownReply,  // a packet of no known kind
    ErrorReport,   // an error report the exchange cannot take
    ChipAbsent,    // the probed chip reports itself missing: the wait ends
    Description,   // the chip's description, taken
    Refusal,       // the chip's description, refused as impossible
    Block,         // the block asked for
  };
  enum Kind Kind = Kind::Nothing;
  ChipNotice Notice;   // ChipAbsent, Description
  std::string Reason;  // Refusal

  // The attempt this byte belongs to has failed: the packet goes again.
  bool FailsAttempt() const {
    return Kind == Kind::Nak || Kind == Kind::StrayControl || Kind == Kind::BadChecksum ||
           Kind == Kind::UnknownReply || Kind == Kind::ErrorReport || Kind == Kind::Refusal;
  }
};

// The link's event while an exchange runs: attempt `Attempt` failed; the
// packet goes again (or the exchange gives up after its last attempt).
struct Retrying {
  int Attempt = 0;
};

// What the link tells the layers above while an exchange runs.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  virtual void Notify(const Retrying& event) { (void)event; }
};

}  // namespace lagunor
