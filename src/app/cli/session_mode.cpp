#include "app/cli/session_mode.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/check_mode.h"
#include "app/cli/console_dialogs.h"
#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "app/cli/instrument_info.h"
#include "app/cli/json_output.h"
#include "app/cli/plan_text.h"
#include "app/cli/session_platform.h"
#include "app/cli/snapshot_file.h"
#include "engine/engine.h"
#include "host/program_folder.h"
#include "link/trace_port.h"
#include "platform/file_path.h"
#include "shell/core.h"
#include "shell/snapshot.h"
#include "shell/update_record.h"

namespace lagunor::cli {

namespace {

// The port and the instrument's serial number (0 until it is read).
nlohmann::json Identity(const Core& core) {
  std::string port = core.Port.Describe(core.App.CurrentPort);
  if (port.empty()) port = "Comm " + std::to_string(core.App.CurrentPort);
  return nlohmann::json{{"port", port}, {"serial_number", core.Pic.SerialNumber}};
}

int ExitCodeFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Succeeded: return kExitSuccess;
    case UpdateOutcome::NothingToDo: return kExitConfiguration;
    case UpdateOutcome::PackageRefused: return kExitPackageRefused;
    case UpdateOutcome::ConnectionFailed: return kExitConnectionFailed;
    case UpdateOutcome::CancelledBeforeWrite: return kExitCancelledBeforeWrite;
    case UpdateOutcome::UploadFailed: return kExitUploadFailed;
    case UpdateOutcome::UpdateLogBusy: return kExitUpdateLogBusy;
    case UpdateOutcome::DataFolderUnwritable: return kExitCancelledBeforeWrite;
    case UpdateOutcome::AlreadyUpToDate: return kExitSuccess;
  }
  return kExitInternal;
}

// The command line's dialogs; with --json the update's events go to standard
// output, one JSON object a line, and everything else to standard error.
class SessionDialogs : public ConsoleDialogs {
 public:
  SessionDialogs(AnswerPolicy policy, bool quiet, bool json)
      : ConsoleDialogs(policy, quiet, json ? stderr : stdout), json_(json) {}

  // What every event carries: the instrument's serial number and the port.
  std::function<nlohmann::json()> Identity;
  // The package's signature as its check found it, for the "plan" event.
  std::function<nlohmann::json()> Signature;
  // What the update writes that the instrument holds already, for the
  // "plan" event.
  std::function<nlohmann::json(const std::vector<engine::LogRecord>&)> Current;

  void Event(const char* kind, nlohmann::json fields) {
    if (!json_) return;
    nlohmann::json line{{"schema", json::kEventSchema}, {"event", kind}};
    if (Identity) line.update(Identity());
    if (fields.is_object()) line.update(fields);
    std::fputs(json::Line(line).c_str(), stdout);
    std::fflush(stdout);
  }

  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    const MsgAnswer answer = ConsoleDialogs::MessageBox(text, caption, buttons, icon);
    Messages.push_back(nlohmann::json{{"caption", caption}, {"text", text}});
    return answer;
  }
  void ShowProgressWindow() override {
    ConsoleDialogs::ShowProgressWindow();
    Event("connected", {});
  }
  // The update log as the run replays it: the "plan" event.
  void OnUpdate(const event::Planned& planned) override {
    ConsoleDialogs::OnUpdate(planned);
    if (!json_) return;
    nlohmann::json chips = nlohmann::json::object();
    std::int64_t blocks = 0, eots = 0;
    for (const auto& r : planned.Records) {
      if (r.Eot) {
        ++eots;
        continue;
      }
      ++blocks;
      const std::string chip = std::to_string(r.Chip + 1);
      chips[chip] = chips.value(chip, 0) + 1;
    }
    nlohmann::json fields{{"blocks", blocks}, {"eots", eots}, {"writes_per_chip", chips}};
    if (Signature) fields["signature"] = Signature();
    if (Current) fields.update(Current(planned.Records));
    Event("plan", std::move(fields));
  }
  // The writing's "progress" and the read-back's "verify" events, one for
  // every percent reached.
  void OnUpdate(const event::Progress& progress) override {
    ConsoleDialogs::OnUpdate(progress);
    if (progress.Total <= 0) return;
    if (progress.Done == 0) {
      if (progress.Phase == event::Phase::Writing) written_percent_ = -1;
      return;
    }
    const auto percent = static_cast<int>(progress.Done * 100 / progress.Total);
    const char* kind = nullptr;
    switch (progress.Phase) {
      case event::Phase::Writing:
        if (percent == written_percent_) return;
        written_percent_ = percent;
        kind = "progress";
        break;
      case event::Phase::Verifying:
        if (percent == verified_percent_) return;
        verified_percent_ = percent;
        kind = "verify";
        break;
      case event::Phase::Reading:
        return;
    }
    Event(kind, {{"done", progress.Done}, {"total", progress.Total}, {"percent", percent}});
  }

  nlohmann::json Messages = nlohmann::json::array();

 private:
  bool json_;
  int written_percent_ = -1;
  int verified_percent_ = -1;
};

