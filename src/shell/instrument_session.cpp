#include "shell/instrument_session.h"

#include "shell/core.h"

namespace lagunor {

ConnectionResult InstrumentSession::Connect() {
  using Outcome = ConnectionResult::Outcome;
  ConnectionResult result = c_.connection.ConnectToInstrument();
  c_.app.LastRefusal = result.Refusal;
  c_.app.LastSearch = result.Search;
  switch (result.outcome) {
    case Outcome::Connected:
      c_.main.SetCommStatus("");
      break;
    case Outcome::Cancelled:
      ResetPort();
      break;
    case Outcome::NotFound:
      ResetPort();
      c_.progress.AbortUpload(result.Message);
      break;
    case Outcome::ChipFailed:
      c_.progress.AbortUpload(result.ChipAbort);
      Disconnect();
      ResetPort();
      c_.progress.AbortUpload(result.Message);
      break;
    case Outcome::WrongProduct:
      c_.progress.AbortUpload(result.Message);
      Disconnect();
      break;
    case Outcome::EmptyDatamap:
      c_.ui.MessageBox(result.Message, "Empty Datamap Error", MsgButtons::Ok, MsgIcon::Critical);
      Disconnect();
      break;
  }
  return result;
}

void InstrumentSession::Show(const Release& release) {
  if (!release.SessionLetGo) return;
  c_.app.DisconnectFailed = release.Failed();
  if (release.Failed()) {
    c_.ui.MessageBox(release.Failure, "Disconnect not successful", MsgButtons::Ok, MsgIcon::Critical);
  }
  c_.main.SetCommStatus("");
  c_.main.SetLoaderControls(false);
  c_.search.EnableTimer();
}

Release InstrumentSession::DisconnectAndReset() {
  const Release release = c_.disconnection.DisconnectAndReset();
  Show(release);
  return release;
}

Release InstrumentSession::Disconnect() {
  const Release release = c_.disconnection.Disconnect();
  Show(release);
  c_.main.SetLoaderControls(false);
  return release;
}

void InstrumentSession::ResetPort() {
  c_.main.SetLoaderControls(false);
  c_.disconnection.ResetPort();
  c_.search.EnableTimer();
}

}  // namespace lagunor
