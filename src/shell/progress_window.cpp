#include "shell/progress_window.h"

#include <algorithm>

#include "engine/pass.h"
#include "shell/core.h"

namespace lagunor {

namespace {
constexpr int kEngineStartDelayMs = 300;
}

void ProgressWindow::ShowStatus(const std::string& text) {
  if (c_.app.StatusDisplayEnabled) c_.ui.SetProgressStatusText("Status: " + text);
}

void ProgressWindow::ShowProgress(const event::Progress& progress) {
  c_.ui.OnUpdate(progress);
  // A phase begins: the bar's range (never empty).
  if (progress.done == 0) {
    c_.ui.SetProgressRange(0, progress.total > 0 ? static_cast<int>(progress.total) : 1);
    return;
  }
  if (progress.phase == event::Phase::Verifying) {
    ShowStatus("Verifying block " + std::to_string(progress.done) + " of " + std::to_string(progress.total));
  }
  c_.ui.SetProgressValue(static_cast<int>(progress.done));
}

void ProgressWindow::AbortUpload(const std::string& message) {
  const auto chips = static_cast<std::size_t>(c_.pic.PresentChips());
  for (std::size_t i = 0; i < chips; ++i) {
    c_.pic.Chips[i].Blocks.ClearPending();
  }
  c_.app.StatusDisplayEnabled = false;
  c_.app.UploadInProgress = false;
  c_.link.SetSessionActive(false);
  c_.ui.SetProgressEnabled(true);
  Unload();
  const PortSearch::Hold hold(c_.search);
  c_.ui.MessageBox(message, "Upload aborted", MsgButtons::Ok, MsgIcon::Critical);
}

RunResult ProgressWindow::ShowModal() {
  // Closed before it opened: the update was cancelled while it connected.
  if (c_.app.ProgressWindowClosed) return CancelledBeforeRun();
  loaded_ = true;
  engine_started_ = false;
  ended_ = RunResult{};
  c_.ui.SetProgressCaption(" Upload in progress");
  c_.ui.ShowProgressWindow();
  timer_ = c_.host.StartTimer(kEngineStartDelayMs, [this] { RunEngine(); });
  timer_armed_ = true;
  while (loaded_) c_.link.serial.WaitForEvent();
  // Closed before its timer started the engine.
  if (!engine_started_) return CancelledBeforeRun();
  return std::move(ended_);
}

RunResult ProgressWindow::CancelledBeforeRun() {
  ended_ = RunResult{RunResult::End::CleanCancel, engine::msg::kCanceled, RunResult::Then::Nothing};
  AbortUpload(ended_.message);
  return std::move(ended_);
}

void ProgressWindow::RunEngine() {
  timer_armed_ = false;
  engine_started_ = true;
  UploadEngine* engine = c_.Engine();
  if (!engine) {
    // Nothing to run: the window closes and the update has failed.
    c_.app.UploadInProgress = false;
    Unload();
    return;
  }
  c_.app.UploadInProgress = false;
  c_.ui.SetProgressEnabled(false);
  c_.app.StatusDisplayEnabled = true;
  c_.ui.SetProgressCaption(" Upload in progress");
  RunContext run{c_.link, c_.pic, c_.reporter, c_.RunSettingsNow()};
  Finish(engine->Run(run));
}

void ProgressWindow::Finish(RunResult result) {
  ended_ = std::move(result);
  if (ended_.end == RunResult::End::Succeeded) {
    c_.app.UploadInProgress = false;
    ShowStatus("Upload Complete.");
    c_.app.StatusDisplayEnabled = false;
    c_.ui.SetProgressEnabled(true);
    Unload();
    return;
  }
  AbortUpload(ended_.message);
  switch (ended_.then) {
    case RunResult::Then::Nothing:
      break;
    case RunResult::Then::Disconnect:
      c_.disconnection.Disconnect();
      break;
    case RunResult::Then::ResetPort:
      c_.disconnection.ResetPort();
      break;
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
