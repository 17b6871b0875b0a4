#include "shell/progress_window.h"

#include <algorithm>

#include "shell/core.h"

namespace lagunor {

namespace {
constexpr int kEngineStartDelayMs = 300;
}

void ProgressWindow::ShowStatus(const std::string& text) {
  if (c_.app.StatusDisplayEnabled) c_.ui.SetProgressStatusText("Status: " + text);
}

void ProgressWindow::AbortUpload(const std::string& message) {
  const auto chips = static_cast<std::size_t>(c_.pic.PresentChips());
  for (std::size_t i = 0; i < chips; ++i) {
    c_.pic.Chips[i].Blocks.ClearPending();
  }
  c_.app.StatusDisplayEnabled = false;
  c_.app.UploadInProgress = false;
  c_.app.SessionActive = false;
  c_.ui.SetProgressEnabled(true);
  Unload();
  const PortSearch::Hold hold(c_.search);
  c_.ui.MessageBox(message, "Upload aborted", MsgButtons::Ok, MsgIcon::Critical);
}

void ProgressWindow::ShowModal() {
  loaded_ = true;
  c_.ui.SetProgressCaption(" Upload in progress");
  c_.ui.ShowProgressWindow();
  if (!c_.app.ProgressWindowClosed) {
    timer_ = c_.host.StartTimer(kEngineStartDelayMs, [this] { Timer1Fired(); });
    timer_armed_ = true;
  }
  while (loaded_) c_.serial.WaitForEvent();
}

void ProgressWindow::Timer1Fired() {
  timer_armed_ = false;
  if (c_.engine) c_.engine->Run(c_);
  // The engine ends by closing the window or through the abort routine. One
  // that returns with the window still open has not ended properly: whatever
  // it set, this is a failure (never a success, never a clean cancel). Close
  // the window so the update command reports it instead of waiting for ever.
  if (loaded_) {
    c_.app.UploadSucceeded = false;
    c_.app.CleanCancel = false;
    c_.app.UploadInProgress = false;
    Unload();
  }
}

bool ProgressWindow::QueryUnload() {
  if (c_.app.UploadInProgress) {
    const PortSearch::Hold hold(c_.search);
    c_.ui.MessageBox("Uploading. Please Wait.", "Uploading", MsgButtons::Ok, MsgIcon::None);
    return false;
  }
  return true;
}

void ProgressWindow::Unload() {
  if (timer_armed_) {
    c_.host.CancelTimer(timer_);
    timer_armed_ = false;
  }
  if (loaded_) {
    loaded_ = false;
    c_.ui.CloseProgressWindow();
  }
  c_.app.ProgressWindowClosed = true;
}

}  // namespace lagunor
