/*
 * Runs the instrument layer's connect and disconnect, then does what each result asks of the main
 * window, the progress window and the port search. Connect stores the refusal and the search
 * record in the application state before acting on the outcome. Both disconnect routines pass
 * their Release through Show, which acts only when a session was actually let go.
 */
#include "shell/instrument_session.h"

#include "shell/main_window.h"
#include "shell/port_search.h"
#include "shell/progress_window.h"

namespace lagunor {

ConnectionResult InstrumentSession::Connect() {
  using Outcome = enum ConnectionResult::Outcome;
  ConnectionResult result = connection_.ConnectToInstrument();
  app_.LastRefusal = result.Refusal;
  app_.LastSearch = result.Search;
  switch (result.Outcome) {
    case Outcome::Connected:
      main_.SetCommStatus("");
      break;
    case Outcome::Cancelled:
      ResetPort();
      break;
    case Outcome::NotFound:
      ResetPort();
      progress_.AbortUpload(result.Message);
      break;
    // The chip's own abort text is shown first; the general message follows only after the
    // instrument is let go and the port reset.
    case Outcome::ChipFailed:
      progress_.AbortUpload(result.ChipAbort);
      Disconnect();
      ResetPort();
      progress_.AbortUpload(result.Message);
      break;
    case Outcome::WrongProduct:
      progress_.AbortUpload(result.Message);
      Disconnect();
      break;
    case Outcome::EmptyDatamap:
      ui_.MessageBox(result.Message, "Empty Datamap Error", MsgButtons::Ok, MsgIcon::Critical);
      Disconnect();
      break;
  }
  return result;
}

void InstrumentSession::Show(const Release& release) {
  if (!release.SessionLetGo) return;
  app_.DisconnectFailed = release.Failed();
  if (release.Failed()) {
    ui_.MessageBox(release.Failure, "Disconnect not successful", MsgButtons::Ok, MsgIcon::Critical);
  }
  main_.SetCommStatus("");
  main_.SetLoaderControls(false);
  search_.EnableTimer();
}

Release InstrumentSession::DisconnectAndReset() {
  const Release release = disconnection_.DisconnectAndReset();
  Show(release);
  return release;
}

Release InstrumentSession::Disconnect() {
  const Release release = disconnection_.Disconnect();
  Show(release);
  // Outside Show, so the buttons come back even when there was no session to let go.
  main_.SetLoaderControls(false);
  return release;
}

void InstrumentSession::ResetPort() {
  main_.SetLoaderControls(false);
  disconnection_.ResetPort();
  search_.EnableTimer();
}

}  // namespace lagunor
