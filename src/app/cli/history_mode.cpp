/*
 * Reads the update history from the data folder, reports each damaged line on err, and lists the
 * records newest first, optionally only those of one serial number. With --json it writes one
 * document holding each record's stored text parsed again, plus the skipped lines; otherwise it
 * writes a fixed-width table. A history that cannot be read ends with kExitConfiguration, while an
 * empty selection still ends with success.
 */
#include "app/cli/history_mode.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>

#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "host/program_folder.h"
#include "platform/json_text.h"
#include "shell/history.h"
#include "shell/startup.h"

namespace lagunor::cli {

namespace {

// A missing version shows as "?"; equal versions show once, otherwise as "1.2 > 1.3".
std::string Versions(const HistoryRecord& r) {
  const std::string before = r.CodeVersionBefore.empty() ? "?" : r.CodeVersionBefore;
  const std::string after = r.CodeVersionAfter.empty() ? "?" : r.CodeVersionAfter;
  return before == after ? before : before + " > " + after;
}

std::string FileName(const std::string& path) {
  // Splits on either separator, so Windows and POSIX paths both shorten to the file name.
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

int RunHistoryMode(const CliOptions& options, std::ostream& out, std::ostream& err) {
  const std::string path = DataFolderFor(ProgramFolder()) + kHistoryFileName;
  const HistoryFile history = ReadHistory(path);
  if (!history.Ok) {
    err << "lagunor-update-cli: " << history.Error << '\n';
    return kExitConfiguration;
  }
  for (const DamagedHistoryLine& d : history.Damaged) {
    err << "lagunor-update-cli: " << path << " line " << d.Line << " is damaged and was skipped (" << d.Reason
        << ")\n";
  }
  // The last record appended is the last run to end.
  std::vector<const HistoryEntry*> shown;
  // Walking the records backwards puts the most recently appended run first.
  for (auto it = history.Entries.rbegin(); it != history.Entries.rend(); ++it) {
    if (!options.Serial || it->Record.SerialNumber == *options.Serial) shown.push_back(&*it);
  }

  if (options.Json) {
    nlohmann::json records = nlohmann::json::array();
    // Each record is the stored line's own text parsed again, not rebuilt from HistoryRecord's
    // fields.
    for (const HistoryEntry* e : shown) records.push_back(ParseJson(e->Text).Value);
    nlohmann::json skipped = nlohmann::json::array();
    for (const DamagedHistoryLine& d : history.Damaged) skipped.push_back({{"line", d.Line}, {"reason", d.Reason}});
    const nlohmann::json doc{{"schema", kHistorySchema},
                             {"file", path},
                             {"serial_number", options.Serial ? nlohmann::json(*options.Serial) : nlohmann::json()},
                             {"records", std::move(records)},
                             {"skipped", std::move(skipped)}};
    out << JsonText(doc) << '\n' << std::flush;
    return kExitSuccess;
  }

  if (shown.empty()) {
    out << (options.Serial ? Format("No update of serial number %d in %s\n", *options.Serial, path.c_str())
                           : "No update recorded in " + path + "\n");
    return kExitSuccess;
  }
  // The header's widths match the row format below, so the columns line up.
  out << Format("%-20s  %7s  %-16s  %-19s  %-22s  %4s  %7s  %7s  %7s  %s\n", "Time (UTC)", "Serial", "Port", "Code",
                "Outcome", "Exit", "Written", "Read", "Seconds", "Package");
  for (const HistoryEntry* e : shown) {
    const HistoryRecord& r = e->Record;
    // The records' texts come from a file anyone can edit.
    out << TerminalText(Format("%-20s  %7d  %-16s  %-19s  %-22s  %4s  %7lld  %7lld  %7.1f  %s\n", r.Time.c_str(),
                               r.SerialNumber, FileName(r.Port).c_str(), Versions(r).c_str(), r.Outcome.c_str(),
                               r.ExitCode ? std::to_string(*r.ExitCode).c_str() : "-",
                               static_cast<long long>(r.BlocksWritten), static_cast<long long>(r.BlocksRead),
                               static_cast<double>(r.DurationMs) / 1000.0, FileName(r.PackageFile).c_str()));
  }
  out << std::flush;
  return kExitSuccess;
}

}  // namespace lagunor::cli
