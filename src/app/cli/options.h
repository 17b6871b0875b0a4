#pragma once
// The command line of lagunor-update-cli:
//
//   lagunor-update-cli --check PACKAGE [--product-id N] [--against OLD] [--json]
//   lagunor-update-cli [--ini FILE] [--device PATH]... [--yes | --no]
//                      [--trace FILE] [-q] [--info | --plan] [--json] [--verify auto|always|never]
//                      [--package FILE] [--no-backup] [--skip-if-current] [--restore-onto-other]
//   lagunor-update-cli --ports [--json] [--device PATH]...
//   lagunor-update-cli --snapshot FILE [--all-blocks] [--device PATH]... [--yes | --no] [--json] ...
//   lagunor-update-cli --diff A B [--json]
//   lagunor-update-cli --backup [FILE] [--ini FILE] [--device PATH]... [--yes | --no] [--json]
//   lagunor-update-cli --history [--serial N] [--json]
//
// Every mode keeps its options in CliOptions and declares them in
// DefineOptions(); main() picks the mode with SelectMode() and hands the
// options to that mode's Run function (one source file per mode).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace lagunor::cli {

struct CliOptions {
  // --check PACKAGE [--product-id N] [--against OLD]
  std::string CheckPath;
  std::optional<std::int32_t> ProductId;
  std::string AgainstPath;  // an earlier release to compare with

  // The update and --info modes.
  std::string IniPath;               // --ini FILE
  std::vector<std::string> Devices;  // --device PATH (port 1, 2, ...)
  bool AnswerYes = false;            // --yes
  bool AnswerNo = false;             // --no
  std::string TracePath;             // --trace FILE
  bool Quiet = false;                // -q
  bool Info = false;                 // --info
  bool Plan = false;                 // --plan
  bool Json = false;                 // --json (--check, --info, --plan, --ports, the update)

  std::string PackagePath;           // --package FILE (the update and --plan)
  bool BackupFirst = false;          // --backup-first (the update): what every update does now
  bool NoBackup = false;             // --no-backup (the update): no settings backup first
  bool SkipIfCurrent = false;        // --skip-if-current (the update)
  bool RestoreOntoOther = false;     // --restore-onto-other (the update and --plan)

  // --backup [FILE]: FILE empty for the default name in the data folder.
  bool Backup = false;
  std::string BackupPath;

  // --ports
  bool Ports = false;
  std::string Verify = "auto";       // --verify auto|always|never

  // --snapshot FILE [--all-blocks]
  std::string SnapshotPath;
  bool AllBlocks = false;
  // --diff A B (a pair: both are taken whatever they look like, "/tmp/a"
  // on Windows too)
  std::pair<std::string, std::string> DiffPaths;
  // --history [--serial N]
  bool History = false;
  std::optional<std::int32_t> Serial;
};

enum class Mode {
  kUpdate,  // no mode option: what pressing "Go" does
  kCheck,  // --check
  kInfo,   // --info
  kPlan,   // --plan
  kPorts,  // --ports
  kSnapshot,  // --snapshot FILE
  kDiff,      // --diff A B
  kBackup,  // --backup
  kHistory,  // --history
};

void DefineOptions(CLI::App& app, CliOptions& options);
Mode SelectMode(const CLI::App& app, const CliOptions& options);

}  // namespace lagunor::cli
