#pragma once
#include <iosfwd>

#include "app/cli/options.h"

namespace lagunor::cli {

inline constexpr const char* kHistorySchema = "lagunor-update/history/1";

// --history [--serial N] [--json]: the update runs recorded in the data
// folder, the last one to end first, as a table or one JSON document. A
// damaged line is skipped with a warning on `err` naming its line.
int RunHistoryMode(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace lagunor::cli
