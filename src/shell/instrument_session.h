#pragma once
// The instrument layer's connect and disconnect as the shell makes them:
// each call, then what its result asks of the main window, the progress
// window (the abort routine) and the port search.
#include "instrument/connection.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class MainWindow;
class PortSearch;
class ProgressWindow;

class InstrumentSession {
 public:
  InstrumentSession(AppState& app, UserDialogs& ui, Connection& connection, Disconnection& disconnection,
                    MainWindow& main, ProgressWindow& progress, PortSearch& search)
      : app_(app),
        ui_(ui),
        connection_(connection),
        disconnection_(disconnection),
        main_(main),
        progress_(progress),
        search_(search) {}

  // Connects to the instrument; false when it is not connected (what went
  // wrong has been shown and the instrument let go). The refusal and the
  // port search record are kept in the application state for the front ends.
  ConnectionResult Connect();
  // Ends the session and resumes the port search.
  Release DisconnectAndReset();
  // Ends the session when there is one; always hands the buttons back.
  Release Disconnect();
  // Closes and reopens the port without talking to the instrument.
  void ResetPort();

 private:
  // What letting go asks of the main window and the port search.
  void Show(const Release& release);

  AppState& app_;
  UserDialogs& ui_;
  Connection& connection_;
  Disconnection& disconnection_;
  MainWindow& main_;
  ProgressWindow& progress_;
  PortSearch& search_;
};

}  // namespace lagunor
