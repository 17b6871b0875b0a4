#pragma once
// Snapshot files of lagunor-update-cli (--snapshot FILE) and their
// comparison (--diff A B). A snapshot is one JSON document
// ("lagunor-update/snapshot/1", docs/json/snapshot.schema.json); a
// comparison is text or one JSON document ("lagunor-update/diff/1").
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli/options.h"
#include "shell/snapshot.h"

namespace lagunor::cli {

namespace json {
inline constexpr const char* kSnapshotSchema = "lagunor-update/snapshot/1";
inline constexpr const char* kDiffSchema = "lagunor-update/diff/1";
}  // namespace json

// The snapshot as its JSON document.
nlohmann::json SnapshotDocument(const InstrumentSnapshot& snapshot);

// What a snapshot written to `path` holds, for the terminal: the counts, and
// one line for every section whose CRC does not match its datamap row or
// whose blocks run off its chip.
std::string DescribeSnapshot(const InstrumentSnapshot& snapshot, const std::string& path);

// Reads a snapshot document; false with `reason` (what is wrong, and where)
// when the text is not one this program reads. Never throws.
bool ParseSnapshot(const std::string& text, InstrumentSnapshot& out, std::string& reason);

// The differences as text (one line a change) and as a JSON document.
std::string DescribeDiff(const SnapshotDiff& diff, const std::string& a_name, const std::string& b_name);
nlohmann::json DiffDocument(const SnapshotDiff& diff, const std::string& a_name, const std::string& b_name);

// --diff A B: reads both files and prints what changed; 0 when both were
// read (whether or not they differ), kExitSnapshotUnreadable when either
// cannot be read or is no snapshot.
int RunDiffMode(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace lagunor::cli
