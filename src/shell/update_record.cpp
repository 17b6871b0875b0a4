/*
 * Builds the history record of one update command. UpdateWatch passes progress-window calls on to
 * `inner_`; the first time the window opens it takes the instrument picture as "before", and when
 * it closes it takes it as "after", each with the line's trouble counters. Begin must come first:
 * it sets the start time and the traffic and trouble counters the record subtracts. Record then
 * joins these snapshots with the command's report, falling back to the picture as it stands for
 * whatever was never taken.
 */
#include "shell/update_record.h"

#include <filesystem>
#include <system_error>

#include "engine/engine.h"
#include "platform/file_path.h"
#include "shell/core.h"

namespace lagunor {

namespace {

// Two lowercase hex digits per byte, high half first: byte 0xA7 (167) gives 167 >> 4 = 10, "a",
// and 167 & 15 = 7, "a7".
std::string DigestHex(const package::DigestValue& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d.Bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

const char* UploadOutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Succeeded: return "success";
    case UpdateOutcome::NothingToDo: return "nothing_to_do";
    case UpdateOutcome::PackageRefused: return "package_refused";
    case UpdateOutcome::ConnectionFailed: return "connection_failed";
    case UpdateOutcome::CancelledBeforeWrite: return "cancelled_before_write";
    case UpdateOutcome::UploadFailed: return "upload_failed";
    case UpdateOutcome::UpdateLogBusy: return "update_log_busy";
    case UpdateOutcome::DataFolderUnwritable: return "data_folder_not_writable";
    case UpdateOutcome::AlreadyUpToDate: return "already_up_to_date";
  }
  // Reached only by a value outside the listed outcomes.
  return "internal_error";
}

std::string HistoryPath(const Core& core) { return core.App.DataFolder + kHistoryFileName; }

void UpdateWatch::Begin(const Core& core) {
  core_ = &core;
  time_ = HistoryTimeNow();
  started_ = std::chrono::steady_clock::now();
  // Traffic counts from here; the trouble counters are taken again when the progress window opens.
  trouble_ = core.Link.Trouble();
  traffic_ = core.Link.Traffic();
  before_taken_ = false;
  before_ = {};
  after_taken_ = false;
  after_ = {};
}

void UpdateWatch::ShowProgressWindow() {
  if (core_ && !before_taken_) {
    TakeBefore(before_, core_->Pic);
    // Retaken so that the connection's trouble before the window opened is left out of the
    // record's line figures.
    trouble_ = core_->Link.Trouble();
    before_taken_ = true;
  }
  inner_.ShowProgressWindow();
}

void UpdateWatch::CloseProgressWindow() {
  if (core_ && before_taken_ && !after_taken_) {
    // The after snapshot starts as a copy of the before one, so only what TakeAfter sets differs
    // from it.
    after_ = before_;
    TakeAfter(after_, core_->Pic);
    trouble_after_ = core_->Link.Trouble();
    after_taken_ = true;
  }
  inner_.CloseProgressWindow();
}

HistoryRecord UpdateWatch::Record(const Core& core, const UpdateReport& report) const {
  const UpdateOutcome outcome = report.Outcome;
  HistoryRecord r;
  r.Time = time_.empty() ? HistoryTimeNow() : time_;
  r.Port = core.Port.Describe(core.App.CurrentPort);
  if (r.Port.empty()) r.Port = "Comm " + std::to_string(core.App.CurrentPort);
  // A picture whose product ID is 0 falls back to the initialization file's ID.
  r.ProductID = core.Pic.FoundProductID != 0 ? core.Pic.FoundProductID : core.App.ProductID;
  r.SerialNumber = core.Pic.SerialNumber;
  r.PackageFile = core.App.PackageFile.empty() ? core.App.PackagePath : core.App.PackageFile;
  if (report.PackageChecked) {
    r.PackageSha256 = DigestHex(report.PackageDigest);
    r.PackageSize = report.PackageSize;
  }
  r.Outcome = UploadOutcomeName(outcome);
  for (const ShownBox& box : report.Boxes) r.Messages.push_back({box.Caption, box.Text});
  const BlockTraffic& traffic = core.Link.Traffic();
  // Blocks moved since Begin, as differences of the link's running totals.
  r.BlocksWritten = traffic.Written - traffic_.Written;
  r.BlocksRead = traffic.Read - traffic_.Read;
  // The line's trouble while the upload ran (the connection's wake-up meets
  // the instrument's idle text, which counts as stray bytes); none when it
  // never ran.
  if (before_taken_) {
    // With the window still open, the counters are read now.
    const LineTrouble& trouble = after_taken_ ? trouble_after_ : core.Link.Trouble();
    r.Line = {trouble.Retries - trouble_.Retries, trouble.Naks - trouble_.Naks,
              trouble.BadChecksums - trouble_.BadChecksums, trouble.StrayBytes - trouble_.StrayBytes};
  }
  r.Verification = "not_run";
  if (const auto* engine = dynamic_cast<const Engine*>(core.Engine())) {
    // A read-back that ran counts as passed only for a successful outcome.
    if (engine->Verified()) r.Verification = outcome == UpdateOutcome::Succeeded ? "passed" : "failed";
    std::error_code ec;
    if (!engine->LogPath().empty() && std::filesystem::exists(FilePath(engine->LogPath()), ec)) {
      r.UpdateLog = engine->LogPath();
    }
  }
  r.Backup = core.App.SettingsBackupPath;
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                      .count();

  // The instrument before: as the progress window found it, else (the run
  // stopped before it opened, nothing was written) as it stands.
  if (before_taken_) {
    r.Sections = before_.Sections;
    r.CodeVersionBefore = before_.CodeVersionBefore;
    r.VexaVersionBefore = before_.VexaVersionBefore;
  } else {
    TakeBefore(r, core.Pic);
  }
  // After: what the completed run made of the picture; what was there when
  // nothing was written; unknown when a run that wrote did not complete.
  if (outcome == UpdateOutcome::Succeeded) {
    if (after_taken_) {
      r.Sections = after_.Sections;
      r.CodeVersionAfter = after_.CodeVersionAfter;
      r.VexaVersionAfter = after_.VexaVersionAfter;
      r.AfterKnown = true;
    } else {
      TakeAfter(r, core.Pic);
    }
  } else if (r.BlocksWritten == 0) {
    for (HistorySection& s : r.Sections) s.After = s.Before;
    r.CodeVersionAfter = r.CodeVersionBefore;
    r.VexaVersionAfter = r.VexaVersionBefore;
    r.AfterKnown = true;
  } else {
    ForgetAfter(r);
  }
  return r;
}

}  // namespace lagunor
