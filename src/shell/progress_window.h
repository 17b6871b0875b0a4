#pragma once
// The upload progress window's logic: its status and abort routines and its
// modal lifecycle (the window itself is drawn by the front end).
#include <cstdint>
#include <string>

#include "engine/upload_engine.h"
#include "instrument/chip_table.h"
#include "instrument/connection.h"
#include "link/host.h"
#include "link/link.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class InstrumentSession;
class PortSearch;

class ProgressWindow {
 public:
  ProgressWindow(AppState& app, InstrumentPicture& pic, Link& link, UserDialogs& ui, PortSearch& search,
                 InstrumentSession& session, UpdateObserver& events)
      : app_(app), pic_(pic), link_(link), ui_(ui), search_(search), session_(session), events_(events) {}

  // The upload engine the window runs, when one is built in.
  void UseEngine(UploadEngine& engine) { engine_ = &engine; }
  void RemoveEngine() { engine_ = nullptr; }
  UploadEngine* Engine() const { return engine_; }

  void ShowStatus(const std::string& text);
  // The bar and, for the read-back, the status line, as the run goes.
  void ShowProgress(const event::Progress& progress);
  void AbortUpload(const std::string& message);

  // Shows the window and waits, running events, until it has been closed;
  // meanwhile its timer runs the engine once with `settings`. How the
  // engine's run ended (a failure when no run ended properly).
  RunResult ShowModal(RunSettings settings);
  // Closing the window: false when it is refused ("Uploading. Please Wait.").
  bool QueryUnload();
  // The window closes.
  void Unload();
  bool Loaded() const { return loaded_; }
  // When the engine's last run ended, on the host's clock (0 when none ran);
  // how it ended is what ShowModal returned.
  std::int64_t LastRunEndedMs() const { return last_ended_ms_; }

 private:
  // The window's start delay has passed: runs the engine once.
  void RunEngine();
  // The run has ended: the window closes through the completion or the
  // abort routine.
  void Finish(RunResult result);
  // The window was closed before the engine ran: the update stops with
  // nothing written, told as the engine tells a cancel.
  RunResult CancelledBeforeRun();
  AppState& app_;
  InstrumentPicture& pic_;
  Link& link_;
  UserDialogs& ui_;
  PortSearch& search_;
  InstrumentSession& session_;
  UpdateObserver& events_;
  UploadEngine* engine_ = nullptr;
  RunSettings settings_;
  RunResult ended_;
  std::int64_t last_ended_ms_ = 0;
  bool loaded_ = false;
  bool timer_armed_ = false;
  bool engine_started_ = false;
  TimerId timer_ = 0;
};

}  // namespace lagunor
