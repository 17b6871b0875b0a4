#include "shell/run_summary.h"

#include <cstdio>

#include "shell/update_command.h"

namespace lagunor {

std::optional<VersionTriple> VersionRow(const engine::DatamapRows& rows, std::int32_t id) {
  for (const auto& chip : rows.Chips)
    for (const DatamapEntry& e : chip)
      if (e.SectionID == id) return VersionTriple{e.Version, e.StartBlock, e.Length};
  return std::nullopt;
}

RunSummary Summarize(UpdateOutcome outcome, std::int32_t serial_number, const engine::DatamapRows* before,
                     const engine::DatamapRows* after, std::int64_t blocks_written, bool read_back, double seconds) {
  RunSummary s;
  s.outcome = outcome;
  s.instrument_read = before != nullptr;
  s.serial_number = before ? serial_number : 0;
  s.blocks_written = blocks_written;
  s.seconds = seconds < 0 ? 0 : seconds;
  const bool succeeded = outcome == UpdateOutcome::Succeeded;
  s.verified = read_back && succeeded;
  s.verify_failed = read_back && !succeeded;
  if (!before) return s;
  s.code_before = VersionRow(*before, kCodeVersionSection);
  s.vexa_before = VersionRow(*before, kVexaVersionSection);
  // Nothing written: the instrument is as it was. A run that wrote and did
  // not complete leaves datamaps that may be the old ones or half written.
  const engine::DatamapRows* now = succeeded && after ? after : blocks_written == 0 ? before : nullptr;
  s.after_known = now != nullptr;
  if (now) {
    s.code_after = VersionRow(*now, kCodeVersionSection);
    s.vexa_after = VersionRow(*now, kVexaVersionSection);
  }
  return s;
}

std::string OutcomeText(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Succeeded: return "updated";
    case UpdateOutcome::AlreadyUpToDate: return "already up to date";
    case UpdateOutcome::NothingToDo: return "no update package";
    case UpdateOutcome::PackageRefused: return "package refused";
    case UpdateOutcome::ConnectionFailed: return "connection failed";
    case UpdateOutcome::CancelledBeforeWrite: return "cancelled";
    case UpdateOutcome::UploadFailed: return "upload failed";
    case UpdateOutcome::UpdateLogBusy: return "update log in use";
  }
  return "ended";
}

namespace {

// "1.02.03".
std::string VersionText(const VersionTriple& v) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%02d.%02d", v.Major, v.Minor, v.Build);
  return text;
}

std::string Versions(const char* what, const std::optional<VersionTriple>& before,
                     const std::optional<VersionTriple>& after, bool after_known, bool wrote) {
  if (!before && !(after_known && after)) return {};
  std::string out = std::string("; ") + what + " ";
  out += before ? VersionText(*before) : "none";
  if (!after_known) return out + " -> not completed";
  if (!wrote) return out + " unchanged";
  return out + " -> " + (after ? VersionText(*after) : "none");
}

}  // namespace

std::string SummaryLine(const RunSummary& s) {
  std::string out = "Summary: " + OutcomeText(s.outcome);
  if (!s.instrument_read) {
    out += "; no instrument read";
  } else {
    out += "; serial " + std::to_string(s.serial_number);
    const bool wrote = s.blocks_written > 0;
    out += Versions("code", s.code_before, s.code_after, s.after_known, wrote);
    out += Versions("Vexa", s.vexa_before, s.vexa_after, s.after_known, wrote);
  }
  out += s.blocks_written > 0 ? "; " + std::to_string(s.blocks_written) + (s.blocks_written == 1 ? " block" : " blocks") +
                                    " written"
                              : "; nothing written";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "; %.1f s", s.seconds);
  out += seconds;
  out += s.verified ? "; verified" : s.verify_failed ? "; read back, blocks still differ" : "; not verified";
  return out;
}

}  // namespace lagunor