// Everything a session needs, in the order it must be built and torn down.
class Session {
 public:
  explicit Session(const CliOptions& options)
      : ui_(options.AnswerYes ? AnswerPolicy::Yes
            : options.AnswerNo ? AnswerPolicy::No
            // The runs that write nothing to the instrument.
            : options.Info || options.Plan || !options.SnapshotPath.empty() || options.Backup
                ? AnswerPolicy::AskElseYes
                : AnswerPolicy::Ask,
            options.Quiet, options.Json),
        platform_(SessionPlatform::Make(options, ui_)) {
    ui_.SetPortNames(options.Devices);
    platform_->OnTermination([this](int signo) { OnSignal(signo); });
  }

  // Opens the trace and runs startup; a non-zero exit code when it fails.
  int Start(const CliOptions& options) {
    SerialPort* port = &platform_->port();
    if (!options.TracePath.empty()) {
      trace_file_.open(options.TracePath, std::ios::out | std::ios::trunc);
      if (!trace_file_) {
        std::cerr << "lagunor-update-cli: cannot write the trace file " << options.TracePath << '\n';
        return kExitUsage;
      }
      trace_ = std::make_unique<TracePort>(platform_->port(), platform_->host(), trace_file_);
      port = trace_.get();
    }
    core_ = std::make_unique<Core>(platform_->host(), *port, watch_);
    engine_.Verify = ParseVerifyMode(options.Verify).value_or(engine_.Verify);
    core_->UseEngine(engine_);
    ui_.Identity = [this] { return Identity(*core_); };
    ui_.Signature = [this] { return json::Signature(core_->App.PackageOrigin); };
    ui_.Current = [this](const std::vector<engine::LogRecord>& records) {
      // The engine has decided: the picture holds the rebuilt datamaps.
      const auto& before = core_->Update.RowsBefore();
      if (!before) return nlohmann::json::object();
      return json::Current(
          engine::CompareWithInstalled(*before, engine::RowsOf(core_->Pic), records, engine_.PackageSections()));
    };
    StartupOptions startup;
    startup.ProgramFolder = lagunor::ProgramFolder();
    startup.IniFile = options.IniPath;
    startup.StartPortSearch = false;  // connect at once, as "Go" would
    startup.PackageFile = options.PackagePath;
    startup.DevicesGiven = !options.Devices.empty();
    const StartupResult started = core_->Startup.Start(startup);
    switch (started) {
      case StartupResult::Ready: return kExitSuccess;
      case StartupResult::IniCorrupt: return kExitConfiguration;
      case StartupResult::IniMissing:
        std::cerr << "lagunor-update-cli: initialization file not found: " << options.IniPath << '\n';
        return kExitConfiguration;
    }
    return kExitInternal;
  }

  Core& core() { return *core_; }
  SessionDialogs& ui() { return ui_; }
  UpdateWatch& watch() { return watch_; }
  const SessionPlatform& platform() const { return *platform_; }

