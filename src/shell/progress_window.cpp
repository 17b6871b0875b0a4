/*
 * Runs the upload progress window's modal lifecycle. ShowModal shows the window, arms a 300 ms
 * timer whose callback is RunEngine, and waits on link events until Unload clears loaded_.
 * RunEngine runs the engine once and hands its result to Finish. Finish closes the window either
 * through the completion path or through AbortUpload, then disconnects or resets the port as the
 * result asks. AppState's UploadInProgress, StatusDisplayEnabled and ProgressWindowClosed flags
 * are shared with the reporter and with QueryUnload.
 */
#include "shell/progress_window.h"

#include <algorithm>

#include "engine/pass.h"
#include "shell/instrument_session.h"
#include "shell/port_search.h"

namespace lagunor {

namespace {
constexpr int kEngineStartDelayMs = 300;
}

void ProgressWindow::ShowStatus(const std::string& text) {
  // Text shows only while StatusDisplayEnabled is set; RunEngine sets it before the run, and the
  // completion and abort routines clear it.
  if (app_.StatusDisplayEnabled) ui_.SetProgressStatusText("Status: " + text);
}

void ProgressWindow::ShowProgress(const event::Progress& progress) {
  ui_.OnUpdate(progress);
  // A phase begins: the bar's range (never empty).
  if (progress.Done == 0) {
    // A phase's first report only sets the range. A Total of 0 or less gives 0..1, so the bar
    // never gets an empty range.
    ui_.SetProgressRange(0, progress.Total > 0 ? static_cast<int>(progress.Total) : 1);
    return;
  }
  // Only the read-back writes the status line, for example "Verifying block 5 of 40"; other phases
  // move the bar only.
  if (progress.Phase == event::Phase::Verifying) {
    ShowStatus("Verifying block " + std::to_string(progress.Done) + " of " + std::to_string(progress.Total));
  }
  ui_.SetProgressValue(static_cast<int>(progress.Done));
}

void ProgressWindow::AbortUpload(const std::string& message) {
  // Every present chip's pending blocks are cleared, whether or not the run wrote any.
  const auto chips = static_cast<std::size_t>(pic_.PresentChips());
  for (std::size_t i = 0; i < chips; ++i) {
    pic_.Chips[i].Blocks.ClearPending();
  }
  // The flags are cleared before Unload so that QueryUnload no longer refuses to close and status
  // text stops showing.
  app_.StatusDisplayEnabled = false;
  app_.UploadInProgress = false;
  link_.SetSessionActive(false);
  ui_.SetProgressEnabled(true);
  Unload();
  // The hold lives to the end of the function, so port searching stays held while the message box
  // is open.
  const PortSearch::Hold hold(search_);
  ui_.MessageBox(message, "Upload aborted", MsgButtons::Ok, MsgIcon::Critical);
}

RunResult ProgressWindow::ShowModal(RunSettings settings) {
  // Kept in a member because RunEngine reads it later, from the timer callback.
  settings_ = std::move(settings);
  // Stays 0 unless Finish runs during this call.
  last_ended_ms_ = 0;
  // Closed before it opened: the update was cancelled while it connected.
  if (app_.ProgressWindowClosed) return CancelledBeforeRun();
  loaded_ = true;
  engine_started_ = false;
  ended_ = RunResult{};
  ui_.SetProgressCaption(" Upload in progress");
  ui_.ShowProgressWindow();
  // The callback captures this; Unload cancels the timer if the window closes before it fires.
  timer_ = link_.Host.StartTimer(kEngineStartDelayMs, [this] { RunEngine(); });
  timer_armed_ = true;
  while (loaded_) link_.Serial.WaitForEvent();
  // Closed before its timer started the engine.
  if (!engine_started_) return CancelledBeforeRun();
  // ended_ was set by Finish while the loop waited. With no engine it is still the default
  // RunResult set above.
  return std::move(ended_);
}

RunResult ProgressWindow::CancelledBeforeRun() {
  // A cancel before the run is reported with the engine's own cancel message and no follow-up
  // action.
  ended_ = RunResult{RunResult::End::CleanCancel, engine::msg::kCanceled, RunResult::Then::Nothing};
  AbortUpload(ended_.Message);
  return std::move(ended_);
}

void ProgressWindow::RunEngine() {
  // Cleared first because the timer has already fired, so Unload must not cancel it.
  timer_armed_ = false;
  engine_started_ = true;
  UploadEngine* engine = engine_;
  if (!engine) {
    // Nothing to run: the window closes and the update has failed.
    app_.UploadInProgress = false;
    Unload();
    return;
  }
  // Closing stays allowed until the reporter's WritingBegins sets UploadInProgress again.
  app_.UploadInProgress = false;
  ui_.SetProgressEnabled(false);
  app_.StatusDisplayEnabled = true;
  ui_.SetProgressCaption(" Upload in progress");
  RunContext run{link_, pic_, events_, settings_};
  // The run blocks until it ends. Finish then calls Unload, which ends ShowModal's wait loop.
  Finish(engine->Run(run));
}

void ProgressWindow::Finish(RunResult result) {
  ended_ = std::move(result);
  last_ended_ms_ = link_.Host.NowMs();
  if (ended_.End == RunResult::End::Succeeded) {
    app_.UploadInProgress = false;
    ShowStatus("Upload Complete.");
    app_.StatusDisplayEnabled = false;
    ui_.SetProgressEnabled(true);
    Unload();
    return;
  }
  // The window is closed and the message shown before any disconnect or port reset.
  AbortUpload(ended_.Message);
  switch (ended_.Then) {
    case RunResult::Then::Nothing:
      break;
    case RunResult::Then::Disconnect:
      session_.Disconnect();
      break;
    case RunResult::Then::ResetPort:
      session_.ResetPort();
      break;
  }
}

bool ProgressWindow::QueryUnload() {
  // Refused only after writing has begun; before that the window may close, and the run sees this
  // through ProgressWindowClosed.
  if (app_.UploadInProgress) {
    const PortSearch::Hold hold(search_);
    ui_.MessageBox("Uploading. Please Wait.", "Uploading", MsgButtons::Ok, MsgIcon::None);
    return false;
  }
  return true;
}

void ProgressWindow::Unload() {
  if (timer_armed_) {
    link_.Host.CancelTimer(timer_);
    timer_armed_ = false;
  }
  // Clearing loaded_ ends ShowModal's wait loop.
  if (loaded_) {
    loaded_ = false;
    ui_.CloseProgressWindow();
  }
  // Set on every call, loaded or not; ShowModal and the reporter's WindowClosed read it.
  app_.ProgressWindowClosed = true;
}

}  // namespace lagunor
