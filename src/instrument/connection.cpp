// Finding the instrument on a serial port, reading it and identifying it.
#include "instrument/connection.h"

#include <string>

namespace lagunor {

namespace {

// The next port number after `port`, wrapping from 99 to 1.
constexpr int NextPort(int port) { return port % 99 + 1; }

const char* const kNoPortText =
    "Can't find instrument on any serial port.\r\n"
    "Please close any programs which may be using a comm or serial port.";
}  // namespace

bool Connection::AskConnected() {
  const std::string& product = c_.state.ProductName;
  const MsgAnswer first =
      c_.report.Message("Is your " + product + " powered on and connected to a serial port on this computer?",
                        product + " Connected?", MsgButtons::YesNo, MsgIcon::None);
  if (first == MsgAnswer::Yes) return true;
  const MsgAnswer second =
      c_.report.Message("Please power on your " + product +
                            ", connect it to any serial port on this computer, and click \"OK\"\r\n"
                            "(Or click \"Cancel\" to abort this operation)",
                        "Please connect " + product, MsgButtons::OkCancel, MsgIcon::None);
  return second == MsgAnswer::Ok;
}

bool Connection::TryPort(int port) {
  if (c_.link.serial.OpenPort(port)) {
    ++last_search_.PortsOpened;
    return true;
  }
  last_search_.Failed.push_back(PortOpenFailure{port, c_.link.port.Describe(port), c_.link.port.LastOpenError()});
  return false;
}

std::string Connection::FindInstrument() {
  ConnectionState& app = c_.state;
  std::string result;  // anything but "Success"
  bool done = false;
  int attempts = 0;  // ports that did not open and ports where nothing answered
  c_.link.PrepareForSearch();

  while (!done) {
    while (attempts < kMaxAttempts && !TryPort(app.CurrentPort)) {
      app.CurrentPort = NextPort(app.CurrentPort);
      ++attempts;
    }
    if (attempts >= kMaxAttempts) {
      result = kNoPortText;
    } else {
      app.InstrumentDetected = c_.link.Wake();
      const std::string port = std::to_string(app.CurrentPort);
      c_.report.CommStatus("Attempting Connection on Comm " + port);
      c_.report.CommPort("Comm: " + port);
      result = query_.QueryChips();
      // Something answered here: report its failure rather than look further.
      if (result == "Success" || app.InstrumentDetected) {
        done = true;
      } else {
        app.CurrentPort = NextPort(app.CurrentPort);
        ++attempts;
      }
    }
    if (attempts >= kMaxAttempts) {
      done = true;
      app.DataStreamFound = false;
    }
  }
  last_search_.NoInstrument = result == kNoPortText;
  return result;
}

void Connection::NameEntries() {
  InstrumentPicture& pic = c_.pic;
  for (int i = 0; i < pic.PresentChips(); ++i) {
    ChipRecord& chip = pic.Chip(i);
    for (std::int32_t k = 0; k < chip.EntryCount && k < static_cast<std::int32_t>(chip.Entries.size()); ++k) {
      DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
      e.Name = SectionName(e.SectionID);
      if (e.Name.size() < kNameWidth) e.Name.resize(kNameWidth, ' ');
    }
  }
}

bool Connection::ConnectToInstrument() {
  ConnectionState& app = c_.state;
  InstrumentPicture& pic = c_.pic;

  c_.link.ClearRefusal();
  last_search_ = PortSearchRecord{};
  pic.ChipCount = 1;
  pic.Chips.assign(static_cast<std::size_t>(pic.ChipCount) + 1, ChipRecord{});
  pic.Chips[0].Present = true;

  if (!AskConnected()) {
    disconnection_.ResetPort();
    return false;
  }

  c_.report.CommStatus("Connecting . . .");
  c_.report.LoaderControls(true);

  const std::string result = FindInstrument();
  if (result != "Success") {
    disconnection_.ResetPort();
    c_.report.Abort("Error connecting to instrument:\r\n" + result);
    return false;
  }

  if (pic.FoundProductID == 0 && pic.SerialNumber == 0) pic.FoundProductID = kAssumedProductID;

  NameEntries();

  if (app.ProductID != pic.FoundProductID) {
    c_.report.Abort("Error: Expected product " + app.ProductName +
                    " but found product with ID: " + std::to_string(pic.FoundProductID));
    disconnection_.Disconnect();
    return false;
  }

  for (int i = 0; i < pic.PresentChips(); ++i) {
    const ChipRecord& chip = pic.Chip(i);
    if (chip.Present && chip.EntryCount == 0) {
      c_.report.Message("Error while connecting to the " + app.ProductName + " (Empty datamap). Please try again.",
                        "Empty Datamap Error", MsgButtons::Ok, MsgIcon::Critical);
      c_.link.SetSessionActive(false);
      disconnection_.Disconnect();
      return false;
    }
  }

  c_.report.CommStatus("");
  return true;
}

}  // namespace lagunor
