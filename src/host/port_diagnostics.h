#pragma once
// Field diagnostics for serial ports that do not work, from what Linux shows
// under /proc: which processes hold a device open, whether a program known to
// grab USB serial adapters (ModemManager, brltty) is running, and the words
// for each reason a port refuses to open. Nothing here opens a port.
#include <string>
#include <vector>

#include "instrument/connection.h"

namespace lagunor {

struct ProcessRef {
  int Pid = 0;
  std::string Name;  // the process's command name (/proc/PID/comm)
};

// A USB serial adapter among the ports; IDs -1 when not known.
struct UsbAdapter {
  std::string Device;
  int VendorId = -1;
  int ProductId = -1;
};

// A running program that gets in the way of USB serial adapters, and the fix.
struct ServiceWarning {
  std::string Program;  // "ModemManager", "brltty"
  std::vector<ProcessRef> Processes;
  std::string Text;  // one line, fix included
};

class PortDiagnostics {
 public:
  // `proc_root`: where the process file system is mounted (tests give a
  // tree of their own).
  explicit PortDiagnostics(std::string proc_root = "/proc");

  // Processes other than this one that have `device` open, under whatever
  // name; only those whose descriptors this user may look at.
  std::vector<ProcessRef> Holders(const std::string& device) const;
  // Running processes whose command name is `name`.
  std::vector<ProcessRef> Running(const std::string& name) const;

  // Why a port refused to open (an errno value), in words:
  // "does not exist", "permission denied (...)", "in use by PID n (name)",
  // ... A device held by another run of this program through another path
  // names that path too: "in use by PID n (name), which opened it as PATH".
  std::string Reason(int error, const std::string& device) const;
  // Machine-readable kind of the same: "does_not_exist", "permission_denied",
  // "in_use", "not_a_serial_port", "other".
  static std::string ReasonCode(int error);

  // ModemManager and brltty, when one runs while a USB serial adapter is
  // present; nothing without an adapter.
  std::vector<ServiceWarning> ServiceWarnings(const std::vector<UsbAdapter>& adapters) const;

  // By its name alone: /dev/ttyUSB* and /dev/ttyACM* are USB serial devices.
  static bool LooksLikeUsbAdapter(const std::string& device);

  static constexpr const char* kPermissionDenied =
      "permission denied (add your user to the dialout group, then log in again)";
  static constexpr const char* kDoesNotExist = "does not exist";

 private:
  std::string proc_;
};

// After a search that found no instrument: one line per port of the table
// that did not open ("port 1 (/dev/ttyUSB0): permission denied (...)"), a
// line when there was no port to try at all, then the service warnings.
std::vector<std::string> FailedSearchLines(const PortSearchRecord& search, const PortDiagnostics& diagnostics,
                                           const std::vector<UsbAdapter>& adapters);

}  // namespace lagunor
