#pragma once
// The summary of one update: what a technician reads at the end of a run
// (the command line's last line, the main window's status line) and what
// the command line's JSON outcome carries. Plain data in, plain data out.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/plan.h"
#include "instrument/chip_table.h"

namespace lagunor {

enum class UpdateOutcome;

struct RunSummary {
  UpdateOutcome Outcome{};
  bool InstrumentRead = false;  // the instrument was connected and its datamaps read
  std::int32_t SerialNumber = 0;
  // The code and Vexa version rows before the run and after it; `after`
  // unknown when blocks were written but the run did not complete (the
  // datamaps are written last).
  std::optional<VersionTriple> CodeBefore, CodeAfter;
  std::optional<VersionTriple> VexaBefore, VexaAfter;
  bool AfterKnown = false;
  std::int64_t BlocksWritten = 0;
  double Seconds = 0;
  bool Verified = false;        // read back and found as written
  bool VerifyFailed = false;   // read back, and blocks still differed
};

// What one run gives: `before` the datamaps as connected (nullptr: the
// instrument was not read), `after` as the engine rebuilt them (nullptr:
// the engine did not run to its end), `blocks_written` and `read_back` as
// the engine reported.
RunSummary Summarize(UpdateOutcome outcome, std::int32_t serial_number, const engine::DatamapRows* before,
                     const engine::DatamapRows* after, std::int64_t blocks_written, bool read_back, double seconds);

// The version a row of `id` states (the first chip that has one).
std::optional<VersionTriple> VersionRow(const engine::DatamapRows& rows, std::int32_t id);

// The outcome as the summary names it ("updated", "already up to date", ...).
std::string OutcomeText(UpdateOutcome outcome);

// One line, for example
// "Summary: updated; serial 12345; code 1.02.03 -> 1.03.00; Vexa 2.01.00 -> 2.01.00; 1956 blocks written; 21.3 s; verified"
std::string SummaryLine(const RunSummary& s);

}  // namespace lagunor
