#pragma once
// The update command ("Go").
#include <optional>
#include <string>
#include <vector>

#include "engine/update_log.h"
#include "engine/upload_engine.h"
#include "instrument/connection.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class BackupCommand;
class MainWindow;
class PortSearch;
class ProgressWindow;

// The update log of the current port, in the data folder.
std::string UpdateLogPath(const AppState& app, const SerialPort& port);

// What a run of the engine reads, as the application holds it now.
RunSettings RunSettingsOf(const AppState& app, const SerialPort& port);

// How an update command ended; front ends map it to exit codes.
enum class UpdateOutcome {
  NothingToDo,         // no package configured
  PackageRefused,      // missing, wrong product, malformed
  ConnectionFailed,    // not found, cancelled, wrong product, empty datamap
  CancelledBeforeWrite,
  UploadFailed,
  UpdateLogBusy,       // another run holds this port's update log
  Succeeded,
};

// What one update command did, for the front end that ran it.
struct UpdateReport {
  UpdateOutcome outcome = UpdateOutcome::NothingToDo;
  // Every message box of the command, in order, with its answer.
  std::vector<ShownBox> boxes;
  // The last letting-go of the instrument could not tell it to reset.
  bool disconnect_failed = false;
  // What the read-back found (`ran` false: there was none).
  Verification verification;
  // This port's update log (empty when the command stopped before a port
  // was known).
  std::string log_path;
  // The records the run replayed to the instrument, in order (empty when it
  // stopped before its first write was planned).
  std::vector<engine::LogRecord> plan;
  // Why the instrument's description was refused, when it was.
  std::string refusal;
  // What the connection's search for the instrument met.
  PortSearchRecord search;
  // Where the settings were saved before the update (--backup-first).
  std::string settings_backup_path;
};

class UpdateCommand {
 public:
  // `ui`: every box the command shows goes through it, and its record
  // of them is the report's.
  UpdateCommand(AppState& app, RecordedDialogs& ui, Link& link, const SerialPort& port, Connection& connection,
                Disconnection& disconnection, ProgressWindow& progress, BackupCommand& backup, PortSearch& search,
                MainWindow& main)
      : app_(app),
        ui_(ui),
        link_(link),
        port_(port),
        connection_(connection),
        disconnection_(disconnection),
        progress_(progress),
        backup_(backup),
        search_(search),
        main_(main) {}
  UpdateReport Upload();
  // The package checks of the update, with their messages: the package the
  // initialization file names exists, is for this product and is valid. Its
  // digest is recorded for the engine. The checked bytes; nothing when the
  // package is refused.
  std::optional<std::string> CheckPackage();
  // The update is connecting to the instrument (the progress window is yet
  // to open).
  bool Connecting() const { return connecting_; }

 private:
  // The command up to its last message box: the outcome, and what the
  // engine's run found when it ran.
  UpdateReport Run();
  // Takes the update log of the current port for this run; false (after
  // telling the user) when another run holds it.
  bool ReserveLog();
  // The settings saved before the update (--backup-first); false (after
  // telling the user) when they could not be.
  bool SaveSettingsFirst();
  AppState& app_;
  RecordedDialogs& ui_;
  Link& link_;
  const SerialPort& port_;
  Connection& connection_;
  Disconnection& disconnection_;
  ProgressWindow& progress_;
  BackupCommand& backup_;
  PortSearch& search_;
  MainWindow& main_;
  // Held from before the connection to the end of the command.
  engine::UpdateLogLock log_lock_;
  bool connecting_ = false;
};

}  // namespace lagunor
