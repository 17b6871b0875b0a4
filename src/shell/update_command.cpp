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
#include "shell/instrument_blocks.h"
#include "shell/plan_command.h"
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

bool UpdateCommand::CheckPackage() {
  AppState& app = c_.app;
  app.PackageFile = app.PackagePath;
  app.CheckedPackage = nullptr;
  app.PackageChecked = false;
  if (!PackageExists(app.PackageFile)) {
    // The path tried follows the fixed text, on a line of its own.
    c_.ui.MessageBox("Couldn't find firmware update file!\r\n" + app.PackageFile, "Couldn't find file!",
                     MsgButtons::Ok, MsgIcon::Critical);
    return false;
  }

  const package::FirstItemsResult first = package::CheckFirstItems(app.PackageFile, app.ProductID);
  if (!first.Ok()) {
    const package::PackageMessage m = package::MessageFor(first, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
  }

  // The package is read once: the bytes checked here are the bytes the
  // engine applies.
  package::Validation checked;
  std::string snapshot;
  app.PackageOrigin = {};
  if (!package::ReadSnapshot(app.PackageFile, snapshot, checked.Reason)) {
    checked.Refused = true;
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
    checked = package::ValidateText(std::move(snapshot));
  }
  if (checked.Refused) {
    const package::PackageMessage m = package::ValidationFailedMessage(checked.Reason, texts::kAppTitle);
    c_.ui.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
  }

  app.CheckedPackage = std::move(checked.Checked);
  app.PackageChecked = true;
  app.PackageDigest = app.CheckedPackage->Digest();
  app.PackageSize = app.CheckedPackage->Size();
  // The signer (or why the signature beside it does not count) on the
  // status line; nothing when the package has none and no key is installed.
  if (const std::string signer = package::OriginStatusText(app.PackageOrigin); !signer.empty()) {
    c_.main.SetCommStatus(signer);
  }
  return true;
}

UploadOutcome UpdateCommand::Upload() {
  before_.reset();
  after_.reset();
  current_.reset();
  pruned_.clear();
  serial_ = 0;
  c_.app.SettingsBackupPath.clear();
  const std::int64_t started = c_.host.NowMs();
  const UploadOutcome outcome = Run();
  log_lock_.Release();
  // The package is checked anew for every update: its bytes go.
  c_.app.CheckedPackage = nullptr;
  const RunResult& run = c_.progress.LastRun();
  const std::int64_t ended = c_.progress.LastRunEndedMs() != 0 ? c_.progress.LastRunEndedMs() : c_.host.NowMs();
  summary_ = Summarize(outcome, serial_, before_ ? &*before_ : nullptr, after_ ? &*after_ : nullptr,
                       run.blocks_written, run.verified, static_cast<double>(ended - started) / 1000.0);
  return outcome;
}

bool UpdateCommand::InstrumentIsCurrent(const package::Package& package) {
  InstrumentBlocks blocks(c_);
  const engine::UpdatePlan plan =
      engine::MakePlan(c_.pic, blocks, package, PlanInputFor(c_, package, engine::PlanAnswers::Cautious));
  // A question the update would ask is the user's to answer.
  if (plan.kind != engine::UpdatePlan::Kind::Update) return false;
  current_ = plan.branch.current;
  return plan.branch.current.all;
}

bool UpdateCommand::SaveSettingsFirst() {
  const BackupResult saved = c_.backup.SaveConnected();
  if (saved.status == BackupStatus::Saved) {
    c_.app.SettingsBackupPath = saved.path;
    pruned_ = saved.pruned;
    return true;
  }
  // Nothing to keep: nothing to lose.
  if (saved.nothing_to_save) return true;
  c_.ui.MessageBox("The instrument's settings could not be saved before the update: " + saved.reason +
                       " The update stops here; nothing was written to the instrument.",
                   "Settings not saved", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

UploadOutcome UpdateCommand::Run() {
  AppState& app = c_.app;
  if (app.PackagePath.empty()) return UploadOutcome::NothingToDo;
  // No port search from here to the last message box.
  const PortSearch::Hold hold(c_.search);

  if (!CheckPackage()) return UploadOutcome::PackageRefused;

  if (!ReserveLog()) return UploadOutcome::UpdateLogBusy;

  app.ProgressWindowClosed = false;
  connecting_ = true;
  const bool connected = c_.session.Connect().Connected();
  connecting_ = false;
  if (!connected) return UploadOutcome::ConnectionFailed;
  // The instrument may have answered on another port than the one reserved.
  if (!ReserveLog()) {
    c_.session.DisconnectAndReset();
    return UploadOutcome::UpdateLogBusy;
  }
  before_ = engine::RowsOf(c_.pic);
  serial_ = c_.pic.SerialNumber;
  if (app.SkipIfCurrent) {
    if (InstrumentIsCurrent(*app.CheckedPackage)) {
      c_.session.DisconnectAndReset();
      return UploadOutcome::AlreadyUpToDate;
    }
  }
  // The instrument's settings are saved before anything is decided or
  // written: a restore point for every update.
  if (app.BackupBeforeUpdate && !SaveSettingsFirst()) {
    c_.session.DisconnectAndReset();
    return UploadOutcome::CancelledBeforeWrite;
  }

  const RunResult::End end = c_.progress.ShowModal();

  if (end == RunResult::End::Succeeded) {
    // The datamaps as the engine rebuilt them, before the picture is let go.
    after_ = engine::RowsOf(c_.pic);
    c_.session.DisconnectAndReset();
    c_.ui.MessageBox("Firmware upload successfully completed", "Upload Successful", MsgButtons::Ok,
                     MsgIcon::None);
    return UploadOutcome::Succeeded;
  }
  if (end != RunResult::End::CleanCancel) {
    // The failing step has released the link where it had to; the
    // instrument is not reset: the user must not cut its power.
    c_.ui.MessageBox(
        "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power "
        "without completing the upload may cause permanent damage.",
        "Upload Failed - Do not disconnect!", MsgButtons::Ok, MsgIcon::Critical);
    return UploadOutcome::UploadFailed;
  }
  c_.session.DisconnectAndReset();
  return UploadOutcome::CancelledBeforeWrite;
}

}  // namespace lagunor
