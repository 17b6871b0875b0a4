#pragma once
// The serial link to the instrument: the port and the host it runs on, the
// link's state, and the exchanges of the protocol. Every exchange sends its
// packet up to four times (escaping, checksum, acknowledgement, reply time
// limit and cancel inside) and returns what came of it; retries are told to
// the observer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/exchange_results.h"
#include "link/host.h"
#include "link/link_state.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "link/serial_access.h"
#include "link/serial_port.h"

namespace lagunor {

// The 64 bytes of a block held as 128 hex digits (a pair that is not
// hexadecimal, or is missing, reads 0xFF).
BlockBytes HexToBlock(const std::string& hex);

class Link {
 public:
  Link(lagunor::Host& host_, SerialPort& port_, LinkObserver& observer_) : Host(host_), Port(port_), Observer(observer_) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Exchanges.
  //
  // Asks chip `chip` to describe itself ('Q'). `table` is the chip table the
  // replies are checked against; `probing` lets a chip of table.MayBeAbsent
  // report itself missing.
  QueryReply Query(int chip, const QueryTable& table, bool probing);
  // Reads block `block` of chip `chip` ('R', 16-bit block number).
  BlockRead ReadBlock(int chip, std::int64_t block, int transmissions = timing::kMaxTransmissions);
  // Writes `data` to block `block` of chip `chip` ('W').
  Delivery WriteBlock(int chip, std::int64_t block, const BlockBytes& data);
  // An end-of-transmission packet to chip `chip`.
  Delivery EndOfTransmission(int chip);
  // The wake-up string until the instrument answers (Silent after the last
  // attempt went unanswered). The session is active afterwards either way.
  WakeReply Wake();
  // After a chip may have restarted (the master's loader rewrite): one
  // single-attempt block request tells whether it still answers in this
  // session; if not, what it sent half is dropped and it is woken up again,
  // as the connection wakes it: an answer to the wake-up may come so soon
  // that it is flushed with what came before it, so the wake-up's own
  // attempts decide nothing. The next packet's retries decide whether the
  // master is back.
  enum class Rejoined { SameSession, WokenAgain };
  Rejoined Rejoin();
  // Ends the session: an end of transmission to each chip of `slaves`
  // (their acknowledgement is not required), then to the master; the port
  // is closed and reopened.
  SessionEnd EndSession(const std::vector<int>& slaves);

  // The session flags: bytes go to the receiver while either is set, else
  // to port discovery.
  bool SessionActive() const { return State.SessionActive; }
  void SetSessionActive(bool on) { State.SessionActive = on; }
  bool Connected() const { return State.Connected; }
  void SetConnected(bool on) { State.Connected = on; }
  // Before a search for the instrument: no session, nothing half received,
  // no unintelligible data seen yet.
  void PrepareForSearch() {
    State.SessionActive = false;
    State.StrayControl = false;
    State.EscapePending = false;
  }
  // Every value of the link as at startup.
  void Reset() { State = LinkState{}; }

  // Waits `ms` milliseconds with events running.
  void Pause(std::int32_t ms) { Serial.WaitMs(ms); }
  // Signs of a noisy line since the link was made.
  const LineTrouble& Trouble() const { return State.Trouble; }
  // Blocks written and read since the link was made.
  const BlockTraffic& Traffic() const { return State.Traffic; }
  // Forgets the signs counted after `before` (an expected restart).
  void ForgetTroubleSince(const LineTrouble& before) { State.Trouble = before; }

  lagunor::Host& Host;
  SerialPort& Port;
  LinkObserver& Observer;
  // The link's own state. The layers above go through the exchanges and the
  // accessors; the link's tests set it up for the sender and the receiver.
  LinkState State;

  // The routines below the exchanges.
  SerialAccess Serial{*this};
  lagunor::Sender Sender{*this};
  lagunor::Receiver Receiver{*this};
};

}  // namespace lagunor
