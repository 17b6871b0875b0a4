#pragma once
// The modes that talk to the instrument: the update (what pressing "Go" does)
// and --info (connect, describe every chip, let go; nothing is written).
#include <iosfwd>

#include "app/cli/options.h"

namespace lagunor::cli {

int RunUpdateMode(const CliOptions& options);
int RunInfoMode(const CliOptions& options);
int RunPlanMode(const CliOptions& options);
// --snapshot FILE [--all-blocks]: connect as --info does, read the sections'
// blocks (or every block), write the snapshot, let go; nothing is written.
int RunSnapshotMode(const CliOptions& options);
// --backup [FILE]: connect, save the EEPROM settings as a settings-backup
// package, let go; nothing is written to the instrument.
int RunBackupMode(const CliOptions& options);

}  // namespace lagunor::cli
