#pragma once
// Connecting to the instrument, reading its chips and datamaps, and letting
// go of it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lagunor {

class Core;

// Reading the instrument: every chip's description and datamap.
class ChipQuery {
 public:
  explicit ChipQuery(Core& core) : c_(core) {}

  // "Success", or a reason followed by kAdvice.
  std::string QueryChips();
  // Decodes one chip's datamap image (hex text, two digits per byte) into its
  // entries and the identity values; refuses a datamap with a section ID
  // above kMaxSectionID ("Bad Datamap").
  void DecodeDatamap(const std::string& image_hex, int chip);

  static constexpr std::int32_t kMaxSectionID = 150;
  // Appended to every failure text of QueryChips.
  static const char* const kAdvice;

 private:
  // True when chip `chip` may be reported absent without asking the user.
  bool MayBeAbsent(int chip) const;
  // Failure of the query after something answered: abort, release, reason.
  std::string Fail(const std::string& reason);
  // Reads chip `chip`'s datamap blocks into hex text; false when a read fails.
  bool ReadDatamap(int chip, std::string& image);

  Core& c_;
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
  explicit Connection(Core& core) : c_(core) {}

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
  Core& c_;
  PortSearchRecord last_search_;
};

// Letting go of the instrument and of the serial port.
class Disconnection {
 public:
  explicit Disconnection(Core& core) : c_(core) {}

  // Ends the session (EOT to the chips, port reset) and resumes the port search.
  void DisconnectAndReset();
  // Ends the session when there is one; always hands the buttons back.
  void Disconnect();
  // Closes and reopens the port without talking to the instrument.
  void ResetPort();

  static constexpr int kResetPortPauseMs = 300;

 private:
  Core& c_;
};

}  // namespace lagunor
