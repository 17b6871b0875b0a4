#pragma once
// The update command ("Go").

namespace lagunor {

class Core;

// How an update command ended; front ends map it to exit codes.
enum class UploadOutcome {
  NothingToDo,         // no package configured
  PackageRefused,      // missing, wrong product, malformed
  ConnectionFailed,    // not found, cancelled, wrong product, empty datamap
  CancelledBeforeWrite,
  UploadFailed,
  EngineUnavailable,
  UpdateLogBusy,       // another run holds this port's update log: nothing done
  Succeeded,
};

class UpdateCommand {
 public:
  explicit UpdateCommand(Core& core) : c_(core) {}
  UploadOutcome Upload();

 private:
  Core& c_;
};

}  // namespace lagunor
