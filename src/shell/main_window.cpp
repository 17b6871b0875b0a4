#include "shell/main_window.h"

#include "shell/core.h"

namespace lagunor {

void MainWindow::SetCommStatus(const std::string& NewStatus) { c_.ui.SetCommStatusText(NewStatus); }

void MainWindow::SetLoaderControls(bool Loading) { c_.ui.SetButtonsEnabled(!Loading); }

bool MainWindow::QueryUnload() {
  if (c_.link.SessionActive()) {
    const PortSearch::Hold hold(c_.search);
    c_.ui.MessageBox("Connecting. Please Wait.", "Connecting", MsgButtons::Ok, MsgIcon::None);
    return false;
  }
  return true;
}

InterruptAction MainWindow::OnInterruptRequest(bool QuestionOpen) {
  if (c_.app.UploadInProgress) {
    (void)c_.progress.QueryUnload();  // refuses, with its message
    return InterruptAction::RefusedUploading;
  }
  if (QuestionOpen) return InterruptAction::AnswerCautious;
  if (c_.progress.Loaded()) {
    if (!c_.progress.QueryUnload()) return InterruptAction::RefusedUploading;
    c_.progress.Unload();
    return InterruptAction::ProgressClosed;
  }
  if (c_.update.Connecting()) {
    c_.app.ProgressWindowClosed = true;
    return InterruptAction::CancelWhenConnected;
  }
  if (!QueryUnload()) return InterruptAction::RefusedConnecting;
  if (c_.link.Connected() || c_.app.DisconnectInProgress) return InterruptAction::EndAfterRelease;
  return InterruptAction::EndRun;
}

}  // namespace lagunor
