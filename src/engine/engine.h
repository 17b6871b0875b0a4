#pragma once
// The upload engine: the one long run the progress window starts. It merges
// the checked package into the picture of the instrument, writes the update
// log, replays it to the instrument and, where it must, reads back what it
// wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pass.h"
#include "engine/upload_engine.h"

namespace lagunor {

// When the engine reads back what it wrote: `Auto` after a run that saw any
// sign of a noisy line (a retry, a NAK, a bad checksum, a stray byte),
// `Always` after every run, `Never` not at all.
enum class VerifyMode { Auto, Always, Never };

// "auto", "always", "never"; nothing for anything else.
std::optional<VerifyMode> ParseVerifyMode(std::string_view text);

class Engine : public UploadEngine {
 public:
  RunResult Run(RunContext& run) override;

  VerifyMode Verify = VerifyMode::Auto;

  // Where this run's update log is (empty before a run wrote one).
  const std::string& LogPath() const { return log_path_; }
  // Whether the last run read back what it wrote.
  bool Verified() const { return verified_; }
  // The package sections the last run took up, in package order.
  const std::vector<engine::SectionSeen>& PackageSections() const { return sections_; }

 private:
  std::string log_path_;
  bool verified_ = false;
  std::vector<engine::SectionSeen> sections_;
};

namespace engine {

// Replays the update log at `log_path` to the instrument: every record is
// sent, from the first write on. Just before the first write the log's
// marker is written with `marker` (FormatMarker). Ends Succeeded when every
// record was sent, otherwise as the run ends (a failure or a clean cancel);
// `records` holds the log as it was replayed, as far as it was read, and
// `blocks_written` the blocks written and acknowledged.
RunResult Transfer(RunContext& run, const std::string& log_path, const std::string& marker);

// One 'W' packet for a block record, acknowledged or not.
bool WriteBlock(Link& link, const LogRecord& record);

// How many times blocks that read back different are written again before
// the run fails.
inline constexpr int kVerifyRounds = 3;

// How a read-back ended, and what it found.
struct VerifyResult {
  engine::Outcome Outcome;
  Verification Figures;
};

// Reads back every block `records` wrote (the last data each got) and
// compares it with what was sent; a block that differs is written again and
// read again, up to kVerifyRounds rounds. Fails with the message for the
// abort routine when the instrument stops answering or blocks still differ.
VerifyResult Verify(RunContext& run, const std::vector<LogRecord>& records);

// The same for the blocks of the loader rewriter that chip `chip` runs at
// its next end of transmission, whatever the verify mode says (a rewriter
// stored wrong can destroy the loader), without showing progress. Fails
// when the rewriter cannot be stored as sent: it must not run.
Outcome VerifyRewriter(RunContext& run, int chip, const std::vector<LogRecord>& records);

// The run's end: the update log belongs to a completed update.
RunResult Complete(const std::string& log_path);

}  // namespace engine
}  // namespace lagunor