 private:
  // What a termination request does, decided by the core by the windows' rules.
  void OnSignal(int signo) {
    if (!core_) EndNow(128 + signo);  // nothing has started yet
    const std::string name = platform_->SignalName(signo);
    switch (core_->Main.OnInterruptRequest(ui_.QuestionOpen())) {
      case InterruptAction::RefusedUploading:
      case InterruptAction::RefusedConnecting:
        break;  // the core has said why; the run goes on to its own end
      case InterruptAction::AnswerCautious:
        ui_.CancelQuestion();
        break;
      case InterruptAction::ProgressClosed:
        std::fprintf(stderr, "lagunor-update-cli: %s: the progress window is closed; the update stops\n",
                     name.c_str());
        std::fflush(stderr);
        ui_.CancelQuestion();  // whatever is asked from now on: the cautious answer
        break;
      case InterruptAction::CancelWhenConnected:
        std::fprintf(stderr, "lagunor-update-cli: %s: the update stops once connected; nothing is written\n",
                     name.c_str());
        std::fflush(stderr);
        ui_.CancelQuestion();
        break;
      case InterruptAction::EndAfterRelease:
        std::fprintf(stderr, "lagunor-update-cli: %s: ending once the instrument is released\n", name.c_str());
        std::fflush(stderr);
        // Every mode ends as soon as its last call into the core returns.
        ui_.CancelQuestion();
        break;
      case InterruptAction::EndRun:
        EndNow(128 + signo);
    }
  }

  // Ends the run where it stands: nothing holds the instrument. The port is
  // released and what was written is flushed.
  [[noreturn]] void EndNow(int code) {
    SerialPort& port = platform_->port();
    if (port.PortOpen()) port.SetPortOpen(false);
    if (trace_file_.is_open()) trace_file_.flush();
    std::fprintf(stderr, "lagunor-update-cli: %s: ended\n", platform_->SignalName(code - 128).c_str());
    std::fflush(nullptr);
    std::_Exit(code);
  }

  SessionDialogs ui_;
  UpdateWatch watch_{ui_};  // what the core shows goes through it to ui_
  std::unique_ptr<SessionPlatform> platform_;
  Engine engine_;
  std::ofstream trace_file_;
  std::unique_ptr<TracePort> trace_;
  std::unique_ptr<Core> core_;
};

// After a failed connection: why the instrument's description was refused,
// when it was (the message boxes only say that a chip did not answer).
void PrintRefusal(const std::string& refusal) {
  if (!refusal.empty()) std::cerr << "lagunor-update-cli: instrument description refused: " << refusal << '\n';
}

// After a search that found no instrument: why each port of the table did
// not open, and what may be getting in the way.
void PrintFailedSearch(const Session& session, const PortSearchRecord& search) {
  if (!search.NoInstrument) return;
  for (const std::string& line : session.platform().FailedSearchLines(search)) {
    std::cerr << "lagunor-update-cli: " << line << '\n';
  }
}

}  // namespace

