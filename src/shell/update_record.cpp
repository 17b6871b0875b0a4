#include "shell/update_record.h"

#include <filesystem>
#include <system_error>

#include "engine/engine.h"
#include "shell/core.h"

namespace lagunor {

namespace {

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
    case UpdateOutcome::AlreadyUpToDate: return "already_up_to_date";
  }
  return "internal_error";
}

std::string HistoryPath(const Core& core) { return core.app.DataFolder + kHistoryFileName; }

void UpdateWatch::Begin(const Core& core) {
  core_ = &core;
  time_ = HistoryTimeNow();
  started_ = std::chrono::steady_clock::now();
  trouble_ = core.link.Trouble();
  traffic_ = core.link.Traffic();
  before_taken_ = false;
  before_ = {};
  after_taken_ = false;
  after_ = {};
}

void UpdateWatch::ShowProgressWindow() {
  if (core_ && !before_taken_) {
    TakeBefore(before_, core_->pic);
    trouble_ = core_->link.Trouble();
    before_taken_ = true;
  }
  inner_.ShowProgressWindow();
}

void UpdateWatch::CloseProgressWindow() {
  if (core_ && before_taken_ && !after_taken_) {
    after_ = before_;
    TakeAfter(after_, core_->pic);
    trouble_after_ = core_->link.Trouble();
    after_taken_ = true;
  }
  inner_.CloseProgressWindow();
}

HistoryRecord UpdateWatch::Record(const Core& core, const UpdateReport& report) const {
  const UpdateOutcome outcome = report.outcome;
  HistoryRecord r;
  r.time = time_.empty() ? HistoryTimeNow() : time_;
  r.port = core.port.Describe(core.app.CurrentPort);
  if (r.port.empty()) r.port = "Comm " + std::to_string(core.app.CurrentPort);
  r.product_id = core.pic.FoundProductID != 0 ? core.pic.FoundProductID : core.app.ProductID;
  r.serial_number = core.pic.SerialNumber;
  r.package_file = core.app.PackageFile.empty() ? core.app.PackagePath : core.app.PackageFile;
  if (report.package_checked) {
    r.package_sha256 = DigestHex(report.package_digest);
    r.package_size = report.package_size;
  }
  r.outcome = UploadOutcomeName(outcome);
  for (const ShownBox& box : report.boxes) r.messages.push_back({box.caption, box.text});
  const BlockTraffic& traffic = core.link.Traffic();
  r.blocks_written = traffic.Written - traffic_.Written;
  r.blocks_read = traffic.Read - traffic_.Read;
  // The line's trouble while the upload ran (the connection's wake-up meets
  // the instrument's idle text, which counts as stray bytes); none when it
  // never ran.
  if (before_taken_) {
    const LineTrouble& trouble = after_taken_ ? trouble_after_ : core.link.Trouble();
    r.line = {trouble.Retries - trouble_.Retries, trouble.Naks - trouble_.Naks,
              trouble.BadChecksums - trouble_.BadChecksums, trouble.StrayBytes - trouble_.StrayBytes};
  }
  r.verification = "not_run";
  if (const auto* engine = dynamic_cast<const Engine*>(core.Engine())) {
    if (engine->Verified()) r.verification = outcome == UpdateOutcome::Succeeded ? "passed" : "failed";
    std::error_code ec;
    if (!engine->LogPath().empty() && std::filesystem::exists(engine->LogPath(), ec)) r.update_log = engine->LogPath();
  }
  r.backup = core.app.SettingsBackupPath;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                      .count();

  // The instrument before: as the progress window found it, else (the run
  // stopped before it opened, nothing was written) as it stands.
  if (before_taken_) {
    r.sections = before_.sections;
    r.code_version_before = before_.code_version_before;
    r.vexa_version_before = before_.vexa_version_before;
  } else {
    TakeBefore(r, core.pic);
  }
  // After: what the completed run made of the picture; what was there when
  // nothing was written; unknown when a run that wrote did not complete.
  if (outcome == UpdateOutcome::Succeeded) {
    if (after_taken_) {
      r.sections = after_.sections;
      r.code_version_after = after_.code_version_after;
      r.vexa_version_after = after_.vexa_version_after;
      r.after_known = true;
    } else {
      TakeAfter(r, core.pic);
    }
  } else if (r.blocks_written == 0) {
    for (HistorySection& s : r.sections) s.after = s.before;
    r.code_version_after = r.code_version_before;
    r.vexa_version_after = r.vexa_version_before;
    r.after_known = true;
  } else {
    ForgetAfter(r);
  }
  return r;
}

}  // namespace lagunor
