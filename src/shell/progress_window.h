#pragma once
// The upload progress window's logic: its status and abort routines and its
// modal lifecycle (the window itself is drawn by the front end).
#include <cstdint>
#include <string>

#include "engine/upload_engine.h"
#include "link/host.h"

namespace lagunor {

class Core;

class ProgressWindow {
 public:
  explicit ProgressWindow(Core& core) : c_(core) {}

  void ShowStatus(const std::string& text);
  void AbortUpload(const std::string& message);

  // Shows the window and waits, running events, until it has been closed;
  // how the engine's run ended (a failure when no run ended properly).
  RunResult::End ShowModal();
  // Form_QueryUnload: false when closing is refused.
  bool QueryUnload();
  // Form_Unload.
  void Unload();
  bool Loaded() const { return loaded_; }
  // How the engine's last run ended (nothing written when none ran), and
  // when, on the host's clock (0 when none ran).
  const RunResult& LastRun() const { return last_; }
  std::int64_t LastRunEndedMs() const { return last_ended_ms_; }

 private:
  void Timer1Fired();
  // The run has ended: the window closes through the completion or the
  // abort routine.
  void Finish(const RunResult& result);
  // The window was closed before the engine ran: the update stops with
  // nothing written, told as the engine tells a cancel.
  RunResult::End CancelledBeforeRun();
  Core& c_;
  RunResult::End end_ = RunResult::End::Failed;
  RunResult last_;
  std::int64_t last_ended_ms_ = 0;
  bool loaded_ = false;
  bool timer_armed_ = false;
  bool engine_started_ = false;
  TimerId timer_ = 0;
};

}  // namespace lagunor
