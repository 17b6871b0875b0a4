/*
 * Builds the end-of-run summary and renders it as one line. Summarize chooses which datamaps
 * describe the instrument after the run: the rebuilt ones on success, the connected ones when
 * nothing was written, otherwise none. SummaryLine turns that choice into "-> x", "unchanged" or
 * "-> not completed". VersionRow reads a section's version from the first chip whose datamap holds
 * that section.
 */
#include "shell/run_summary.h"

#include <cstdio>

#include "shell/update_command.h"

namespace lagunor {

std::optional<VersionTriple> VersionRow(const engine::DatamapRows& rows, std::int32_t id) {
  // Chips are searched in order and each chip's rows in order; the first row with the ID wins.
  for (const auto& chip : rows.Chips)
    for (const DatamapEntry& e : chip)
      if (e.SectionID == id) return VersionTriple{e.Version, e.StartBlock, e.Length};
  return std::nullopt;
}

RunSummary Summarize(UpdateOutcome outcome, std::int32_t serial_number, const engine::DatamapRows* before,
                     const engine::DatamapRows* after, std::int64_t blocks_written, bool read_back, double seconds) {
  RunSummary s;
  s.Outcome = outcome;
  s.InstrumentRead = before != nullptr;
  // The serial number is kept only when the instrument was read; otherwise it is 0.
  s.SerialNumber = before ? serial_number : 0;
  s.BlocksWritten = blocks_written;
  // A negative duration is shown as 0.
  s.Seconds = seconds < 0 ? 0 : seconds;
  const bool succeeded = outcome == UpdateOutcome::Succeeded;
  // The two flags are never both true, and both stay false without a read-back.
  s.Verified = read_back && succeeded;
  s.VerifyFailed = read_back && !succeeded;
  // Without a read, the versions stay empty and AfterKnown stays false.
  if (!before) return s;
  s.CodeBefore = VersionRow(*before, kCodeVersionSection);
  s.VexaBefore = VersionRow(*before, kVexaVersionSection);
  // Nothing written: the instrument is as it was. A run that wrote and did
  // not complete leaves datamaps that may be the old ones or half written.
  const engine::DatamapRows* now = succeeded && after ? after : blocks_written == 0 ? before : nullptr;
  s.AfterKnown = now != nullptr;
  if (now) {
    s.CodeAfter = VersionRow(*now, kCodeVersionSection);
    s.VexaAfter = VersionRow(*now, kVexaVersionSection);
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
    case UpdateOutcome::DataFolderUnwritable: return "data folder not writable";
  }
  // Reached only for a value outside the listed enumerators.
  return "ended";
}

namespace {

// "1.02.03".
std::string VersionText(const VersionTriple& v) {
  char text[48];
  // Major 1, Minor 2, Build 3 gives "1.02.03"; the buffer leaves room for three full-width ints.
  std::snprintf(text, sizeof text, "%d.%02d.%02d", v.Major, v.Minor, v.Build);
  return text;
}

std::string Versions(const char* what, const std::optional<VersionTriple>& before,
                     const std::optional<VersionTriple>& after, bool after_known, bool wrote) {
  // A section with no row before and no known row after is left out of the line.
  if (!before && !(after_known && after)) return {};
  std::string out = std::string("; ") + what + " ";
  out += before ? VersionText(*before) : "none";
  // Unknown after-state is tested before "wrote", so an incomplete run never prints "unchanged".
  if (!after_known) return out + " -> not completed";
  if (!wrote) return out + " unchanged";
  return out + " -> " + (after ? VersionText(*after) : "none");
}

}  // namespace

std::string SummaryLine(const RunSummary& s) {
  std::string out = "Summary: " + OutcomeText(s.Outcome);
  if (!s.InstrumentRead) {
    out += "; no instrument read";
  } else {
    out += "; serial " + std::to_string(s.SerialNumber);
    const bool wrote = s.BlocksWritten > 0;
    out += Versions("code", s.CodeBefore, s.CodeAfter, s.AfterKnown, wrote);
    out += Versions("Vexa", s.VexaBefore, s.VexaAfter, s.AfterKnown, wrote);
  }
  // 1 gives "; 1 block written", 1956 gives "; 1956 blocks written", and 0 gives "; nothing
  // written".
  out += s.BlocksWritten > 0 ? "; " + std::to_string(s.BlocksWritten) + (s.BlocksWritten == 1 ? " block" : " blocks") +
                                    " written"
                              : "; nothing written";
  char seconds[32];
  // One decimal place: 21.34 seconds prints as "; 21.3 s".
  std::snprintf(seconds, sizeof seconds, "; %.1f s", s.Seconds);
  out += seconds;
  out += s.Verified ? "; verified" : s.VerifyFailed ? "; read back, blocks still differ" : "; not verified";
  return out;
}

}  // namespace lagunor
