#pragma once
// The update command ("Go").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "engine/update_log.h"
#include "shell/run_summary.h"

namespace lagunor {

class Core;

// The update log of the port the core holds, in its data folder.
std::string UpdateLogPath(const Core& core);

// How an update command ended; front ends map it to exit codes.
enum class UploadOutcome {
  NothingToDo,         // no package configured
  PackageRefused,      // missing, wrong product, malformed
  ConnectionFailed,    // not found, cancelled, wrong product, empty datamap
  CancelledBeforeWrite,
  UploadFailed,
  UpdateLogBusy,       // another run holds this port's update log
  Succeeded,
  AlreadyUpToDate,     // SkipIfCurrent: the instrument holds the package already; nothing written
};

class UpdateCommand {
 public:
  explicit UpdateCommand(Core& core) : c_(core) {}
  UploadOutcome Upload();
  // The package checks of the update, with their messages: the package the
  // initialization file names exists, is for this product and is valid. The
  // package as checked is kept (AppState::CheckedPackage) for the engine and
  // the plan. False when the package is refused.
  bool CheckPackage();
  // The update is connecting to the instrument (the progress window is yet
  // to open).
  bool Connecting() const { return connecting_; }

  // The last update, once its last message box is answered: what a
  // technician reads at the end of the run.
  const RunSummary& Summary() const { return summary_; }
  // The datamaps as the last update found the instrument (empty before it
  // was read).
  const std::optional<engine::DatamapRows>& RowsBefore() const { return before_; }
  // The older backups of this instrument the last update's backup replaced.
  const std::vector<std::string>& BackupsPruned() const { return pruned_; }
  // SkipIfCurrent: the plan that found what the instrument holds already.
  const std::optional<engine::CurrentSections>& Current() const { return current_; }

 private:
  UploadOutcome Run();
  // Takes the update log of the current port for this run; false (after
  // telling the user) when another run holds it.
  bool ReserveLog();
  // The settings saved before the update's first write (BackupBeforeUpdate);
  // false (after telling the user) when they could not be.
  bool SaveSettingsFirst();
  // SkipIfCurrent: the update planned as it would run; true when it would
  // change nothing the instrument holds.
  bool InstrumentIsCurrent(const package::Package& package);
  Core& c_;
  RunSummary summary_;
  std::optional<engine::DatamapRows> before_;
  std::optional<engine::DatamapRows> after_;
  std::int32_t serial_ = 0;
  std::optional<engine::CurrentSections> current_;
  std::vector<std::string> pruned_;
  // Held from before the connection to the end of the command.
  engine::UpdateLogLock log_lock_;
  bool connecting_ = false;
};

}  // namespace lagunor
