#pragma once
// Connecting to the instrument, reading its chips and datamaps, and letting
// go of it again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument/chip_table.h"
#include "instrument/instrument_events.h"
#include "link/link.h"

namespace lagunor {

// What the instrument layer works on: the link, the picture it fills, the
// values of the connection, and the observer of its events.
struct InstrumentContext {
  lagunor::Link& Link;
  InstrumentPicture& Pic;
  ConnectionState& State;
  InstrumentObserver& Observer;
};

// The replies of a chip query, in the order they came, into the picture: a
// description fills its chip's record (chip 0's sizes the table and marks
// the slaves present), a report of a missing chip marks it absent.
void TakeChipNotices(InstrumentPicture& pic, const std::vector<ChipNotice>& notices);

// What reading the chips came to.
struct ChipsRead {
  // Every present chip described itself and its datamap was read.
  bool Ok = false;
  // When not: what the user is told, a reason followed by ChipQuery::kAdvice.
  std::string Reason;
  // Something answered, then a chip failed: the reason alone. The caller
  // aborts with it and lets go of the instrument (the session is already
  // inactive).
  std::string Failure;
  // Why the last chip description was refused as impossible, when one was
  // and none was taken after it.
  std::string Refusal;
  // Some chip described itself and was taken (an earlier refusal is void).
  bool Described = false;

  bool Succeeded() const { return Ok; }
};

// Reading the instrument: every chip's description and datamap.
class ChipQuery {
 public:
  explicit ChipQuery(InstrumentContext& context) : c_(context) {}

  ChipsRead QueryChips();
  // Files one chip's datamap image into the picture (DecodeDatamap): its
  // entries and the identity values; a datamap DecodeDatamap refuses is
  // reported ("Bad Datamap") and leaves the chip without entries.
  void TakeDatamap(const std::string& image_hex, int chip);

  // Appended to every failure text of QueryChips.
  static const char* const kAdvice;

 private:
  // True when chip `chip` may be reported absent without asking the user.
  bool MayBeAbsent(int chip) const;
  // Failure of the query after something answered: the session ends here,
  // the caller aborts and lets go.
  void Fail(ChipsRead& read, const std::string& reason);
  // Chip `chip`'s datamap blocks as hex text; nothing when a read fails.
  std::optional<std::string> ReadDatamap(int chip);

  InstrumentContext& c_;
};

// A port the connection could not open, and why.
struct PortOpenFailure {
  int Port = 0;
  std::string Device;  // what the port is (a device path); empty: beyond the port table
  int Error = 0;       // errno value (SerialPort::LastOpenError)
};

// What the last search for the instrument met on the way, for diagnostics.
struct PortSearchRecord {
  // The search gave up with "Can't find instrument on any serial port.": it
  // ran through every port number without an answer.
  bool NoInstrument = false;
  int PortsOpened = 0;
  std::vector<PortOpenFailure> Failed;  // in the order tried
};

// What a connection attempt came to, and what the program around it has to
// do about it, in this order:
// - Connected: the connection status line is cleared.
// - Cancelled (the user did not connect the instrument): the port is reset.
// - NotFound: the port is reset, then the abort with Message.
// - ChipFailed: the abort with ChipAbort, the disconnect, the port reset,
//   then the abort with Message.
// - WrongProduct: the abort with Message, then the disconnect.
// - EmptyDatamap: the error Message ("Empty Datamap Error"), then the
//   disconnect.
// The instrument is held from the Holding event on until it is let go.
struct ConnectionResult {
  enum class Outcome { Connected, Cancelled, NotFound, ChipFailed, WrongProduct, EmptyDatamap };
  enum Outcome Outcome = Outcome::Cancelled;
  std::string ChipAbort;
  std::string Message;
  // Why a chip description was refused as impossible (the user sees only
  // that the chip did not answer); empty when none was, or one was taken
  // after it.
  std::string Refusal;
  // The ports the search tried.
  PortSearchRecord Search;

  bool Connected() const { return Outcome == Outcome::Connected; }
};

// Finding the instrument on a serial port and identifying it.
class Connection {
 public:
  Connection(InstrumentContext& context, ChipQuery& query) : c_(context), query_(query) {}

  ConnectionResult ConnectToInstrument();

  // Ports tried (opened or not) before the connection gives up.
  static constexpr int kMaxAttempts = 99;
  // Product assumed for an instrument with neither product ID nor serial number.
  static constexpr std::int32_t kAssumedProductID = 16;
  // Datamap entry names are padded with blanks to this length.
  static constexpr std::size_t kNameWidth = 20;

 private:
  // Asks whether the instrument is connected; false when the user cancels.
  bool AskConnected();
  // What a search for the instrument came to: the chips as read on the port
  // where it stopped, the refusal that stands, and the ports it tried.
  struct Search {
    ChipsRead Read;
    std::string Refusal;
    PortSearchRecord Record;
  };
  // Tries ports from the current one on.
  Search FindInstrument();
  void NameEntries();
  // OpenPort: nothing when the port opened, else why it did not.
  std::optional<PortOpenFailure> TryPort(int port);
  InstrumentContext& c_;
  ChipQuery& query_;
};

// Ends the session with the instrument the picture describes: an end of
// transmission to each present slave that takes one (highest index first),
// then to the master, and the port reset (Link::EndSession); every chip's
// datamap is read afresh by the next session.
SessionEnd EndSession(Link& link, InstrumentPicture& pic);

// What letting go of the instrument did. When the session was let go, the
// program around it clears the connection status line, hands the main
// window's buttons back and resumes the port search, after showing Failure
// ("Disconnect not successful") if there is one.
struct Release {
  bool SessionLetGo = false;  // false: a disconnect was already under way, nothing was done
  std::string Failure;        // the instrument could not be told to reset

  bool Failed() const { return !Failure.empty(); }
};

// Letting go of the instrument and of the serial port.
class Disconnection {
 public:
  explicit Disconnection(InstrumentContext& context) : c_(context) {}

  // Ends the session (EOT to the chips, port reset).
  Release DisconnectAndReset();
  // Ends the session when there is one (the caller hands the buttons back
  // afterwards either way).
  Release Disconnect();
  // Closes and reopens the port without talking to the instrument (the
  // caller hands the buttons back before and resumes the port search after).
  void ResetPort();

  static constexpr int kResetPortPauseMs = 300;

 private:
  InstrumentContext& c_;
};

}  // namespace lagunor
