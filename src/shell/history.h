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
  std::string Caption;
  std::string Text;
  bool operator==(const HistoryMessage&) const = default;
};

// A section of a chip with its version (the datamap row's version field)
// before the update and after it; none where the chip had no such section.
struct HistorySection {
  int Chip = 0;  // from 1
  std::int32_t ID = 0;
  std::string Name;
  std::optional<std::int32_t> Before;
  std::optional<std::int32_t> After;
  bool operator==(const HistorySection&) const = default;
};

struct HistoryRecord {
  std::string Time;     // start of the run, UTC: "2026-05-04T13:02:11Z"
  std::string Program;  // "lagunor-update-cli 1.4.0"
  std::string Port;
  std::int32_t ProductID = 0;
  std::int32_t SerialNumber = 0;  // 0: the instrument was not read
  std::string PackageFile;        // as the run opened it
  std::string PackageSha256;      // empty: the package was not read whole
  std::uint64_t PackageSize = 0;
  // "1.02.03"; empty when unknown (not connected; after: not completed).
  std::string CodeVersionBefore, CodeVersionAfter;
  std::string VexaVersionBefore, VexaVersionAfter;
  // Whether `after` tells what the instrument holds: the update completed,
  // or nothing was written.
  bool AfterKnown = false;
  std::vector<HistorySection> Sections;  // chip by chip, by section ID
  std::string Outcome;                   // as the update's "outcome" event names it
  std::optional<int> ExitCode;          // none: the desktop programs
  std::vector<HistoryMessage> Messages;  // every message box shown, in order
  std::int64_t BlocksWritten = 0;       // acknowledged writes
  std::int64_t BlocksRead = 0;          // blocks the instrument sent
  LineTrouble Line;
  std::string Verification;  // "not_run", "passed" or "failed"
  std::string Backup;        // the settings saved before the update; empty: none
  std::string UpdateLog;    // empty: none written
  std::int64_t DurationMs = 0;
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
// record goes in one write, synced before this returns (a power cut does
// not take it back). Not done with the system's reason.
Done AppendHistory(const std::string& path, const HistoryRecord& record);

struct HistoryEntry {
  int Line = 0;  // from 1
  HistoryRecord Record;
  std::string Text;  // the line as stored
};
struct DamagedHistoryLine {
  int Line = 0;
  std::string Reason;
};
struct HistoryFile {
  bool Ok = true;  // false: the file is there but cannot be read (`error`)
  std::string Error;
  std::vector<HistoryEntry> Entries;  // in file order (oldest first)
  std::vector<DamagedHistoryLine> Damaged;
};
// The history at `path` (none yet: no entries). Empty lines are skipped
// silently, any other line that is not a whole record is listed as damaged.
HistoryFile ReadHistory(const std::string& path);

}  // namespace lagunor
