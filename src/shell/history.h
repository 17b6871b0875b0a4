#pragma once
// The history of updates: every update run leaves one record, a JSON object
// on a line of its own, in history.jsonl in the data folder. Appends are
// whole lines taken in turns under a lock, so runs side by side never mix or
// lose their records; a line torn by a power cut mid-append stays one
// damaged line, which the reader reports by its number and skips.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument/chip_table.h"
#include "link/link_state.h"
#include "package/done.h"

namespace lagunor {

inline constexpr char kHistoryFileName[] = "history.jsonl";
inline constexpr char kHistoryRecordSchema[] = "lagunor-update/history-record/1";

struct HistoryMessage {
  std::string caption;
  std::string text;
  bool operator==(const HistoryMessage&) const = default;
};

// A section of a chip with its version (the datamap row's version field)
// before the update and after it; none where the chip had no such section.
struct HistorySection {
  int chip = 0;  // from 1
  std::int32_t id = 0;
  std::string name;
  std::optional<std::int32_t> before;
  std::optional<std::int32_t> after;
  bool operator==(const HistorySection&) const = default;
};

struct HistoryRecord {
  std::string time;     // start of the run, UTC: "2026-05-04T13:02:11Z"
  std::string program;  // "lagunor-update-cli 1.4.0"
  std::string port;
  std::int32_t product_id = 0;
  std::int32_t serial_number = 0;  // 0: the instrument was not read
  std::string package_file;        // as the run opened it
  std::string package_sha256;      // empty: the package was not read whole
  std::uint64_t package_size = 0;
  // "1.02.03"; empty when unknown (not connected; after: not completed).
  std::string code_version_before, code_version_after;
  std::string vexa_version_before, vexa_version_after;
  // Whether `after` tells what the instrument holds: the update completed,
  // or nothing was written.
  bool after_known = false;
  std::vector<HistorySection> sections;  // chip by chip, by section ID
  std::string outcome;                   // as the update's "outcome" event names it
  std::optional<int> exit_code;          // none: the desktop programs
  std::vector<HistoryMessage> messages;  // every message box shown, in order
  std::int64_t blocks_written = 0;       // acknowledged writes
  std::int64_t blocks_read = 0;          // blocks the instrument sent
  LineTrouble line;
  std::string verification;  // "not_run", "passed" or "failed"
  std::string backup;        // the settings saved before the update; empty: none
  std::string update_log;    // empty: none written
  std::int64_t duration_ms = 0;
  bool operator==(const HistoryRecord&) const = default;
};

// "1.02.03".
std::string HistoryVersion(const VersionTriple& v);
// Now, UTC, as HistoryRecord::time holds it.
std::string HistoryTimeNow();

// Every datamap row of the picture as a section with its `before` version;
// TakeAfter adds the `after` versions (and rows that are new).
void TakeBefore(HistoryRecord& record, const InstrumentPicture& pic);
void TakeAfter(HistoryRecord& record, const InstrumentPicture& pic);
// The state after is unknown: every `after` goes.
void ForgetAfter(HistoryRecord& record);

// The record's line, ended by a line feed.
std::string FormatHistoryRecord(const HistoryRecord& record);
// One line (without its line feed) read as a record; not done, with the
// reason, when it is not a whole record.
struct ParsedHistoryRecord {
  Done Result;
  HistoryRecord Record;
};
ParsedHistoryRecord ParseHistoryRecord(const std::string& line);

// Appends the record to the history at `path` under its lock: the file is
// made when missing, a last line left unfinished is ended first, and the
// record goes in one write. Not done with the system's reason.
Done AppendHistory(const std::string& path, const HistoryRecord& record);

struct HistoryEntry {
  int line = 0;  // from 1
  HistoryRecord record;
  std::string text;  // the line as stored
};
struct DamagedHistoryLine {
  int line = 0;
  std::string reason;
};
struct HistoryFile {
  bool ok = true;  // false: the file is there but cannot be read (`error`)
  std::string error;
  std::vector<HistoryEntry> entries;  // in file order (oldest first)
  std::vector<DamagedHistoryLine> damaged;
};
// The history at `path` (none yet: no entries). Empty lines are skipped
// silently, any other line that is not a whole record is listed as damaged.
HistoryFile ReadHistory(const std::string& path);

}  // namespace lagunor
