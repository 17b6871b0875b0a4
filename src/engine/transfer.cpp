// Block transfer and completion: the update log replayed to the instrument,
// one acknowledged 'W' packet per block and an end-of-transmission packet
// with a pause wherever a loader rewriter must run.
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/update_log.h"
#include "link/hex.h"
#include "platform/file_path.h"

namespace lagunor::engine {

namespace {

RunResult Lost(const RunContext& run) {
  return RunResult::Failure("Error!!! Connection with " + run.Settings.ProductName + " has been lost.",
                            RunResult::Then::ResetPort);
}

std::string UpdatingMessage(const RunContext& run) {
  return "Updating " + run.Settings.ProductName + " to version " + run.Settings.NewFirmwareVersion;
}

}  // namespace

bool WriteBlock(Link& link, const LogRecord& r) {
  return link.WriteBlock(r.Chip, r.Block, HexToBlock(r.Hex)) == Delivery::Acknowledged;
}

RunResult Transfer(RunContext& run, const std::string& log_path, const std::string& marker) {
  Link& link = run.Link;
  RunResult result = RunResult::Success();
  std::vector<LogRecord>& records = result.Records;
  std::int64_t& written = result.BlocksWritten;
  // The run ends here with `result`'s records and the blocks written so far.
  auto end = [&result](RunResult ended) {
    ended.Records = std::move(result.Records);
    ended.BlocksWritten = result.BlocksWritten;
    return ended;
  };

  // The whole log is read and checked before the first packet: a record
  // that cannot become a packet stops the run with nothing written.
  const auto unusable = [&](const std::string& reason) {
    return end(RunResult{
        RunResult::End::CleanCancel,
        "Error! The update log " + log_path + " cannot be used: " + reason + ". Nothing was written to the instrument.",
        RunResult::Then::Nothing});
  };
  const FileText log = ReadTextFile(log_path);
  if (!log.Result) return unusable(log.Result.Reason);
  ParsedLog parsed = ParseLog(log.Text, run.Pic);
  records = std::move(parsed.Records);
  if (!parsed.Result) return unusable(parsed.Result.Reason);
  std::int64_t batch_count = 0;
  for (const LogRecord& r : records) batch_count += r.Eot ? 0 : 1;

  run.Events.On(event::Status{UpdatingMessage(run)});
  run.Events.On(event::Planned{records});
  run.Events.On(event::Progress{event::Phase::Writing, 0, batch_count});
  // The last moment to stop with nothing written: from here the window
  // may not be closed.
  if (run.Events.WindowClosed()) {
    return end(RunResult{RunResult::End::CleanCancel, msg::kCanceled, RunResult::Then::Nothing});
  }
  // From the first write on, the log belongs to an update in progress until
  // it completes. A retry after a cut relies on the marker: without it
  // nothing is written.
  if (const Done marked = WriteMarker(log_path, marker); !marked) {
    return end(RunResult{RunResult::End::CleanCancel,
                     "Error! The update log " + log_path + " cannot be marked as in progress: " + marked.Reason +
                         ". Nothing was written to the instrument.",
                     RunResult::Then::Nothing});
  }
  run.Events.On(event::WritingBegins{});

  // An end of transmission runs the loader rewriter written to its chip
  // since the one before: the blocks written before the last one are kept
  // for their read-back.
  std::size_t before_last_eot = 0;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].Eot) before_last_eot = i;
  std::vector<LogRecord> since_eot;

  for (std::size_t i = 0; i < records.size(); ++i) {
    const LogRecord& r = records[i];
    if (r.Eot) {
      // The rewriter runs only as it was sent.
      std::vector<LogRecord> rewriter;
      for (const LogRecord& w : since_eot)
        if (w.Chip == r.Chip) rewriter.push_back(w);
      since_eot.clear();
      if (Outcome o = VerifyRewriter(run, r.Chip, rewriter); !o.Succeeded) {
        return end(RunResult::Failure(o.Message, RunResult::Then::ResetPort));
      }
      // The master's restart is expected, not a sign of a noisy line.
      const LineTrouble before = link.Trouble();
      run.Events.On(event::Status{"Rewriting loader on Chip " + std::to_string(r.Chip + 1)});
      (void)link.EndOfTransmission(r.Chip);  // its acknowledgement is not required
      link.Pause(r.PauseMs);
      if (r.Chip == 0) {
        // A master that ran its loader rewriter may take packets in the same
        // session, or may have restarted and wait for the wake-up. Whether
        // it is back, the next packet's retries decide.
        (void)link.Rejoin();
        link.ForgetTroubleSince(before);
      }
      run.Events.On(event::Status{UpdatingMessage(run)});
      continue;
    }
    run.Events.On(event::Progress{event::Phase::Writing, written + 1, batch_count});
    if (!WriteBlock(link, r)) return end(Lost(run));
    ++written;
    if (i < before_last_eot) since_eot.push_back(r);
  }
  return result;
}

RunResult Complete(const std::string& log_path) {
  std::error_code ec;
  std::filesystem::remove(FilePath(IncompleteMarker(log_path)), ec);
  return RunResult::Success();
}

}  // namespace lagunor::engine
