#pragma once
// The main window's routines that other parts call.
#include <string>

#include "link/link.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class PortSearch;
class ProgressWindow;
class UpdateCommand;

// What a request to end the program (a signal on the command line, closing
// a window) did, by the windows' rules.
enum class InterruptAction {
  RefusedUploading,      // blocks are being written: "Uploading. Please Wait." shown
  AnswerCautious,        // a question is open: answer it No/Cancel, the run goes on
  ProgressClosed,        // the progress window closed as by the user; the engine cancels
  CancelWhenConnected,   // an update is connecting: it stops once connected, before
                         // anything is written (its progress window opens closed)
  RefusedConnecting,     // a session holds the instrument: "Connecting. Please Wait." shown
  EndAfterRelease,       // the instrument is connected or being let go: the run ends
                         // once it has been released properly
  EndRun,                // nothing holds the instrument: the run may end now
};

class MainWindow {
 public:
  MainWindow(AppState& app, UserDialogs& ui, const Link& link, PortSearch& search, ProgressWindow& progress,
             const UpdateCommand& update)
      : app_(app), ui_(ui), link_(link), search_(search), progress_(progress), update_(update) {}

  // The only writer of the connection status line.
  void SetCommStatus(const std::string& NewStatus);
  // Disables Go and Exit while `Loading`, enables them otherwise.
  void SetLoaderControls(bool Loading);
  // Closing the main window: false when it is refused ("Connecting. Please Wait.").
  bool QueryUnload();
  // A request to end the program, decided by the windows' rules in this
  // order: writing refuses it; an open question (`QuestionOpen`: the front end
  // knows) is answered cautiously; an open progress window is closed the way
  // the user would close it; an update that is connecting stops before its
  // first write; a session refuses it; a connected instrument
  // (or one being let go) is released first; otherwise the run may end.
  InterruptAction OnInterruptRequest(bool QuestionOpen);

 private:
  AppState& app_;
  UserDialogs& ui_;
  const Link& link_;
  PortSearch& search_;
  ProgressWindow& progress_;
  const UpdateCommand& update_;
};

}  // namespace lagunor
