#include "app/cli/session_mode.h"

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>

#include "app/cli/console_dialogs.h"
#include "app/cli/exit_codes.h"
#include "app/cli/instrument_info.h"
#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"
#include "link/trace_port.h"
#include "shell/core.h"

namespace lagunor::cli {

namespace {

std::string ProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./") : exe.parent_path().string() + "/";
}

int ExitCodeFor(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::Succeeded: return kExitSuccess;
    case UploadOutcome::NothingToDo: return kExitConfiguration;
    case UploadOutcome::PackageRefused: return kExitPackageRefused;
    case UploadOutcome::ConnectionFailed: return kExitConnectionFailed;
    case UploadOutcome::CancelledBeforeWrite: return kExitCancelledBeforeWrite;
    case UploadOutcome::UploadFailed: return kExitUploadFailed;
    case UploadOutcome::EngineUnavailable: return kExitEngineUnavailable;
  }
  return kExitInternal;
}

// Everything a session needs, in the order it must be built and torn down.
class Session {
 public:
  explicit Session(const CliOptions& options)
      : real_port_(options.Devices),
        ui_(options.AnswerYes ? AnswerPolicy::Yes : options.AnswerNo ? AnswerPolicy::No : AnswerPolicy::Ask,
            options.Quiet) {}

  // Opens the trace and runs startup; a non-zero exit code when it fails.
  int Start(const CliOptions& options) {
    SerialPort* port = &real_port_;
    if (!options.TracePath.empty()) {
      trace_file_.open(options.TracePath, std::ios::out | std::ios::trunc);
      if (!trace_file_) {
        std::cerr << "lagunor-update-cli: cannot write the trace file " << options.TracePath << '\n';
        return kExitUsage;
      }
      trace_ = std::make_unique<TracePort>(real_port_, host_, trace_file_);
      port = trace_.get();
    }
    core_ = std::make_unique<Core>(host_, *port, ui_);
    StartupOptions startup;
    startup.ProgramFolder = ProgramFolder();
    startup.IniFile = options.IniPath;
    startup.StartPortSearch = false;  // connect at once, as "Go" would
    switch (core_->startup.Form_Load(startup)) {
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
  QtHost host_;
  QtSerialPort real_port_;
  ConsoleDialogs ui_;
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

// Qt needs an application object for its event loop and serial ports.
struct QtApplication {
  int argc = 1;
  char name[32] = "lagunor-update-cli";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

}  // namespace

int RunUpdateMode(const CliOptions& options) {
  QtApplication qt;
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
  return ExitCodeFor(outcome);
}

int RunInfoMode(const CliOptions& options) {
  QtApplication qt;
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
  return kExitSuccess;
}

}  // namespace lagunor::cli
