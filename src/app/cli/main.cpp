// lagunor-update-cli: the command-line front end. Parses the options and
// runs one mode; each mode lives in its own source file.
#include <CLI/CLI.hpp>

#include <csignal>
#include <exception>
#include <iostream>

#include "app/cli/check_mode.h"
#include "app/cli/exit_codes.h"
#include "app/cli/history_mode.h"
#include "app/cli/options.h"
#include "app/cli/ports_mode.h"
#include "app/cli/session_mode.h"
#include "app/cli/snapshot_file.h"

int main(int argc, char** argv) {
  using namespace lagunor::cli;

#ifdef SIGPIPE
  // A reader of standard output that goes away (`--json | head -1`) must not
  // end a run that may be writing the instrument: a write then fails and the
  // run goes on to its own end.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  CLI::App app{"Firmware updater for the Brenvale Lagunor instrument.", "lagunor-update-cli"};
  CliOptions options;
  DefineOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with code 0.
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  }

  options.Backup = app.count("--backup") > 0;
  try {
    switch (SelectMode(app, options)) {
      case Mode::kCheck:
        return RunCheckMode(options, std::cout);
      case Mode::kPorts:
        return RunPortsMode(options, std::cout);
      case Mode::kInfo:
        return RunInfoMode(options);
      case Mode::kPlan:
        return RunPlanMode(options);
      case Mode::kSnapshot:
        return RunSnapshotMode(options);
      case Mode::kDiff:
        return RunDiffMode(options, std::cout, std::cerr);
      case Mode::kBackup:
        return RunBackupMode(options);
      case Mode::kHistory:
        return RunHistoryMode(options, std::cout, std::cerr);
      case Mode::kUpdate:
        return RunUpdateMode(options);
    }
    return kExitInternal;
  } catch (const std::exception& e) {
    std::cerr << "lagunor-update-cli: internal error: " << e.what() << '\n';
    return kExitInternal;
  }
}