namespace {

// The exit code of a session mode that let the instrument go: the
// disconnect's failure is reported whatever else happened, unless the run
// already failed.
int AfterRelease(bool disconnect_failed, int code) {
  if ((code == kExitSuccess || code == kExitCancelledBeforeWrite) && disconnect_failed) return kExitDisconnectFailed;
  return code;
}
int AfterRelease(const Core& core, int code) { return AfterRelease(core.App.DisconnectFailed, code); }

// After a connection that failed: what the user can act on, on standard
// error, and the exit code.
int ConnectionFailed(Session& session, const Core& core) {
  PrintRefusal(core.App.LastRefusal);
  PrintFailedSearch(session, core.App.LastSearch);
  return session.ui().Unanswered() ? kExitUsage : kExitConnectionFailed;
}

// One JSON document on standard output: its schema, the port and the
// instrument's serial number, then `fields`.
void PrintDocument(const char* schema, const Core& core, const nlohmann::json& fields) {
  nlohmann::json doc{{"schema", schema}};
  doc.update(Identity(core));
  doc.update(fields);
  std::cout << json::Line(doc) << std::flush;
}

// --skip-if-current found nothing to do.
std::string UpToDateText(const std::optional<engine::CurrentSections>& current) {
  std::string out = "Already up to date: the instrument holds every section the package would write at the same "
                    "version and CRC";
  if (current && !current->Held.empty()) {
    out += " (";
    for (std::size_t i = 0; i < current->Held.size(); ++i) {
      const auto& h = current->Held[i];
      out += (i ? ", " : "") + h.Name + " on chip " + std::to_string(h.Chip + 1);
    }
    out += ")";
  }
  return out + "; nothing written.\n";
}

// The update's exit code for one way a plan goes.
int ExitCodeFor(const engine::PlanBranch& branch) {
  if (branch.GoesAhead) return kExitSuccess;
  return branch.CleanCancel ? kExitCancelledBeforeWrite : kExitUploadFailed;
}

// Why there is no package: the initialization file read names none, or
// none was found where it was looked for.
std::string NoPackageText(const Core& core) {
  if (!core.App.IniPath.empty()) return "the initialization file " + core.App.IniPath + " names no update package";
  return "no initialization file names an update package (none at " + core.App.DataFolder +
         "Lagunor_Update.ini or " + core.App.ProgramFolder + "Lagunor_Update.ini)";
}

// The update run's record in the data folder's history. A history that
// cannot be written is said on standard error and changes nothing else.
void RecordInHistory(Session& session, const UpdateReport& report, int code) {
  HistoryRecord record = session.watch().Record(session.core(), report);
  record.Program = std::string("lagunor-update-cli ") + LAGUNOR_VERSION;
  record.ExitCode = code;
  if (const Done appended = AppendHistory(HistoryPath(session.core()), record); !appended) {
    std::cerr << "lagunor-update-cli: the update is not in the history: " << appended.Reason << '\n';
  }
}

}  // namespace

int RunUpdateMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  if (core.App.PackagePath.empty()) {
    std::cerr << "lagunor-update-cli: " << NoPackageText(core) << "; nothing to do (use --ini FILE)\n";
    return kExitConfiguration;
  }
  // Every update saves the instrument's settings first, unless told not to
  // (--backup-first asks for what is done anyway).
  core.App.BackupBeforeUpdate = !options.NoBackup;
  core.App.SkipIfCurrent = options.SkipIfCurrent;
  core.App.RestoreOntoOther = options.RestoreOntoOther;
  session.watch().Begin(core);
  const UpdateReport report = core.Update.Upload();
  if (!report.SettingsBackupPath.empty()) {
    std::cerr << "lagunor-update-cli: settings saved before the update to " << report.SettingsBackupPath << '\n';
  }
  for (const std::string& old : core.Update.BackupsPruned()) {
    std::cerr << "lagunor-update-cli: older settings backup removed (the newest " << kBackupsKept
              << " of each instrument are kept): " << old << '\n';
  }
  if (report.Outcome == UpdateOutcome::ConnectionFailed) {
    PrintRefusal(report.Refusal);
    PrintFailedSearch(session, report.Search);
  }
  if (report.Outcome == UpdateOutcome::AlreadyUpToDate && !options.Json) {
    std::cout << TerminalText(UpToDateText(core.Update.Current())) << std::flush;
  }
  const int code =
      session.ui().Unanswered() ? kExitUsage : AfterRelease(report.DisconnectFailed, ExitCodeFor(report.Outcome));
  // The record first: what is printed after it cannot lose it, and the run's
  // exit code stands whatever becomes of the printing.
  RecordInHistory(session, report, code);
  try {
    const RunSummary& summary = core.Update.Summary();
    // The run's last line: on standard output, or with --json on standard
    // error with the messages (the outcome event carries the same fields).
    (options.Json ? std::cerr : std::cout) << SummaryLine(summary) << '\n' << std::flush;
    nlohmann::json messages = nlohmann::json::array();
    for (const ShownBox& box : report.Boxes) messages.push_back(nlohmann::json{{"caption", box.Caption}, {"text", box.Text}});
    nlohmann::json fields{{"outcome", UploadOutcomeName(report.Outcome)},
                          {"exit_code", code},
                          {"disconnect_failed", report.DisconnectFailed},
                          {"messages", std::move(messages)}};
    fields.update(json::Summary(summary));
    fields["settings_backup"] = report.SettingsBackupPath.empty() ? nlohmann::json(nullptr)
                                                                    : nlohmann::json(report.SettingsBackupPath);
    if (core.Update.Current()) fields.update(json::Current(*core.Update.Current()));
    session.ui().Event("outcome", std::move(fields));
  } catch (const std::exception& e) {
    std::cerr << "lagunor-update-cli: the outcome could not be printed: " << e.what() << '\n';
  }
  return code;
}

int RunInfoMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  // Without an initialization file the messages still name the instrument.
  if (core.App.ProductName.empty()) core.App.ProductName = "Lagunor";
  if (!core.Session.Connect().Connected()) return ConnectionFailed(session, core);
  if (options.Json) {
    PrintDocument(json::kInfoSchema, core, json::Instrument(core.Pic));
  } else {
    std::cout << TerminalText(DescribeInstrument(core.Pic)) << std::flush;
  }
  core.Session.DisconnectAndReset();
  return AfterRelease(core, kExitSuccess);
}

int RunPlanMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  if (core.App.PackagePath.empty()) {
    std::cerr << "lagunor-update-cli: " << NoPackageText(core) << "; nothing to plan (use --ini FILE)\n";
    return kExitConfiguration;
  }
  // The plan's branch: the answer --yes gives, else the cautious one (what
  // an update left without an answer does).
  const engine::PlanAnswers answers =
      options.AnswerYes ? engine::PlanAnswers::Affirmative : engine::PlanAnswers::Cautious;
  core.App.RestoreOntoOther = options.RestoreOntoOther;
  const PlanResult result = core.Plan.Plan(answers);
  switch (result.Status) {
    case PlanStatus::NothingToDo: return kExitConfiguration;
    case PlanStatus::PackageRefused: return kExitPackageRefused;
    case PlanStatus::ConnectionFailed: return ConnectionFailed(session, core);
    case PlanStatus::Planned: break;
  }
  if (options.Json) {
    nlohmann::json plan = json::Plan(result.Plan);
    plan["signature"] = json::Signature(core.App.PackageOrigin);
    PrintDocument(json::kPlanSchema, core, plan);
  } else {
    std::cout << TerminalText("Signature: " + SignatureText(core.App.PackageOrigin) + "\n" + DescribePlan(result.Plan))
              << std::flush;
  }
  if (session.ui().Unanswered()) return kExitUsage;
  return AfterRelease(core, ExitCodeFor(result.Plan.Branch));
}

