// Letting go of the instrument: ending the session and releasing the port.
#include <string>
#include <vector>

#include "instrument/connection.h"

namespace lagunor {

SessionEnd EndSession(Link& link, InstrumentPicture& pic) {
  std::vector<int> slaves;
  for (int i = pic.PresentChips() - 1; i >= 1; --i)
    if (pic.Chip(i).Present && pic.Chip(i).TakesEot) slaves.push_back(i);
  const SessionEnd end = link.EndSession(slaves);
  for (int i = 0; i < pic.PresentChips(); ++i) pic.Chip(i).EntryCount = 0;
  return end;
}

Release Disconnection::DisconnectAndReset() {
  ConnectionState& app = c_.State;
  Release release;
  // EndSession waits with events running; a disconnect requested meanwhile
  // does nothing.
  if (app.DisconnectInProgress) return release;
  app.DisconnectInProgress = true;
  c_.Observer.Notify(ConnectionStatus{"Disconnecting"});

  if (c_.Link.Port.PortOpen() && !EndSession(c_.Link, c_.Pic).Ended()) {
    release.Failure = "Connection with " + app.ProductName +
                      " was lost before it could be instructed to reset.\r\n"
                      "If the instrument is not functioning normally, please cycle power to reset the "
                      "whole device\r\n"
                      "(this may require disconnecting and reconnecting an internal battery).";
  }

  release.SessionLetGo = true;
  app.DisconnectInProgress = false;
  app.DataStreamFound = false;
  return release;
}

Release Disconnection::Disconnect() {
  c_.Observer.Notify(ConnectionStatus{"Disconnecting"});
  if (c_.Link.Connected()) return DisconnectAndReset();
  return Release{};
}

void Disconnection::ResetPort() {
  c_.Link.SetSessionActive(false);
  // Errors of the port are ignored here: each step is taken regardless.
  SerialPort& port = c_.Link.Port;
  if (port.PortOpen()) port.SetPortOpen(false);
  c_.Link.Pause(kResetPortPauseMs);
  if (!port.PortOpen()) port.SetPortOpen(true);
}

}  // namespace lagunor
