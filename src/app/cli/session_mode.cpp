#include "app/cli/session_mode.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/cli/console_dialogs.h"
#include "app/cli/exit_codes.h"
#include "app/cli/instrument_info.h"
#include "app/cli/session_platform.h"
#include "engine/engine.h"
#include "link/trace_port.h"
#include "shell/core.h"

namespace lagunor::cli {

namespace {

int ExitCodeFor(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::Succeeded: return kExitSuccess;
    case UploadOutcome::NothingToDo: return kExitConfiguration;
    case UploadOutcome::PackageRefused: return kExitPackageRefused;
    case UploadOutcome::ConnectionFailed: return kExitConnectionFailed;
    case UploadOutcome::CancelledBeforeWrite: return kExitCancelledBeforeWrite;
    case UploadOutcome::UploadFailed: return kExitUploadFailed;
    case UploadOutcome::UpdateLogBusy: return kExitUpdateLogBusy;
  }
  return kExitInternal;
}

// Everything a session needs, in the order it must be built and torn down.
class Session {
 public:
  explicit Session(const CliOptions& options)
      : ui_(options.AnswerYes ? AnswerPolicy::Yes : options.AnswerNo ? AnswerPolicy::No : AnswerPolicy::Ask,
            options.Quiet),
        platform_(SessionPlatform::Make(options, ui_)) {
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
    core_ = std::make_unique<Core>(platform_->host(), *port, ui_);
    core_->engine = &engine_;  // upload engine
    StartupOptions startup;
    startup.ProgramFolder = platform_->ProgramFolder();
    startup.IniFile = options.IniPath;
    startup.StartPortSearch = false;  // connect at once, as "Go" would
    const StartupResult started = core_->startup.Form_Load(startup);
    // Every process's port table starts at port 1: with --device the update
    // log is named after the device as well, so runs side by side never share one.
    core_->app.LogNameFromDevice = !options.Devices.empty();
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
  ConsoleDialogs& ui() { return ui_; }

 private:
  // What a termination request does, decided by the core by the windows' rules.
  void OnSignal(int signo) {
    if (!core_) EndNow(128 + signo);  // nothing has started yet
    const std::string name = platform_->SignalName(signo);
    switch (core_->main.OnInterruptRequest(ui_.QuestionOpen())) {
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

  ConsoleDialogs ui_;
  std::unique_ptr<SessionPlatform> platform_;
  Engine engine_;
  std::ofstream trace_file_;
  std::unique_ptr<TracePort> trace_;
  std::unique_ptr<Core> core_;
};

// After a failed connection: why the instrument's description was refused,
// when it was (the message boxes only say that a chip did not answer).
void PrintRefusal(const Core& core) {
  if (!core.link.LastRefusal.empty()) {
    std::cerr << "lagunor-update-cli: instrument description refused: " << core.link.LastRefusal << '\n';
  }
}

}  // namespace

int RunUpdateMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  if (core.app.PackagePath.empty()) {
    std::cerr << "lagunor-update-cli: no initialization file names an update package; nothing to do "
                 "(use --ini FILE)\n";
    return kExitConfiguration;
  }
  const UploadOutcome outcome = core.update.Upload();
  if (outcome == UploadOutcome::ConnectionFailed) PrintRefusal(core);
  if (session.ui().Unanswered()) return kExitUsage;
  const int code = ExitCodeFor(outcome);
  // The instrument could not be told to end the session: the user must know,
  // whatever was written.
  if ((code == kExitSuccess || code == kExitCancelledBeforeWrite) && core.app.DisconnectFailed) {
    return kExitDisconnectFailed;
  }
  return code;
}

int RunInfoMode(const CliOptions& options) {
  Session session(options);
  if (const int rc = session.Start(options); rc != kExitSuccess) return rc;
  Core& core = session.core();
  // Without an initialization file the messages still name the instrument.
  if (core.app.ProductName.empty()) core.app.ProductName = "Lagunor";
  if (!core.connection.ConnectToInstrument()) {
    PrintRefusal(core);
    return session.ui().Unanswered() ? kExitUsage : kExitConnectionFailed;
  }
  std::cout << DescribeInstrument(core.pic) << std::flush;
  core.disconnection.DisconnectAndReset();
  return core.app.DisconnectFailed ? kExitDisconnectFailed : kExitSuccess;
}

}  // namespace lagunor::cli