int RunSnapshotMode(const CliOptions& options) {
  // The document is written next to FILE and put in its place once whole:
  // a run that fails leaves an earlier FILE as it was. Whether it can be
  // written there is known before the instrument is touched.
  const std::string partial = options.SnapshotPath + ".part";
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove(FilePath(partial), ec);
  };
  if (!std::ofstream(partial, std::ios::out | std::ios::trunc | std::ios::binary)) {
    std::cerr << "lagunor-update-cli: cannot write the snapshot file " << options.SnapshotPath << '\n';
    return kExitUsage;
  }
  discard();

  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  SessionDialogs& ui = session.ui();
  // Without an initialization file the messages still name the instrument.
  if (core.App.ProductName.empty()) core.App.ProductName = "Lagunor";

  // The reading shows as the upload does: the bar with the time left on a
  // terminal, a line every tenth otherwise, a "progress" event every 1%.
  int percent_told = -1;
  SnapshotProgress progress;
  progress.Reading = [&](const event::Progress& read) {
    const std::int64_t done = read.Done;
    const std::int64_t total = read.Total;
    if (done == 0) ui.ConsoleDialogs::SetProgressRange(0, static_cast<int>(total));
    ui.ConsoleDialogs::SetProgressValue(static_cast<int>(done));
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent == percent_told) return;
    percent_told = percent;
    ui.Event("progress", {{"done", done}, {"total", total}, {"percent", percent}});
  };
  progress.Stop = [&] { return ui.Cancelled(); };

  SnapshotResult result = TakeSnapshot(core, options.AllBlocks, progress);
  ui.ConsoleDialogs::CloseProgressWindow();

  int code = kExitSuccess;
  const char* outcome = "success";
  switch (result.Status) {
    case SnapshotStatus::ConnectionFailed:
      code = ConnectionFailed(session, core);
      outcome = "connection_failed";
      break;
    case SnapshotStatus::ReadFailed:
      std::cerr << "lagunor-update-cli: " << result.Reason << "; no snapshot written\n";
      code = kExitConnectionFailed;
      outcome = "connection_failed";
      break;
    case SnapshotStatus::Stopped:
      std::cerr << "lagunor-update-cli: the reading was stopped; no snapshot written\n";
      code = kExitCancelledBeforeWrite;
      outcome = "cancelled_before_write";
      break;
    case SnapshotStatus::Taken: {
      result.Snapshot.Port = Identity(core)["port"].get<std::string>();
      std::ofstream file(partial, std::ios::out | std::ios::trunc | std::ios::binary);
      file << json::Line(SnapshotDocument(result.Snapshot));
      file.close();
      std::error_code ec;
      if (file) {
        std::filesystem::rename(FilePath(partial), FilePath(options.SnapshotPath), ec);
        if (ec) {  // a system that will not rename over a file
          std::filesystem::remove(FilePath(options.SnapshotPath), ec);
          std::filesystem::rename(FilePath(partial), FilePath(options.SnapshotPath), ec);
        }
      }
      if (!file || ec) {
        discard();
        std::cerr << "lagunor-update-cli: cannot write the snapshot file " << options.SnapshotPath << '\n';
        code = kExitUsage;
        outcome = "internal_error";
        break;
      }
      code = AfterRelease(core, kExitSuccess);
      if (!options.Json) std::cout << TerminalText(DescribeSnapshot(result.Snapshot, options.SnapshotPath)) << std::flush;
      break;
    }
  }
  ui.Event("outcome", {{"outcome", outcome},
                       {"exit_code", code},
                       {"disconnect_failed", core.App.DisconnectFailed},
                       {"messages", ui.Messages}});
  return code;
}

int RunBackupMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  // Without an initialization file the messages still name the instrument.
  if (core.App.ProductName.empty()) core.App.ProductName = "Lagunor";
  const BackupResult result = core.Backup.Backup(options.BackupPath);
  if (result.Status == BackupStatus::ConnectionFailed) return ConnectionFailed(session, core);
  if (session.ui().Unanswered()) return kExitUsage;
  const bool saved = result.Status == BackupStatus::Saved;
  if (!saved) std::cerr << "lagunor-update-cli: settings not saved: " << result.Reason << '\n';
  if (options.Json) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& s : result.Sections) {
      sections.push_back({{"chip", s.Chip + 1},
                          {"id", s.ID},
                          {"name", s.Name},
                          {"version", s.Version},
                          {"start", s.Start},
                          {"length", s.Length}});
    }
    nlohmann::json fields{{"saved", saved}, {"path", result.Path}, {"sections", sections}};
    if (!saved) fields["message"] = result.Reason;
    PrintDocument(json::kBackupSchema, core, fields);
  } else if (saved) {
    std::cout << "Settings saved to " << result.Path << '\n';
    for (const auto& s : result.Sections) {
      std::cout << "  Chip " << s.Chip + 1 << ": " << s.Name << " (section " << s.ID << "), blocks " << s.Start
                << "-" << s.Start + s.Length - 1 << ", records of " << std::abs(s.Version) << " bytes\n";
    }
    std::cout << "Restore with: lagunor-update-cli --package " << result.Path << '\n' << std::flush;
  }
  return AfterRelease(core, saved ? kExitSuccess : kExitBackupNotSaved);
}

}  // namespace lagunor::cli
