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
#include "shell/core.h"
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

std::string UpdateLogPath(const Core& core) {
  const int port = core.app.CurrentPort;
  return core.app.DataFolder +
         engine::UpdateLogName(port, core.app.LogNameFromDevice ? core.port.Describe(port) : std::string());
}

bool UpdateCommand::ReserveLog() {
  std::string reason;
  if (log_lock_.Acquire(UpdateLogPath(c_), reason)) return true;
  c_.ui.MessageBox(reason +
                       " Only one update can run on a port at a time: wait until the other update has ended, then "
                       "try again. Nothing was written to the instrument.",
                   "Update log in use", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

bool UpdateCommand::CheckPackage(std::string* text) {
  AppState& app = c_.app;
  app.PackageFile = app.PackagePath;
  if (!PackageExists(app.PackageFile)) {
    c_.ui.MessageBox("Couldn't find firmware update file!", "Couldn't find file!", MsgButtons::Ok,
                     MsgIcon::Critical);
    return false;
  }

  const package::FirstItemsResult first = package::CheckFirstItems(app.PackageFile, app.ProductID);
  if (!first.Ok()) {
    const package::PackageMessage m = package::MessageFor(first, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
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
      c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
      return false;
    }
    package::LineReader reader;
    reader.OpenText(snapshot);
    package::Validate(reader, bad, reason);
  }
  if (bad) {
    const package::PackageMessage m = package::ValidationFailedMessage(reason, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
  }

  app.PackageDigest = package::Digest(snapshot);
  app.PackageSize = snapshot.size();
  app.PackageChecked = true;
  // The signer (or why the signature beside it does not count) on the
  // status line; nothing when the package has none and no key is installed.
  if (const std::string signer = package::OriginStatusText(app.PackageOrigin); !signer.empty()) {
    c_.main.SetCommStatus(signer);
  }
  if (text) {
    *text = std::move(snapshot);
  } else {
    std::string().swap(snapshot);
  }
  return true;
}

UpdateReport UpdateCommand::Upload() {
  (void)c_.dialogs.TakeBoxes();  // the record starts with this command
  c_.link.ClearRefusal();
  UpdateReport report = Run();
  log_lock_.Release();
  report.boxes = c_.dialogs.TakeBoxes();
  report.disconnect_failed = c_.app.DisconnectFailed;
  report.refusal = c_.link.LastRefusal();
  report.search = c_.connection.LastSearch();
  report.settings_backup_path = c_.app.SettingsBackupPath;
  if (report.outcome != UpdateOutcome::NothingToDo && report.outcome != UpdateOutcome::PackageRefused) {
    report.log_path = UpdateLogPath(c_);
  }
  return report;
}

bool UpdateCommand::SaveSettingsFirst() {
  const BackupResult saved = c_.backup.SaveConnected();
  if (saved.status == BackupStatus::Saved) {
    c_.app.SettingsBackupPath = saved.path;
    return true;
  }
  // Nothing to keep: nothing to lose.
  if (saved.nothing_to_save) return true;
  c_.ui.MessageBox("The instrument's settings could not be saved before the update: " + saved.reason +
                       " The update stops here; nothing was written to the instrument.",
                   "Settings not saved", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

UpdateReport UpdateCommand::Run() {
  AppState& app = c_.app;
  UpdateReport report;
  auto ended = [&report](UpdateOutcome outcome) {
    report.outcome = outcome;
    return std::move(report);
  };
  if (app.PackagePath.empty()) return ended(UpdateOutcome::NothingToDo);
  // No port search from here to the last message box.
  const PortSearch::Hold hold(c_.search);

  if (!CheckPackage(nullptr)) return ended(UpdateOutcome::PackageRefused);

  if (!ReserveLog()) return ended(UpdateOutcome::UpdateLogBusy);

  app.ProgressWindowClosed = false;
  connecting_ = true;
  const bool connected = c_.connection.ConnectToInstrument();
  connecting_ = false;
  if (!connected) return ended(UpdateOutcome::ConnectionFailed);
  // The instrument may have answered on another port than the one reserved.
  if (!ReserveLog()) {
    c_.disconnection.DisconnectAndReset();
    return ended(UpdateOutcome::UpdateLogBusy);
  }
  if (app.BackupBeforeUpdate && !SaveSettingsFirst()) {
    c_.disconnection.DisconnectAndReset();
    return ended(UpdateOutcome::CancelledBeforeWrite);
  }

  RunResult run = c_.progress.ShowModal();
  report.plan = std::move(run.records);
  report.verification = run.verification;

  if (run.end == RunResult::End::Succeeded) {
    c_.disconnection.DisconnectAndReset();
    c_.ui.MessageBox("Firmware upload successfully completed", "Upload Successful", MsgButtons::Ok,
                     MsgIcon::None);
    return ended(UpdateOutcome::Succeeded);
  }
  if (run.end != RunResult::End::CleanCancel) {
    // The failing step has released the link where it had to; the
    // instrument is not reset: the user must not cut its power.
    c_.ui.MessageBox(
        "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power "
        "without completing the upload may cause permanent damage.",
        "Upload Failed - Do not disconnect!", MsgButtons::Ok, MsgIcon::Critical);
    return ended(UpdateOutcome::UploadFailed);
  }
  c_.disconnection.DisconnectAndReset();
  return ended(UpdateOutcome::CancelledBeforeWrite);
}

}  // namespace lagunor
