// Sessions on Windows: the Windows host and COM ports. Ctrl+C and Ctrl+Break
// in the console are termination requests (SIGINT), as on Linux.
#include "platform/windows_api.h"

#include <vector>

#include <cerrno>
#include <string>

#include <csignal>
#include <memory>

#include "app/cli/console_interrupts_win32.h"
#include "app/cli/session_platform.h"
#include "host/win32/win32_host.h"
#include "host/win32/win32_serial_port.h"

namespace lagunor::cli {

namespace {

class Win32SessionPlatform final : public SessionPlatform {
 public:
  Win32SessionPlatform(const CliOptions& options, ConsoleDialogs& ui)
      : port_(host_, options.Devices),
        interrupts_(std::make_unique<ConsoleInterrupts>(host_, [this](int signo) {
          if (on_request_) on_request_(signo);
        })) {
    // A question read from the console: Ctrl+C ends the read, and the
    // request is handed over before the answer is decided.
    ui.SetInterruptSource(-1, [this] { interrupts_->Deliver(kReadEndedWaitMs); });
  }

  Host& host() override { return host_; }
  SerialPort& port() override { return port_; }
  void OnTermination(std::function<void(int)> on_request) override { on_request_ = std::move(on_request); }
  std::string SignalName(int signo) const override {
    return signo == SIGINT ? std::string("Ctrl+C") : "signal " + std::to_string(signo);
  }
  std::vector<std::string> FailedSearchLines(const PortSearchRecord& search) const override {
    std::vector<std::string> lines;
    for (const PortOpenFailure& f : search.Failed) {
      if (f.Device.empty()) continue;  // beyond the port table: no port
      const char* why = f.Error == ENOENT                     ? "does not exist"
                        : f.Error == EBUSY || f.Error == EACCES ? "in use by another program"
                                                                : "cannot be opened";
      lines.push_back("port " + std::to_string(f.Port) + " (" + f.Device + "): " + why);
    }
    return lines;
  }

 private:
  // How long a console read that ended without input waits for the handler.
  static constexpr DWORD kReadEndedWaitMs = 250;

  Win32Host host_;
  Win32SerialPort port_;
  std::function<void(int)> on_request_;
  std::unique_ptr<ConsoleInterrupts> interrupts_;
};

}  // namespace

std::unique_ptr<SessionPlatform> SessionPlatform::Make(const CliOptions& options, ConsoleDialogs& ui) {
  return std::make_unique<Win32SessionPlatform>(options, ui);
}

}  // namespace lagunor::cli
