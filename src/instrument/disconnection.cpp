// Letting go of the instrument: ending the session, releasing the port and
// handing the main window back to the user.
#include <string>
#include <vector>

#include "instrument/connection.h"

namespace lagunor {

bool EndSession(Link& link, InstrumentPicture& pic, std::string& failList) {
  std::vector<int> slaves;
  for (int i = pic.PresentChips() - 1; i >= 1; --i)
    if (pic.Chip(i).Present && pic.Chip(i).TakesEot) slaves.push_back(i);
  const bool ended = link.EndSession(slaves, failList);
  for (int i = 0; i < pic.PresentChips(); ++i) pic.Chip(i).EntryCount = 0;
  return ended;
}

void Disconnection::DisconnectAndReset() {
  ConnectionState& app = c_.state;
  // EndSession waits with events running; a disconnect requested meanwhile
  // does nothing.
  if (app.DisconnectInProgress) return;
  app.DisconnectInProgress = true;
  app.DisconnectFailed = false;
  c_.report.CommStatus("Disconnecting");

  if (c_.link.port.PortOpen()) {
    std::string failed_chips;
    if (!EndSession(c_.link, c_.pic, failed_chips)) {
      app.DisconnectFailed = true;
      c_.report.Message("Connection with " + app.ProductName +
                            " was lost before it could be instructed to reset.\r\n"
                            "If the instrument is not functioning normally, please cycle power to reset the "
                            "whole device\r\n"
                            "(this may require disconnecting and reconnecting an internal battery).",
                        "Disconnect not successful", MsgButtons::Ok, MsgIcon::Critical);
    }
  }

  c_.report.CommStatus("");
  c_.report.LoaderControls(false);
  app.DisconnectInProgress = false;
  c_.report.SearchResumes();
  app.DataStreamFound = false;
}

void Disconnection::Disconnect() {
  c_.report.CommStatus("Disconnecting");
  if (c_.link.Connected()) DisconnectAndReset();
  c_.report.LoaderControls(false);
}

void Disconnection::ResetPort() {
  c_.report.LoaderControls(false);
  c_.link.SetSessionActive(false);
  // Errors of the port are ignored here: each step is taken regardless.
  SerialPort& port = c_.link.port;
  if (port.PortOpen()) port.SetPortOpen(false);
  c_.link.Pause(kResetPortPauseMs);
  if (!port.PortOpen()) port.SetPortOpen(true);
  c_.report.SearchResumes();
}

}  // namespace lagunor
