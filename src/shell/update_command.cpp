#include "shell/update_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "package/first_items.h"
#include "package/origin.h"
#include "package/snapshot.h"
#include "package/validator.h"
#include "platform/file_path.h"
#include "shell/backup_command.h"
#include "shell/instrument_blocks.h"
#include "shell/instrument_session.h"
#include "shell/main_window.h"
#include "shell/plan_command.h"
#include "shell/port_search.h"
#include "shell/progress_window.h"
#include "shell/texts.h"

namespace lagunor {

namespace {

// A folder at the path is no package; anything else that is there is
// opened, and the package checks say why if it cannot be read.
bool PackageExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FilePath(path), ec) && !std::filesystem::is_directory(FilePath(path), ec);
}

// Whether the lock file beside `log_path` can be opened for writing (made,
// when it is not there): not, with the system's reason, when its folder
// cannot be written or is not there.
Done CanCreateBeside(const std::string& log_path) {
  const std::string lock = log_path + ".lock";
  errno = 0;
  std::FILE* f = std::fopen(lock.c_str(), "ab");
  if (f == nullptr) return Done::No(errno != 0 ? std::strerror(errno) : "it cannot be opened");
  std::fclose(f);
  return Done::Yes();
}

UpdateOutcome NotReserved(UpdateCommand::Reserved r) {
  return r == UpdateCommand::Reserved::FolderUnwritable ? UpdateOutcome::DataFolderUnwritable
                                                         : UpdateOutcome::UpdateLogBusy;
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
  s.Package = app.CheckedPackage;
  s.LogPath = UpdateLogPath(app, port);
  s.RestoreOntoOther = app.RestoreOntoOther;
  return s;
}

UpdateCommand::Reserved UpdateCommand::ReserveLog() {
  const std::string log = UpdateLogPath(app_, port_);
  const Done reserved = log_lock_.Acquire(log);
  if (reserved) return Reserved::Yes;
  // Held by another run, its lock file opens all the same; a folder that
  // cannot be written takes no lock file at all.
  if (const Done writable = CanCreateBeside(log); !writable) {
    ui_.MessageBox("The data folder " + app_.DataFolder + " cannot be written: " + writable.Reason +
                       ". The update keeps its update log there (with its lock), and the settings backup and the "
                       "history of updates. Make the folder writable and try again. Nothing was written to the "
                       "instrument.",
                   "Data folder not writable", MsgButtons::Ok, MsgIcon::Critical);
    return Reserved::FolderUnwritable;
  }
  ui_.MessageBox(reserved.Reason +
                     " Only one update can run on a port at a time: wait until the other update has ended, then "
                     "try again. Nothing was written to the instrument.",
                 "Update log in use", MsgButtons::Ok, MsgIcon::Critical);
  return Reserved::InUse;
}

bool UpdateCommand::CheckPackage() {
  AppState& app = app_;
  app.PackageFile = app.PackagePath;
  app.CheckedPackage = nullptr;
  if (!PackageExists(app.PackageFile)) {
    // The path tried follows the fixed text, on a line of its own.
    ui_.MessageBox("Couldn't find firmware update file!\r\n" + app.PackageFile, "Couldn't find file!",
                   MsgButtons::Ok, MsgIcon::Critical);
    return false;
  }

  const package::FirstItemsResult first = package::CheckFirstItems(app.PackageFile, app.ProductID);
  if (!first.Ok()) {
    const package::PackageMessage m = package::MessageFor(first, texts::kAppTitle);
    ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
  }

  // The package is read once: the bytes checked here are the bytes the
  // engine applies.
  package::Validation checked;
  package::Snapshot read = package::ReadSnapshot(app.PackageFile);
  std::string& snapshot = read.Text;
  app.PackageOrigin = {};
  if (!read.Result) {
    checked.Refused = true;
    checked.Reason = std::move(read.Result.Reason);
  } else {
    // Its origin first: with a trusted key installed, nothing that its
    // maker did not sign is looked into further.
    app.PackageOrigin = package::CheckOrigin(app.PackageFile, snapshot,
                                             package::TrustedKeyFolders({app.DataFolder, app.ProgramFolder}));
    if (app.PackageOrigin.Refused()) {
      const package::PackageMessage m = package::OriginRefusal(app.PackageOrigin);
      ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
      return false;
    }
    checked = package::ValidateText(std::move(snapshot));
  }
  if (checked.Refused) {
    const package::PackageMessage m = package::ValidationFailedMessage(checked.Reason, texts::kAppTitle, checked.Defect);
    ui_.MessageBox(m.Text, m.Caption, MsgButtons::Ok, m.Critical ? MsgIcon::Critical : MsgIcon::None);
    return false;
  }

  app.CheckedPackage = std::move(checked.Checked);
  // The signer (or why the signature beside it does not count) on the
  // status line; nothing when the package has none and no key is installed.
  if (const std::string signer = package::OriginStatusText(app.PackageOrigin); !signer.empty()) {
    main_.SetCommStatus(signer);
  }
  return true;
}

