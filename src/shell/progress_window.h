#pragma once
// The upload progress window's logic: its status and abort routines and its
// modal lifecycle (the window itself is drawn by the front end).
#include <string>

#include "engine/upload_engine.h"
#include "link/host.h"

namespace lagunor {

class Core;

class ProgressWindow {
 public:
  explicit ProgressWindow(Core& core) : c_(core) {}

  void ShowStatus(const std::string& text);
  // The bar and, for the read-back, the status line, as the run goes.
  void ShowProgress(const event::Progress& progress);
  void AbortUpload(const std::string& message);

  // Shows the window and waits, running events, until it has been closed;
  // how the engine's run ended (a failure when no run ended properly).
  RunResult ShowModal();
  // Closing the window: false when it is refused ("Uploading. Please Wait.").
  bool QueryUnload();
  // The window closes.
  void Unload();
  bool Loaded() const { return loaded_; }

 private:
  // The window's start delay has passed: runs the engine once.
  void RunEngine();
  // The run has ended: the window closes through the completion or the
  // abort routine.
  void Finish(RunResult result);
  // The window was closed before the engine ran: the update stops with
  // nothing written, told as the engine tells a cancel.
  RunResult CancelledBeforeRun();
  Core& c_;
  RunResult ended_;
  bool loaded_ = false;
  bool timer_armed_ = false;
  bool engine_started_ = false;
  TimerId timer_ = 0;
};

}  // namespace lagunor
