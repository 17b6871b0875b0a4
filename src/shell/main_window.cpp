/*
 * Answers a close of the main window or a request to end the program, and is the only writer of
 * the status line and the Go and Exit buttons.
 */
#include "shell/main_window.h"

#include "shell/port_search.h"
#include "shell/progress_window.h"
#include "shell/update_command.h"

namespace lagunor {

void MainWindow::SetCommStatus(const std::string& NewStatus) { ui_.SetCommStatusText(NewStatus); }

void MainWindow::SetLoaderControls(bool Loading) { ui_.SetButtonsEnabled(!Loading); }

bool MainWindow::QueryUnload() {
  if (link_.SessionActive()) {
    // The hold stops a port search tick from starting a search nested inside this message box.
    const PortSearch::Hold hold(search_);
    ui_.MessageBox("Connecting. Please Wait.", "Connecting", MsgButtons::Ok, MsgIcon::None);
    return false;
  }
  return true;
}

InterruptAction MainWindow::OnInterruptRequest(bool QuestionOpen) {
  if (app_.UploadInProgress) {
    (void)progress_.QueryUnload();  // refuses, with its message
    return InterruptAction::RefusedUploading;
  }
  if (QuestionOpen) return InterruptAction::AnswerCautious;
  if (progress_.Loaded()) {
    if (!progress_.QueryUnload()) return InterruptAction::RefusedUploading;
    progress_.Unload();
    return InterruptAction::ProgressClosed;
  }
  if (update_.Connecting()) {
    app_.ProgressWindowClosed = true;
    return InterruptAction::CancelWhenConnected;
  }
  if (!QueryUnload()) return InterruptAction::RefusedConnecting;
  if (link_.Connected() || app_.DisconnectInProgress) return InterruptAction::EndAfterRelease;
  return InterruptAction::EndRun;
}

}  // namespace lagunor
