// Letting go of the instrument: ending the session, releasing the port and
// handing the main window back to the user.
#include <string>

#include "shell/core.h"

namespace lagunor {

void Disconnection::DisconnectAndReset() {
  AppState& app = c_.app;
  // EndSession waits with events running; a disconnect requested meanwhile
  // does nothing.
  if (app.DisconnectInProgress) return;
  app.DisconnectInProgress = true;
  app.DisconnectFailed = false;
  c_.main.SetCommStatus("Disconnecting");

  if (c_.port.PortOpen()) {
    std::string failed_chips;
    if (!c_.sender.EndSession(failed_chips)) {
      app.DisconnectFailed = true;
      c_.ui.MessageBox("Connection with " + app.ProductName +
                           " was lost before it could be instructed to reset.\r\n"
                           "If the instrument is not functioning normally, please cycle power to reset the "
                           "whole device\r\n"
                           "(this may require disconnecting and reconnecting an internal battery).",
                       "Disconnect not successful", MsgButtons::Ok, MsgIcon::Critical);
    }
  }

  c_.main.SetCommStatus("");
  c_.main.SetLoaderControls(false);
  app.DisconnectInProgress = false;
  c_.search.EnableTimer();
  app.DataStreamFound = false;
}

void Disconnection::Disconnect() {
  c_.main.SetCommStatus("Disconnecting");
  if (c_.app.Connected) DisconnectAndReset();
  c_.main.SetLoaderControls(false);
}

void Disconnection::ResetPort() {
  c_.main.SetLoaderControls(false);
  c_.app.SessionActive = false;
  // Errors of the port are ignored here: each step is taken regardless.
  if (c_.port.PortOpen()) c_.port.SetPortOpen(false);
  c_.serial.WaitMs(kResetPortPauseMs);
  if (!c_.port.PortOpen()) c_.port.SetPortOpen(true);
  c_.search.EnableTimer();
}

}  // namespace lagunor
