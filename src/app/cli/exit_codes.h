#pragma once
// Exit codes of lagunor-update-cli. Scripts rely on them: never renumber,
// never reuse a retired number (6 meant "upload engine unavailable" in
// builds without the upload engine).
namespace lagunor::cli {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitPackageRefused = 2,         // missing, wrong product, malformed
  kExitConnectionFailed = 3,       // instrument not found, wrong product, or cancelled
  kExitCancelledBeforeWrite = 4,   // the update stopped before anything was written (or could not start)
  kExitUploadFailed = 5,           // the upload failed after writing had begun
  kExitConfiguration = 7,          // initialization file corrupt, missing, or naming no package
  kExitUpdateLogBusy = 8,          // another run holds this port's update log
  kExitDisconnectFailed = 9,       // the instrument could not be told to end the session
  kExitBackupNotSaved = 10,        // --backup: the settings were not saved (nothing was written to the instrument)
  kExitUsage = 64,                 // bad command line
  kExitSnapshotUnreadable = 65,    // --diff: a file that cannot be read or is no snapshot;
                                   // --check --against: the earlier package cannot be read or is refused
  kExitInternal = 70,              // a fault of the program itself
};

// The exit-code table shown by --help.
inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0   success (--check: the package is good)\n"
    "  2   package refused (missing, wrong product, malformed)\n"
    "  3   connection failed or cancelled\n"
    "  4   cancelled before anything was written (among them: the data folder\n"
    "      cannot be written)\n"
    "  5   upload failed (do not disconnect power; retry the update)\n"
    "  7   initialization file corrupt or not found, or it names no package\n"
    "  8   another run holds this port's update log (nothing was done)\n"
    "  9   disconnect not successful: the instrument was not told to reset\n"
    "      (cycle its power if it does not work normally)\n"
    "  10  --backup: the settings were not saved (nothing was written to the\n"
    "      instrument)\n"
    "  64  usage error\n"
    "  65  --diff: a snapshot file cannot be read or is not a snapshot;\n"
    "      --check --against OLD: OLD cannot be read or is refused\n"
    "  70  internal error\n"
    "  128+N  ended by signal N while nothing held the instrument (Ctrl-C: 130);\n"
    "      while the instrument is held, SIGINT, SIGTERM and SIGHUP are refused, or\n"
    "      they answer the open question No/Cancel or close the progress window\n"
    "      before anything is written\n";

}  // namespace lagunor::cli
