#include "app/cli/history_mode.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>

#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "host/program_folder.h"
#include "shell/history.h"
#include "shell/startup.h"

namespace lagunor::cli {

namespace {

std::string Versions(const HistoryRecord& r) {
  const std::string before = r.code_version_before.empty() ? "?" : r.code_version_before;
  const std::string after = r.code_version_after.empty() ? "?" : r.code_version_after;
  return before == after ? before : before + " > " + after;
}

std::string FileName(const std::string& path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

int RunHistoryMode(const CliOptions& options, std::ostream& out, std::ostream& err) {
  const std::string path = DataFolderFor(ProgramFolder()) + kHistoryFileName;
  const HistoryFile history = ReadHistory(path);
  if (!history.ok) {
    err << "lagunor-update-cli: " << history.error << '\n';
    return kExitConfiguration;
  }
  for (const DamagedHistoryLine& d : history.damaged) {
    err << "lagunor-update-cli: " << path << " line " << d.line << " is damaged and was skipped (" << d.reason
        << ")\n";
  }
  // The last record appended is the last run to end.
  std::vector<const HistoryEntry*> shown;
  for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
    if (!options.Serial || it->record.serial_number == *options.Serial) shown.push_back(&*it);
  }

  if (options.Json) {
    nlohmann::json records = nlohmann::json::array();
    for (const HistoryEntry* e : shown) records.push_back(nlohmann::json::parse(e->text));
    nlohmann::json skipped = nlohmann::json::array();
    for (const DamagedHistoryLine& d : history.damaged) skipped.push_back({{"line", d.line}, {"reason", d.reason}});
    const nlohmann::json doc{{"schema", kHistorySchema},
                             {"file", path},
                             {"serial_number", options.Serial ? nlohmann::json(*options.Serial) : nlohmann::json()},
                             {"records", std::move(records)},
                             {"skipped", std::move(skipped)}};
    out << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
    return kExitSuccess;
  }

  if (shown.empty()) {
    out << (options.Serial ? Format("No update of serial number %d in %s\n", *options.Serial, path.c_str())
                           : "No update recorded in " + path + "\n");
    return kExitSuccess;
  }
  out << Format("%-20s  %7s  %-16s  %-19s  %-22s  %4s  %7s  %7s  %7s  %s\n", "Time (UTC)", "Serial", "Port", "Code",
                "Outcome", "Exit", "Written", "Read", "Seconds", "Package");
  for (const HistoryEntry* e : shown) {
    const HistoryRecord& r = e->record;
    out << Format("%-20s  %7d  %-16s  %-19s  %-22s  %4s  %7lld  %7lld  %7.1f  %s\n", r.time.c_str(), r.serial_number,
                  FileName(r.port).c_str(), Versions(r).c_str(), r.outcome.c_str(),
                  r.exit_code ? std::to_string(*r.exit_code).c_str() : "-", static_cast<long long>(r.blocks_written),
                  static_cast<long long>(r.blocks_read), static_cast<double>(r.duration_ms) / 1000.0,
                  FileName(r.package_file).c_str());
  }
  out << std::flush;
  return kExitSuccess;
}

}  // namespace lagunor::cli
