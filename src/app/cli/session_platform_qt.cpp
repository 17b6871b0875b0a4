// Sessions on the Qt host: the application object's event loop, QSerialPort,
// and SIGINT, SIGTERM and SIGHUP through a pipe the event loop watches.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "app/cli/session_platform.h"
#include "host/qt/port_listing.h"
#include "host/qt/qt_host.h"
#include "host/qt/qt_serial_port.h"

namespace lagunor::cli {

namespace {

// The signal handler only writes the signal number into a pipe; the event
// loop (or a question waiting for the terminal) reads it.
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

// Qt needs an application object for its event loop and serial ports.
struct QtApplication {
  int Argc = 1;
  char Name[32] = "lagunor-update-cli";
  char* Argv[2] = {Name, nullptr};
  QCoreApplication App{Argc, Argv};
};

class QtSessionPlatform final : public SessionPlatform {
 public:
  QtSessionPlatform(const CliOptions& options, ConsoleDialogs& ui) : port_(options.Devices) {
    if (signals_.fd() < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signals_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Deliver(); });
    ui.SetInterruptSource(signals_.fd(), [this] { Deliver(); });
  }

  Host& host() override { return host_; }
  SerialPort& port() override { return port_; }
  void OnTermination(std::function<void(int)> on_request) override { on_request_ = std::move(on_request); }
  std::string SignalName(int signo) const override { return ::strsignal(signo); }
  std::vector<std::string> FailedSearchLines(const PortSearchRecord& search) const override {
    return lagunor::FailedSearchLines(search, port_);
  }

 private:
  void Deliver() {
    while (const int signo = signals_.Next()) {
      if (on_request_) on_request_(signo);
    }
  }

  QtApplication app_;  // first: everything Qt below needs it
  SignalPipe signals_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QtHost host_;
  QtSerialPort port_;
  std::function<void(int)> on_request_;
};

}  // namespace

std::unique_ptr<SessionPlatform> SessionPlatform::Make(const CliOptions& options, ConsoleDialogs& ui) {
  return std::make_unique<QtSessionPlatform>(options, ui);
}

}  // namespace lagunor::cli
