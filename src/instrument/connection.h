#pragma once
// Connecting to the instrument, reading its chips and datamaps, and letting
// go of it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "instrument/chip_table.h"
#include "instrument/reporter.h"
#include "link/link.h"

namespace lagunor {

// What the instrument layer works on: the link, the picture it fills, the
// values of the connection, and the reporter.
struct InstrumentContext {
  Link& link;
  InstrumentPicture& pic;
  ConnectionState& state;
  InstrumentReporter& report;
};

class Disconnection;

// The replies of a chip query, in the order they came, into the picture: a
// description fills its chip's record (chip 0's sizes the table and marks
// the slaves present), a report of a missing chip marks it absent.
void TakeChipNotices(InstrumentPicture& pic, const std::vector<ChipNotice>& notices);

// Reading the instrument: every chip's description and datamap.
class ChipQuery {
 public:
  ChipQuery(InstrumentContext& context, Disconnection& disconnection) : c_(context), disconnection_(disconnection) {}

  // "Success", or a reason followed by kAdvice.
  std::string QueryChips();
  // Files one chip's datamap image into the picture (DecodeDatamap): its
  // entries and the identity values; a datamap DecodeDatamap refuses is
  // reported ("Bad Datamap") and leaves the chip without entries.
  void TakeDatamap(const std::string& image_hex, int chip);

  // Appended to every failure text of QueryChips.
  static const char* const kAdvice;

 private:
  // True when chip `chip` may be reported absent without asking the user.
  bool MayBeAbsent(int chip) const;
  // Failure of the query after something answered: abort, release, reason.
  std::string Fail(const std::string& reason);
  // Reads chip `chip`'s datamap blocks into hex text; false when a read fails.
  bool ReadDatamap(int chip, std::string& image);

  InstrumentContext& c_;
  Disconnection& disconnection_;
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

// Finding the instrument on a serial port and identifying it.
class Connection {
 public:
  Connection(InstrumentContext& context, ChipQuery& query, Disconnection& disconnection)
      : c_(context), query_(query), disconnection_(disconnection) {}

  bool ConnectToInstrument();

  // The ports the last connection attempt tried; cleared when it starts.
  const PortSearchRecord& LastSearch() const { return last_search_; }

  // Ports tried (opened or not) before the connection gives up.
  static constexpr int kMaxAttempts = 99;
  // Product assumed for an instrument with neither product ID nor serial number.
  static constexpr std::int32_t kAssumedProductID = 16;
  // Datamap entry names are padded with blanks to this length.
  static constexpr std::size_t kNameWidth = 20;

 private:
  // Asks whether the instrument is connected; false when the user cancels.
  bool AskConnected();
  // Tries ports from the current one on; "Success" or the reason.
  std::string FindInstrument();
  void NameEntries();
  // OpenPort, recording why a port did not open.
  bool TryPort(int port);
  InstrumentContext& c_;
  ChipQuery& query_;
  Disconnection& disconnection_;
  PortSearchRecord last_search_;
};

// Ends the session with the instrument the picture describes: an end of
// transmission to each present slave that takes one (highest index first),
// then to the master, and the port reset (Link::EndSession); every chip's
// datamap is read afresh by the next session.
bool EndSession(Link& link, InstrumentPicture& pic, std::string& failList);

// Letting go of the instrument and of the serial port.
class Disconnection {
 public:
  explicit Disconnection(InstrumentContext& context) : c_(context) {}

  // Ends the session (EOT to the chips, port reset) and resumes the port search.
  void DisconnectAndReset();
  // Ends the session when there is one; always hands the buttons back.
  void Disconnect();
  // Closes and reopens the port without talking to the instrument.
  void ResetPort();

  static constexpr int kResetPortPauseMs = 300;

 private:
  InstrumentContext& c_;
};

}  // namespace lagunor
