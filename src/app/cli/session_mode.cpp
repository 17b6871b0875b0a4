#include "app/cli/session_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <cstring>
#include <system_error>

#include "app/cli/console_dialogs.h"
#include "app/cli/exit_codes.h"
#include "app/cli/instrument_info.h"
#include "engine/engine.h"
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
    case UploadOutcome::UpdateLogBusy: return kExitUpdateLogBusy;
  }
  return kExitInternal;
}

// SIGINT, SIGTERM and SIGHUP: the handler only writes the signal number into
// a pipe; the event loop (or a question waiting for the terminal) reads it
// and the core decides by the windows' rules what the signal does.
int g_signal_write_fd = -1;

extern "C" void OnTerminationSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  if (g_signal_write_fd >= 0) (void)!::write(g_signal_write_fd, &byte, 1);
  errno = saved;
}

class SignalPipe {
 public:
  SignalPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_write_fd = write_fd_;
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : kSignals) ::sigaction(signo, &sa, &old_[Index(signo)]);
  }
  ~SignalPipe() {
    if (read_fd_ < 0) return;
    for (int signo : kSignals) ::sigaction(signo, &old_[Index(signo)], nullptr);
    g_signal_write_fd = -1;
    ::close(read_fd_);
    ::close(write_fd_);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_fd_; }
  // The next signal number waiting, or 0.
  int Next() {
    unsigned char byte = 0;
    return read_fd_ >= 0 && ::read(read_fd_, &byte, 1) == 1 ? byte : 0;
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static int Index(int signo) { return signo == SIGINT ? 0 : signo == SIGTERM ? 1 : 2; }
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_[3] {};
};

// Everything a session needs, in the order it must be built and torn down.
class Session {
 public:
  explicit Session(const CliOptions& options)
      : real_port_(options.Devices),
        ui_(options.AnswerYes ? AnswerPolicy::Yes : options.AnswerNo ? AnswerPolicy::No : AnswerPolicy::Ask,
            options.Quiet) {
    if (signals_.fd() >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(signals_.fd(), QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnSignals(); });
      ui_.SetInterruptSource(signals_.fd(), [this] { OnSignals(); });
    }
  }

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
    ParseVerifyMode(options.Verify, engine_.verify);
    core_->engine = &engine_;  // upload engine
    StartupOptions startup;
    startup.ProgramFolder = ProgramFolder();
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
  // What the pending signals do, decided by the core on the event loop.
  void OnSignals() {
    while (const int signo = signals_.Next()) {
      if (!core_) {
        EndNow(128 + signo);  // nothing has started yet
        return;
      }
      switch (core_->main.OnInterruptRequest(ui_.QuestionOpen())) {
        case InterruptAction::RefusedUploading:
        case InterruptAction::RefusedConnecting:
          break;  // the core has said why; the run goes on to its own end
        case InterruptAction::AnswerCautious:
          ui_.CancelQuestion();
          break;
        case InterruptAction::ProgressClosed:
          std::fprintf(stderr, "lagunor-update-cli: %s: the progress window is closed; the update stops\n",
                       ::strsignal(signo));
          std::fflush(stderr);
          ui_.CancelQuestion();  // whatever is asked from now on: the cautious answer
          break;
        case InterruptAction::EndAfterRelease:
          std::fprintf(stderr, "lagunor-update-cli: %s: ending once the instrument is released\n",
                       ::strsignal(signo));
          std::fflush(stderr);
          // Every mode ends as soon as its last call into the core returns.
          ui_.CancelQuestion();
          break;
        case InterruptAction::EndRun:
          EndNow(128 + signo);
          return;
      }
    }
  }

  // Ends the run where it stands: nothing holds the instrument. The port is
  // released and what was written is flushed.
  [[noreturn]] void EndNow(int code) {
    if (real_port_.PortOpen()) real_port_.SetPortOpen(false);
    if (trace_file_.is_open()) trace_file_.flush();
    std::fprintf(stderr, "lagunor-update-cli: %s: ended\n", ::strsignal(code - 128));
    std::fflush(nullptr);
    ::_exit(code);
  }

  SignalPipe signals_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QtHost host_;
  QtSerialPort real_port_;
  ConsoleDialogs ui_;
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
  const int code = ExitCodeFor(outcome);
  // The instrument could not be told to end the session: the user must know,
  // whatever was written.
  if ((code == kExitSuccess || code == kExitCancelledBeforeWrite) && core.app.DisconnectFailed) {
    return kExitDisconnectFailed;
  }
  return code;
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
  return core.app.DisconnectFailed ? kExitDisconnectFailed : kExitSuccess;
}

}  // namespace lagunor::cli
