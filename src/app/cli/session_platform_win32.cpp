// Sessions on Windows: the Windows host and COM ports. Console interrupts
// (Ctrl+C) keep the system's default: the process ends at once.
#include "platform/windows_api.h"

#include <vector>

#include <cerrno>
#include <string>

#include "app/cli/session_platform.h"
#include "host/win32/win32_host.h"
#include "host/win32/win32_serial_port.h"

namespace lagunor::cli {

namespace {

class Win32SessionPlatform final : public SessionPlatform {
 public:
  explicit Win32SessionPlatform(const CliOptions& options) : port_(host_, options.Devices) {}

  Host& host() override { return host_; }
  SerialPort& port() override { return port_; }
  void OnTermination(std::function<void(int)>) override {}
  std::string SignalName(int signo) const override { return "signal " + std::to_string(signo); }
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
  Win32Host host_;
  Win32SerialPort port_;
};

}  // namespace

std::unique_ptr<SessionPlatform> SessionPlatform::Make(const CliOptions& options, ConsoleDialogs&) {
  return std::make_unique<Win32SessionPlatform>(options);
}

}  // namespace lagunor::cli
