#pragma once
#include <iosfwd>

#include <string>

#include "app/cli/options.h"
#include "package/origin.h"

namespace lagunor::cli {

// --check: the package checks of the update command, without connecting.
// Prints "Package OK" and a summary, or the message of the check that
// failed; returns kExitSuccess or kExitPackageRefused.
int RunCheckMode(const CliOptions& options, std::ostream& out);

// The package's signature in one line ("signed by key ..., trusted comment:
// ...", or why it does not count, or none), as --check and --plan print it.
std::string SignatureText(const package::OriginCheck& origin);

}  // namespace lagunor::cli
