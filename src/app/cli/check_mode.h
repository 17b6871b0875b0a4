#pragma once
#include <iosfwd>

#include "app/cli/options.h"

namespace lagunor::cli {

// --check: the package checks of the update command, without connecting.
// Prints "Package OK" and a summary, or the message of the check that
// failed; returns kExitSuccess or kExitPackageRefused.
int RunCheckMode(const CliOptions& options, std::ostream& out);

}  // namespace lagunor::cli