UpdateReport UpdateCommand::Upload() {
  (void)ui_.TakeBoxes();  // the record starts with this command
  app_.LastRefusal.clear();
  app_.LastSearch = {};
  before_.reset();
  after_.reset();
  current_.reset();
  pruned_.clear();
  serial_ = 0;
  app_.SettingsBackupPath.clear();
  const std::int64_t started = link_.Host.NowMs();
  UpdateReport report = Run();
  log_lock_.Release();
  if (app_.CheckedPackage) {
    report.PackageChecked = true;
    report.PackageDigest = app_.CheckedPackage->Digest();
    report.PackageSize = app_.CheckedPackage->Size();
  }
  // The package is checked anew for every update: its bytes go.
  app_.CheckedPackage = nullptr;
  const std::int64_t ended = progress_.LastRunEndedMs() != 0 ? progress_.LastRunEndedMs() : link_.Host.NowMs();
  summary_ = Summarize(report.Outcome, serial_, before_ ? &*before_ : nullptr, after_ ? &*after_ : nullptr,
                       report.BlocksWritten, report.Verification.Ran,
                       static_cast<double>(ended - started) / 1000.0);
  report.Boxes = ui_.TakeBoxes();
  report.DisconnectFailed = app_.DisconnectFailed;
  report.Refusal = app_.LastRefusal;
  report.Search = app_.LastSearch;
  report.SettingsBackupPath = app_.SettingsBackupPath;
  if (report.Outcome != UpdateOutcome::NothingToDo && report.Outcome != UpdateOutcome::PackageRefused) {
    report.LogPath = UpdateLogPath(app_, port_);
  }
  return report;
}

bool UpdateCommand::InstrumentIsCurrent(const package::Package& package) {
  InstrumentBlocks blocks(link_);
  const engine::UpdatePlan plan = engine::MakePlan(
      pic_, blocks, package, PlanInputFor(app_, pic_, port_, package, engine::PlanAnswers::Cautious));
  // A question the update would ask is the user's to answer.
  if (plan.Kind != engine::UpdatePlan::Kind::Update) return false;
  current_ = plan.Branch.Current;
  return plan.Branch.Current.All;
}

bool UpdateCommand::SaveSettingsFirst() {
  const BackupResult saved = backup_.SaveConnected();
  if (saved.Status == BackupStatus::Saved) {
    app_.SettingsBackupPath = saved.Path;
    pruned_ = saved.Pruned;
    return true;
  }
  // Nothing to keep: nothing to lose.
  if (saved.NothingToSave) return true;
  ui_.MessageBox("The instrument's settings could not be saved before the update: " + saved.Reason +
                     " The update stops here; nothing was written to the instrument.",
                 "Settings not saved", MsgButtons::Ok, MsgIcon::Critical);
  return false;
}

UpdateReport UpdateCommand::Run() {
  AppState& app = app_;
  UpdateReport report;
  auto ended = [&report](UpdateOutcome outcome) {
    report.Outcome = outcome;
    return std::move(report);
  };
  if (app.PackagePath.empty()) return ended(UpdateOutcome::NothingToDo);
  // No port search from here to the last message box.
  const PortSearch::Hold hold(search_);

  if (!CheckPackage()) return ended(UpdateOutcome::PackageRefused);

  if (const Reserved r = ReserveLog(); r != Reserved::Yes) return ended(NotReserved(r));

  app.ProgressWindowClosed = false;
  connecting_ = true;
  const bool connected = session_.Connect().Connected();
  connecting_ = false;
  if (!connected) return ended(UpdateOutcome::ConnectionFailed);
  // The instrument may have answered on another port than the one reserved.
  if (const Reserved r = ReserveLog(); r != Reserved::Yes) {
    session_.DisconnectAndReset();
    return ended(NotReserved(r));
  }
  before_ = engine::RowsOf(pic_);
  serial_ = pic_.SerialNumber;
  if (app.SkipIfCurrent) {
    if (InstrumentIsCurrent(*app.CheckedPackage)) {
      session_.DisconnectAndReset();
      return ended(UpdateOutcome::AlreadyUpToDate);
    }
  }
  // The instrument's settings are saved before anything is decided or
  // written: a restore point for every update.
  if (app.BackupBeforeUpdate && !SaveSettingsFirst()) {
    session_.DisconnectAndReset();
    return ended(UpdateOutcome::CancelledBeforeWrite);
  }

  RunResult run = progress_.ShowModal(RunSettingsOf(app_, port_));
  report.Plan = std::move(run.Records);
  report.Verification = run.Verification;
  // A run that says it read back what it wrote did, whatever figures it gave.
  report.Verification.Ran = run.Verification.Ran || run.Verified;
  report.BlocksWritten = run.BlocksWritten;

  if (run.End == RunResult::End::Succeeded) {
    // The datamaps as the engine rebuilt them, before the picture is let go.
    after_ = engine::RowsOf(pic_);
    session_.DisconnectAndReset();
    ui_.MessageBox("Firmware upload successfully completed", "Upload Successful", MsgButtons::Ok, MsgIcon::None);
    return ended(UpdateOutcome::Succeeded);
  }
  if (run.End != RunResult::End::CleanCancel) {
    // The failing step has released the link where it had to; the
    // instrument is not reset: the user must not cut its power.
    ui_.MessageBox(
        "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power "
        "without completing the upload may cause permanent damage.",
        "Upload Failed - Do not disconnect!", MsgButtons::Ok, MsgIcon::Critical);
    return ended(UpdateOutcome::UploadFailed);
  }
  session_.DisconnectAndReset();
  return ended(UpdateOutcome::CancelledBeforeWrite);
}

}  // namespace lagunor
