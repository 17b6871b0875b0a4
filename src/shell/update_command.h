#pragma once
// The update command ("Go").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "engine/update_log.h"
#include "engine/upload_engine.h"
#include "instrument/chip_table.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"
#include "shell/run_summary.h"

namespace lagunor {

class BackupCommand;
class InstrumentSession;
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
  DataFolderUnwritable,  // the update log's lock cannot be made in the data folder
  Succeeded,
  AlreadyUpToDate,     // SkipIfCurrent: the instrument holds the package already; nothing written
};

// What one update command did, for the front end that ran it.
struct UpdateReport {
  UpdateOutcome Outcome = UpdateOutcome::NothingToDo;
  // Every message box of the command, in order, with its answer.
  std::vector<ShownBox> Boxes;
  // The last letting-go of the instrument could not tell it to reset.
  bool DisconnectFailed = false;
  // What the read-back found (`ran` false: there was none).
  lagunor::Verification Verification;
  // This port's update log (empty when the command stopped before a port
  // was known).
  std::string LogPath;
  // The records the run replayed to the instrument, in order (empty when it
  // stopped before its first write was planned).
  std::vector<engine::LogRecord> Plan;
  // Why the instrument's description was refused, when it was.
  std::string Refusal;
  // What the connection's search for the instrument met.
  PortSearchRecord Search;
  // Where the settings were saved before the update's first write.
  std::string SettingsBackupPath;
  // Blocks the run wrote and the instrument acknowledged (the read-back's
  // rewrites not counted).
  std::int64_t BlocksWritten = 0;
  // The package the checks passed: its digest and size (`package_checked`
  // false: it was refused or never read).
  bool PackageChecked = false;
  package::DigestValue PackageDigest{};
  std::uint64_t PackageSize = 0;
};

class UpdateCommand {
 public:
  // Whether a run took its port's update log.
  enum class Reserved { Yes, InUse, FolderUnwritable };
  // `ui`: every box the command shows goes through it, and its record
  // of them is the report's.
  UpdateCommand(AppState& app, const InstrumentPicture& pic, RecordedDialogs& ui, Link& link, const SerialPort& port,
                InstrumentSession& session, ProgressWindow& progress, BackupCommand& backup, PortSearch& search,
                MainWindow& main)
      : app_(app),
        pic_(pic),
        ui_(ui),
        link_(link),
        port_(port),
        session_(session),
        progress_(progress),
        backup_(backup),
        search_(search),
        main_(main) {}
  UpdateReport Upload();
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
  // The command up to its last message box: the outcome, and what the
  // engine's run found when it ran.
  UpdateReport Run();
  // Takes the update log of the current port for this run; when it cannot
  // (after telling the user), whether another run holds it or the data
  // folder cannot be written.
  Reserved ReserveLog();
  // The settings saved before the update's first write (BackupBeforeUpdate);
  // false (after telling the user) when they could not be.
  bool SaveSettingsFirst();
  // SkipIfCurrent: the update planned as it would run; true when it would
  // change nothing the instrument holds.
  bool InstrumentIsCurrent(const package::Package& package);
  AppState& app_;
  const InstrumentPicture& pic_;
  RecordedDialogs& ui_;
  Link& link_;
  const SerialPort& port_;
  InstrumentSession& session_;
  ProgressWindow& progress_;
  BackupCommand& backup_;
  PortSearch& search_;
  MainWindow& main_;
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
