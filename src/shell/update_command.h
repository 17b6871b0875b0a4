#pragma once
// The update command ("Go").
#include <string>

#include "engine/update_log.h"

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

 private:
  UploadOutcome Run();
  // Takes the update log of the current port for this run; false (after
  // telling the user) when another run holds it.
  bool ReserveLog();
  // The settings saved before the update (--backup-first); false (after
  // telling the user) when they could not be.
  bool SaveSettingsFirst();
  Core& c_;
  // Held from before the connection to the end of the command.
  engine::UpdateLogLock log_lock_;
  bool connecting_ = false;
};

}  // namespace lagunor
