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
  const RunResult& run = c_.progress.LastRun();
  const std::int64_t ended = c_.progress.LastRunEndedMs() != 0 ? c_.progress.LastRunEndedMs() : c_.host.NowMs();
  summary_ = Summarize(outcome, serial_, before_ ? &*before_ : nullptr, after_ ? &*after_ : nullptr,
                       run.blocks_written, run.verified, static_cast<double>(ended - started) / 1000.0);
  return outcome;
}

bool UpdateCommand::InstrumentIsCurrent(const std::string& package_text) {
  InstrumentBlocks blocks(c_);
  const engine::UpdatePlan plan =
      engine::MakePlan(c_.pic, blocks, package_text, PlanInputFor(c_, engine::PlanAnswers::Cautious));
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

  // With SkipIfCurrent the update is planned first, from the checked bytes.
  std::string text;
  if (!CheckPackage(app.SkipIfCurrent ? &text : nullptr)) return UploadOutcome::PackageRefused;

  if (!ReserveLog()) return UploadOutcome::UpdateLogBusy;

  app.ProgressWindowClosed = false;
  connecting_ = true;
  const bool connected = c_.connection.ConnectToInstrument();
  connecting_ = false;
  if (!connected) return UploadOutcome::ConnectionFailed;
  // The instrument may have answered on another port than the one reserved.
  if (!ReserveLog()) {
    c_.disconnection.DisconnectAndReset();
    return UploadOutcome::UpdateLogBusy;
  }
  before_ = engine::RowsOf(c_.pic);
  serial_ = c_.pic.SerialNumber;
  if (app.SkipIfCurrent) {
    const bool current = InstrumentIsCurrent(text);
    std::string().swap(text);
    if (current) {
      c_.disconnection.DisconnectAndReset();
      return UploadOutcome::AlreadyUpToDate;
    }
  }
  // The instrument's settings are saved before anything is decided or
  // written: a restore point for every update.
  if (app.BackupBeforeUpdate && !SaveSettingsFirst()) {
    c_.disconnection.DisconnectAndReset();
    return UploadOutcome::CancelledBeforeWrite;
  }

  const RunResult::End end = c_.progress.ShowModal();

  if (end == RunResult::End::Succeeded) {
    // The datamaps as the engine rebuilt them, before the picture is let go.
    after_ = engine::RowsOf(c_.pic);
    c_.disconnection.DisconnectAndReset();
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
  c_.disconnection.DisconnectAndReset();
  return UploadOutcome::CancelledBeforeWrite;
}

}  // namespace lagunor
