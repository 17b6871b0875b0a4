#pragma once
// What one update run leaves in the history: a decorator over the user
// dialogs that takes the instrument as the connection read it, and the
// record made from that, the update's report (its message boxes among it)
// and the core's state once the run has ended. Every front end runs its
// update through one.
#include <chrono>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "shell/dialogs.h"
#include "shell/history.h"
#include "shell/update_command.h"

namespace lagunor {

class Core;

// The name the update's "outcome" event and the history give an outcome.
const char* UploadOutcomeName(UpdateOutcome outcome);

class UpdateWatch final : public ForwardingDialogs {
 public:
  explicit UpdateWatch(UserDialogs& inner) : ForwardingDialogs(inner) {}

  // An update run on `core` begins: what was recorded before is forgotten,
  // the line's counters are taken as they stand.
  void Begin(const Core& core);
  // The record of the run begun last, as `report` tells its end: time,
  // port, instrument, package, section versions before and after, message
  // boxes (the report's), blocks, line trouble, read-back, update log,
  // settings backup, duration. The caller adds what only it knows (program,
  // exit code).
  HistoryRecord Record(const Core& core, const UpdateReport& report) const;

  // The progress window opening and closing: the instrument before and
  // after the run. Every other call goes to the dialogs watched.
  void ShowProgressWindow() override;
  void CloseProgressWindow() override;

 private:
  const Core* core_ = nullptr;  // of the run begun last
  std::string time_;
  std::chrono::steady_clock::time_point started_{};
  LineTrouble trouble_;
  BlockTraffic traffic_;
  // The instrument as the connection read it, taken when the progress
  // window opens (before the run changes the picture), and the picture the
  // run left, taken when it closes (before the instrument is let go, which
  // empties the datamaps). The line's trouble is counted in between.
  bool before_taken_ = false;
  HistoryRecord before_;
  bool after_taken_ = false;
  HistoryRecord after_;
  LineTrouble trouble_after_;
};

// The data folder's history file.
std::string HistoryPath(const Core& core);

}  // namespace lagunor
