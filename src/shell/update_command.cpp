#include "shell/update_command.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "package/first_items.h"
#include "package/origin.h"
#include "package/snapshot.h"
#include "package/validator.h"
#include "shell/backup_command.h"
#include "shell/main_window.h"
#include "shell/port_search.h"
#include "shell/progress_window.h"
#include "shell/texts.h"

namespace lagunor {

namespace {

// A folder at the path is no package; anything else that is there is
// opened, and the package checks say why if it cannot be read.
bool PackageExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

std::string UpdateLogPath(const AppState& app, const SerialPort& port) {
  const int current = app.CurrentPort;
  return app.DataFolder +
         engine::UpdateLogName(current, app.LogNameFromDevice ? port.Describe(current) : std::string());
}

RunSettings RunSettingsOf(const AppState& app, const SerialPort& port) {
  RunSettings s;
  s.ProductName = app.ProductName;
  s.ProductID = app.ProductID;
  s.NewFirmwareVersion = app.NewFirmwareVersion;
  s.PackageFile = app.PackageFile;
  s.PackageChecked = app.PackageChecked;
  s.PackageDigest = app.PackageDigest;
  s.PackageSize = app.PackageSize;
  s.LogPath = UpdateLogPath(app, port);
  return s;
}

bool UpdateCommand::ReserveLog() {
  std::string reason;
  if (log_lock_.Acquire(UpdateLogPath(app_, port_), reason)) return true;
  ui_.MessageBox(reason +
                     " Only one update can run on a port at a time: wait until the other update has ended, then "
                     "try again. Nothing was written to the instrument.",
                 "Update log in use", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

std::optional<std::string> UpdateCommand::CheckPackage() {
  AppState& app = app_;
  app.PackageFile = app.PackagePath;
  if (!PackageExists(app.PackageFile)) {
    ui_.MessageBox("Couldn't find firmware update file!", "Couldn't find file!", MsgButtons::Ok,
                   MsgIcon::Critical);
    return std::nullopt;
  }

  const package::FirstItemsResult first = package::CheckFirstItems(app.PackageFile, app.ProductID);
  if (!first.Ok()) {
    const package::PackageMessage m = package::MessageFor(first, texts::kAppTitle);
    ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return std::nullopt;
  }

  // The package is checked from a snapshot whose digest the engine compares
  // with its own: what is written is exactly what was checked.
  bool bad = false;
  std::string reason;
  std::string snapshot;
  app.PackageChecked = false;
  app.PackageOrigin = {};
  if (!package::ReadSnapshot(app.PackageFile, snapshot, reason)) {
    bad = true;
  } else {
    // Its origin first: with a trusted key installed, nothing that its
    // maker did not sign is looked into further.
    app.PackageOrigin = package::CheckOrigin(app.PackageFile, snapshot,
                                             package::TrustedKeyFolders({app.DataFolder, app.ProgramFolder}));
    if (app.PackageOrigin.Refused()) {
      const package::PackageMessage m = package::OriginRefusal(app.PackageOrigin);
      ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
      return std::nullopt;
    }
    package::LineReader reader;
    reader.OpenText(snapshot);
    package::Validate(reader, bad, reason);
  }
  if (bad) {
    const package::PackageMessage m = package::ValidationFailedMessage(reason, texts::kAppTitle);
    ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return std::nullopt;
  }

  app.PackageDigest = package::Digest(snapshot);
  app.PackageSize = snapshot.size();
  app.PackageChecked = true;
  // The signer (or why the signature beside it does not count) on the
  // status line; nothing when the package has none and no key is installed.
  if (const std::string signer = package::OriginStatusText(app.PackageOrigin); !signer.empty()) {
    main_.SetCommStatus(signer);
  }
  return snapshot;
}

UpdateReport UpdateCommand::Upload() {
  (void)ui_.TakeBoxes();  // the record starts with this command
  link_.ClearRefusal();
  UpdateReport report = Run();
  log_lock_.Release();
  report.boxes = ui_.TakeBoxes();
  report.disconnect_failed = app_.DisconnectFailed;
  report.refusal = link_.LastRefusal();
  report.search = connection_.LastSearch();
  report.settings_backup_path = app_.SettingsBackupPath;
  if (report.outcome != UpdateOutcome::NothingToDo && report.outcome != UpdateOutcome::PackageRefused) {
    report.log_path = UpdateLogPath(app_, port_);
  }
  return report;
}

bool UpdateCommand::SaveSettingsFirst() {
  const BackupResult saved = backup_.SaveConnected();
  if (saved.status == BackupStatus::Saved) {
    app_.SettingsBackupPath = saved.path;
    return true;
  }
  // Nothing to keep: nothing to lose.
  if (saved.nothing_to_save) return true;
  ui_.MessageBox("The instrument's settings could not be saved before the update: " + saved.reason +
                     " The update stops here; nothing was written to the instrument.",
                 "Settings not saved", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

UpdateReport UpdateCommand::Run() {
  AppState& app = app_;
  UpdateReport report;
  auto ended = [&report](UpdateOutcome outcome) {
    report.outcome = outcome;
    return std::move(report);
  };
  if (app.PackagePath.empty()) return ended(UpdateOutcome::NothingToDo);
  // No port search from here to the last message box.
  const PortSearch::Hold hold(search_);

  if (!CheckPackage()) return ended(UpdateOutcome::PackageRefused);

  if (!ReserveLog()) return ended(UpdateOutcome::UpdateLogBusy);

  app.ProgressWindowClosed = false;
  connecting_ = true;
  const bool connected = connection_.ConnectToInstrument();
  connecting_ = false;
  if (!connected) return ended(UpdateOutcome::ConnectionFailed);
  // The instrument may have answered on another port than the one reserved.
  if (!ReserveLog()) {
    disconnection_.DisconnectAndReset();
    return ended(UpdateOutcome::UpdateLogBusy);
  }
  if (app.BackupBeforeUpdate && !SaveSettingsFirst()) {
    disconnection_.DisconnectAndReset();
    return ended(UpdateOutcome::CancelledBeforeWrite);
  }

  RunResult run = progress_.ShowModal(RunSettingsOf(app_, port_));
  report.plan = std::move(run.records);
  report.verification = run.verification;

  if (run.end == RunResult::End::Succeeded) {
    disconnection_.DisconnectAndReset();
    ui_.MessageBox("Firmware upload successfully completed", "Upload Successful", MsgButtons::Ok,
                   MsgIcon::None);
    return ended(UpdateOutcome::Succeeded);
  }
  if (run.end != RunResult::End::CleanCancel) {
    // The failing step has released the link where it had to; the
    // instrument is not reset: the user must not cut its power.
    ui_.MessageBox(
        "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power "
        "without completing the upload may cause permanent damage.",
        "Upload Failed - Do not disconnect!", MsgButtons::Ok, MsgIcon::Critical);
    return ended(UpdateOutcome::UploadFailed);
  }
  disconnection_.DisconnectAndReset();
  return ended(UpdateOutcome::CancelledBeforeWrite);
}

}  // namespace lagunor
