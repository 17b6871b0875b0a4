// Finding the instrument on a serial port, reading it and identifying it.
#include "instrument/connection.h"

#include <optional>
#include <string>
#include <utility>

namespace lagunor {

namespace {

// The next port number after `port`, wrapping from 99 to 1.
constexpr int NextPort(int port) { return port % 99 + 1; }

// The failure text used when every attempt found no port that would open.
const char* const kNoPortText =
    "Can't find instrument on any serial port.\r\n"
    "Please close any programs which may be using a comm or serial port.";
}  // namespace

// A Yes to the first question returns at once. Otherwise the second prompt asks the user to
// connect the instrument, and only OK counts as connected.
bool Connection::AskConnected() {
  const std::string& product = c_.State.ProductName;
  const MsgAnswer first =
      c_.Observer.Message("Is your " + product + " powered on and connected to a serial port on this computer?",
                        product + " Connected?", MsgButtons::YesNo, MsgIcon::None);
  if (first == MsgAnswer::Yes) return true;
  const MsgAnswer second =
      c_.Observer.Message("Please power on your " + product +
                            ", connect it to any serial port on this computer, and click \"OK\"\r\n"
                            "(Or click \"Cancel\" to abort this operation)",
                        "Please connect " + product, MsgButtons::OkCancel, MsgIcon::None);
  return second == MsgAnswer::Ok;
}

std::optional<PortOpenFailure> Connection::TryPort(int port) {
  if (c_.Link.Serial.OpenPort(port)) return std::nullopt;
  // On failure, the port describes the number and gives the errno of the failed open.
  return PortOpenFailure{port, c_.Link.Port.Describe(port), c_.Link.Port.LastOpenError()};
}

Connection::Search Connection::FindInstrument() {
  ConnectionState& app = c_.State;
  Search search;
  ChipsRead& read = search.Read;  // not read until a port answers
  bool no_port = false;           // every attempt went by without reading anything
  bool done = false;
  int attempts = 0;  // ports that did not open and ports where nothing answered
  c_.Link.PrepareForSearch();

  const auto open = [&](int port) {
    const std::optional<PortOpenFailure> failure = TryPort(port);
    if (!failure) {
      ++search.Record.PortsOpened;
      return true;
    }
    search.Record.Failed.push_back(*failure);
    return false;
  };

  while (!done) {
    // Ports that will not open are skipped, and each one counts as an attempt. From port 99,
    // NextPort gives 99 % 99 + 1 = 1.
    while (attempts < kMaxAttempts && !open(app.CurrentPort)) {
      app.CurrentPort = NextPort(app.CurrentPort);
      ++attempts;
    }
    if (attempts >= kMaxAttempts) {
      // Any read left from an earlier silent port is discarded in favour of the no-port reason.
      read = ChipsRead{};
      read.Reason = kNoPortText;
      no_port = true;
    } else {
      // This is set before QueryChips, which reads it to choose between trying the next port and
      // failing the chip.
      app.InstrumentDetected = Answered(c_.Link.Wake());
      const std::string port = std::to_string(app.CurrentPort);
      c_.Observer.Notify(ConnectionStatus{"Attempting Connection on Comm " + port});
      c_.Observer.Notify(PortLabel{"Comm: " + port});
      read = query_.QueryChips();
      no_port = false;
      // A refusal stands until a later description is taken.
      if (!read.Refusal.empty()) {
        search.Refusal = read.Refusal;
      } else if (read.Described) {
        search.Refusal.clear();
      }
      // Something answered here: report its failure rather than look further.
      if (read.Succeeded() || app.InstrumentDetected) {
        // Stopping here leaves CurrentPort on the port that answered.
        done = true;
      } else {
        app.CurrentPort = NextPort(app.CurrentPort);
        ++attempts;
      }
    }
    // This is checked after either branch, so a silent port that uses up the last attempt also
    // ends the search. In that case no_port stays false and read keeps that port's own reason.
    if (attempts >= kMaxAttempts) {
      done = true;
      app.DataStreamFound = false;
    }
  }
  search.Record.NoInstrument = no_port;
  return search;
}

// Pads each entry name with blanks to kNameWidth: "EEPROM" gains 14, and longer names are kept
// whole. Only chips below PresentChips, and entries below both EntryCount and the entry vector's
// size, are touched.
void Connection::NameEntries() {
  InstrumentPicture& pic = c_.Pic;
  for (int i = 0; i < pic.PresentChips(); ++i) {
    ChipRecord& chip = pic.Chip(i);
    for (std::int32_t k = 0; k < chip.EntryCount && k < static_cast<std::int32_t>(chip.Entries.size()); ++k) {
      DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
      e.Name = SectionName(e.SectionID);
      if (e.Name.size() < kNameWidth) e.Name.resize(kNameWidth, ' ');
    }
  }
}

ConnectionResult Connection::ConnectToInstrument() {
  using Outcome = enum ConnectionResult::Outcome;
  ConnectionState& app = c_.State;
  InstrumentPicture& pic = c_.Pic;

  ConnectionResult connection;
  // The table starts as one chip, the master, plus one spare record. Chip 0's description during
  // the query then resizes it.
  pic.ChipCount = 1;
  pic.Chips.assign(static_cast<std::size_t>(pic.ChipCount) + 1, ChipRecord{});
  pic.Chips[0].Present = true;

  // A cancel ends here, before any port is opened.
  if (!AskConnected()) {
    connection.Outcome = Outcome::Cancelled;
    return connection;
  }

  c_.Observer.Notify(ConnectionStatus{"Connecting . . ."});
  c_.Observer.Notify(Holding{});

  Search search = FindInstrument();
  connection.Refusal = std::move(search.Refusal);
  connection.Search = std::move(search.Record);
  // Only Refusal and Record were moved out, so search.Read is still whole.
  const ChipsRead& read = search.Read;
  if (!read.Succeeded()) {
    // A Failure text means something answered and then a chip failed; without it, nothing
    // answered.
    connection.Outcome = read.Failure.empty() ? Outcome::NotFound : Outcome::ChipFailed;
    connection.ChipAbort = read.Failure;
    connection.Message = "Error connecting to instrument:\r\n" + read.Reason;
    return connection;
  }

  // An instrument that reports neither a product ID nor a serial number is taken as
  // kAssumedProductID (16).
  if (pic.FoundProductID == 0 && pic.SerialNumber == 0) pic.FoundProductID = kAssumedProductID;

  NameEntries();

  if (app.ProductID != pic.FoundProductID) {
    connection.Outcome = Outcome::WrongProduct;
    connection.Message = "Error: Expected product " + app.ProductName +
                         " but found product with ID: " + std::to_string(pic.FoundProductID);
    return connection;
  }

  for (int i = 0; i < pic.PresentChips(); ++i) {
    const ChipRecord& chip = pic.Chip(i);
    // Any present chip with no datamap entries fails the whole connection, and the session is made
    // inactive here.
    if (chip.Present && chip.EntryCount == 0) {
      connection.Outcome = Outcome::EmptyDatamap;
      connection.Message = "Error while connecting to the " + app.ProductName + " (Empty datamap). Please try again.";
      c_.Link.SetSessionActive(false);
      return connection;
    }
  }

  connection.Outcome = Outcome::Connected;
  return connection;
}

}  // namespace lagunor
