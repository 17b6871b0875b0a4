// --ports on Windows: the port table as the program numbers it (COM1 to
// COM99, or the --device list), and whether each port opens or why not. The
// machine's table lists only the ports that exist. Each port is opened and
// closed once; nothing is read or written.
#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "app/cli/exit_codes.h"
#include "app/cli/ports_mode.h"
#include "host/win32/win32_host.h"
#include "host/win32/win32_serial_port.h"
#include "platform/json_text.h"

namespace lagunor::cli {

namespace {

struct Status {
  const char* Status;
  const char* Reason;
};

Status StatusOf(int error) {
  switch (error) {
    case 0: return {"opens", "opens"};
    case ENOENT: return {"does_not_exist", "does not exist"};
    case EBUSY:
    case EACCES: return {"in_use", "in use by another program"};
    case ENOTTY: return {"not_a_serial_port", "not a serial port"};
    default: return {"other", "cannot be opened"};
  }
}

}  // namespace

int RunPortsMode(const CliOptions& options, std::ostream& out) {
  Win32Host host;
  Win32SerialPort port(host, options.Devices);
  const bool given = !options.Devices.empty();
  const int last = given ? static_cast<int>(options.Devices.size()) : 99;
  nlohmann::json ports = nlohmann::json::array();
  std::string text = std::string(PortListHeading(given ? PortTableOrigin::Devices : PortTableOrigin::Machine)) + "\n";
  for (int n = 1; n <= last; ++n) {
    if (!port.SetCommPort(n)) continue;
    const bool opened = port.SetPortOpen(true);
    const int error = opened ? 0 : port.LastOpenError();
    if (opened) port.SetPortOpen(false);
    if (!given && error == ENOENT) continue;  // no such COM port on this machine
    const Status s = StatusOf(error);
    const std::string device = port.Describe(n);
    text += "port " + std::to_string(n) + ": " + device + ": " + s.Reason + "\n";
    ports.push_back({{"port", n},
                     {"device", device},
                     {"description", nullptr},
                     {"manufacturer", nullptr},
                     {"usb", nullptr},
                     {"opens", opened},
                     {"status", s.Status},
                     {"reason", s.Reason},
                     {"errno", opened ? nlohmann::json(nullptr) : nlohmann::json(error)},
                     {"holders", nlohmann::json::array()}});
  }
  if (ports.empty()) text += "none (name one with --device)\n";
  if (options.Json) {
    nlohmann::json doc{{"schema", kPortsSchema},
                       {"source", given ? "device" : "machine"},
                       {"ports", ports},
                       {"warnings", nlohmann::json::array()}};
    out << JsonText(doc, 2) << '\n';
  } else {
    out << text;
  }
  return kExitSuccess;
}

}  // namespace lagunor::cli
