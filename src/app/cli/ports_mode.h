#pragma once
#include <iosfwd>

#include "app/cli/options.h"

namespace lagunor::cli {

// --ports [--json]: the port table as the program numbers it, what the
// machine knows about each device, whether it opens and if not why, and the
// programs running that are known to take USB serial adapters. Each port is
// opened and closed once; nothing is read or written. Returns kExitSuccess.
int RunPortsMode(const CliOptions& options, std::ostream& out);

// Where the port table comes from, and the heading the text list starts with
// (the same on every system).
enum class PortTableOrigin { Devices, Environment, Machine };
inline const char* PortListHeading(PortTableOrigin origin) {
  switch (origin) {
    case PortTableOrigin::Devices: return "Ports given with --device:";
    case PortTableOrigin::Environment: return "Ports given in LAGUNOR_PORTS:";
    case PortTableOrigin::Machine: break;
  }
  return "Serial ports of this machine:";
}

// The value of the JSON document's "schema" field.
inline constexpr const char* kPortsSchema = "lagunor-update/ports/1";

}  // namespace lagunor::cli
