#pragma once
// What a session needs of the system it runs on: the host, the real serial
// port, the program's folder, and the termination requests (signals) that
// the session turns into the windows' rules. One implementation per system:
// Qt's event loop with POSIX signals, or the Windows host and COM ports.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/console_dialogs.h"
#include "app/cli/options.h"
#include "instrument/connection.h"
#include "link/host.h"
#include "link/serial_port.h"

namespace lagunor::cli {

class SessionPlatform {
 public:
  virtual ~SessionPlatform() = default;

  // The platform for a run with these options; `ui` learns where
  // termination requests come from while it waits for an answer.
  static std::unique_ptr<SessionPlatform> Make(const CliOptions& options, ConsoleDialogs& ui);

  virtual Host& host() = 0;
  virtual SerialPort& port() = 0;
  // `on_request` runs, from the host's event processing or from a question
  // waiting for the terminal, once for every termination request, with its
  // signal number. Systems without such requests never call it.
  virtual void OnTermination(std::function<void(int)> on_request) = 0;
  // The name of a signal, for messages.
  virtual std::string SignalName(int signo) const = 0;
  // After a search that found no instrument: one line per port that did not
  // open, with why, and what may be getting in the way.
  virtual std::vector<std::string> FailedSearchLines(const PortSearchRecord& search) const = 0;
};

}  // namespace lagunor::cli
