/*
 * Declares every command-line option on a CLI11 App, binding each to a field of CliOptions. It
 * also sets which options may appear together, through needs() and excludes() calls. SelectMode
 * then picks one mode from what was parsed. DefineOptions must run before the App parses, and
 * SelectMode after. Any combination ruled out here makes parsing fail, so a mode's Run function
 * can rely on getting only the options its mode allows.
 */
#include "app/cli/options.h"

#include <CLI/CLI.hpp>

#include "app/cli/exit_codes.h"

namespace lagunor::cli {

void DefineOptions(CLI::App& app, CliOptions& options) {
  // The version text joins the program name with LAGUNOR_VERSION, and the flag prints it and
  // exits.
  app.set_version_flag("--version", std::string("lagunor-update-cli ") + LAGUNOR_VERSION,
                       "Print the program version and exit");
  // The help text ends with the exit-code table.
  app.footer(kExitCodeHelp);

  // The pointer is kept because later options name --check in their needs() and excludes() calls.
  auto* check = app.add_option("--check", options.CheckPath,
                               "Check the update package PACKAGE as the update checks it, without connecting to "
                               "the instrument, and review it: the versions it brings, each section's data CRC as "
                               "the datamap will state it, its digest, signature and the trusted keys. Packages are "
                               "made with lagunor-pack (docs/package-format.md)")
                    ->type_name("PACKAGE");
  // needs(check) makes --product-id without --check a parse error; --against below works the same
  // way.
  app.add_option("--product-id", options.ProductId,
                 "With --check: the product identifier the package must carry")
      ->type_name("N")
      ->needs(check);
  app.add_option("--against", options.AgainstPath,
                 "With --check: list what changed from the earlier release OLD (sections added, removed and "
                 "changed: data, version, place)")
      ->type_name("OLD")
      ->needs(check);

  auto* ini = app.add_option("--ini", options.IniPath,
                             "Use this initialization file instead of looking for Lagunor_Update.ini in "
                             "the data folder and next to the program")
                  ->type_name("FILE");
  auto* device = app.add_option("--device", options.Devices,
                                "A serial device for the port table (repeatable): the first is port 1, the "
                                "second port 2, ... (overrides LAGUNOR_PORTS and the machine's ports)")
                     ->type_name("PATH");
  auto* yes = app.add_flag("--yes", options.AnswerYes, "Answer Yes/OK to every question");
  auto* no = app.add_flag("--no", options.AnswerNo, "Answer No/Cancel to every question");
  // --yes and --no together are rejected at parse time.
  yes->excludes(no);
  auto* trace = app.add_option("--trace", options.TracePath,
                               "Write every byte sent and received, with a millisecond time stamp, to FILE")
                    ->type_name("FILE");
  auto* quiet = app.add_flag("-q,--quiet", options.Quiet, "Do not print status lines, only messages");
  auto* info = app.add_flag("--info", options.Info,
                            "Connect, print every chip with its datamap and the identity values, and let "
                            "the instrument go; nothing is written");
  auto* plan = app.add_flag("--plan", options.Plan,
                            "Connect, read every datamap, decide the update exactly as it would be decided, "
                            "print what it would write, read, ask and refuse, and let the instrument go; "
                            "nothing is written. Exit 0 when the update would go ahead, else the update's code");
  // --info and --plan cannot be given together.
  plan->excludes(info);
  app.add_flag("--json", options.Json,
               "Machine-readable output on standard output (messages go to standard error): one JSON "
               "document for --check, --info, --plan and --ports (schemas in docs/json/), one "
               "JSON object a line for the update");
  // IsMember admits only auto, always or never; any other word fails parsing, and without --verify
  // the field keeps its "auto" default.
  auto* verify = app.add_option("--verify", options.Verify,
                                "Read back every block written and write again what differs: auto (the "
                                "default) when the line showed any error, always, or never")
                     ->check(CLI::IsMember({"auto", "always", "never"}))
                     ->type_name("MODE");
  // Each of these options belongs to a mode that talks to an instrument, so none may be given with
  // --check.
  for (auto* opt : {ini, device, yes, no, trace, quiet, info, plan, verify}) opt->excludes(check);
  auto* package = app.add_option("--package", options.PackagePath,
                                 "The update (and --plan) takes this update package instead of the one the "
                                 "initialization file names; a relative path is taken from the current folder")
                      ->type_name("FILE")
                      ->excludes(check);
  // expected(0, 1) lets --backup stand without a value. BackupPath then stays empty, meaning the
  // default name, so main sets options.Backup from app.count instead of the path.
  auto* backup = app.add_option("--backup", options.BackupPath,
                                "Connect, read the instrument's EEPROM settings and save them as a settings-backup "
                                "package at FILE (default: backups/<product>-<serial>-<UTC time>.pkg in the data "
                                "folder), and let the instrument go; nothing is written to it. The update restores "
                                "them with --package FILE")
                     ->expected(0, 1)
                     ->type_name("[FILE]");
  // A settings backup cannot be combined with --info, --plan, --package or --check.
  for (auto* opt : {info, plan, package, check}) backup->excludes(opt);
  auto* backup_first = app.add_flag("--backup-first", options.BackupFirst,
                                    "Accepted for older scripts: every update saves the instrument's settings first "
                                    "(see --no-backup)");
  // --backup-first is rejected with every mode other than the update, since only the update backs
  // up first.
  for (auto* opt : {info, plan, backup, check}) backup_first->excludes(opt);
  auto* no_backup = app.add_flag("--no-backup", options.NoBackup,
                                 "The update does not save the instrument's settings first (by default every update "
                                 "saves them as --backup does, in the data folder, keeping the newest 20 of each "
                                 "instrument, and stops before writing anything when they cannot be saved)");
  // --no-backup and --backup-first cannot be given together, as well as with the other modes.
  for (auto* opt : {info, plan, backup, check, backup_first}) no_backup->excludes(opt);
  auto* skip_if_current = app.add_flag("--skip-if-current", options.SkipIfCurrent,
                                       "The update first plans what it would write, and writes nothing (exit 0, "
                                       "\"already up to date\") when the instrument holds every section the package "
                                       "would write at the same version and CRC");
  // --skip-if-current applies only to the update, so every other listed mode rejects it.
  for (auto* opt : {info, plan, backup, check}) skip_if_current->excludes(opt);
  auto* restore_onto_other =
      app.add_flag("--restore-onto-other", options.RestoreOntoOther,
                   "With a settings backup as the package (the update and --plan): restore it even onto another "
                   "instrument than the one it was saved from (by default refused), and restore a backup that names "
                   "no instrument without asking")
          ->excludes(check);
  // --restore-onto-other is rejected with --check, --info and --backup but allowed with --plan,
  // which plans the restore.
  for (auto* opt : {info, backup}) restore_onto_other->excludes(opt);
  auto* ports = app.add_flag("--ports", options.Ports,
                             "List the port table as the program numbers it, with each device's description "
                             "and USB IDs, and whether it opens or why not; nothing is read or written")
                    ->excludes(check);
  // Every option that reads, writes or answers is rejected with --ports. --device and --json stay
  // allowed, since the port table is built from the devices given.
  for (auto* opt : {ini, yes, no, trace, quiet, info, plan, verify, package, backup, backup_first, no_backup,
                    skip_if_current, restore_onto_other})
    opt->excludes(ports);

  auto* snapshot = app.add_option("--snapshot", options.SnapshotPath,
                                  "Connect, read every datamap and the blocks of every section, write them "
                                  "with each section's CRC checked to FILE (JSON), and let the instrument go; "
                                  "nothing is written to the instrument. With --json: progress events on standard output")
                       ->type_name("FILE");
  // needs(snapshot) makes --all-blocks a parse error without --snapshot.
  auto* all_blocks = app.add_flag("--all-blocks", options.AllBlocks,
                                  "With --snapshot: read every block of every chip (a 65536-block chip takes "
                                  "minutes)")
                         ->needs(snapshot);
  // DiffPaths is a pair, so --diff takes exactly two values.
  auto* diff = app.add_option("--diff", options.DiffPaths,
                              "Print what changed between the snapshots A and B, section by section and block "
                              "by block (--json: one JSON document); no instrument is needed")
                   ->type_name("A B");
  // --snapshot still allows --device, --ini, --yes, --no, --trace, -q and --json, since it
  // connects to an instrument.
  for (auto* opt : {check, info, plan, ports, verify, package, backup, backup_first, no_backup, skip_if_current,
                    restore_onto_other})
    snapshot->excludes(opt);
  // --diff works on two files only, so nearly every other option is rejected with it; --json stays
  // allowed.
  for (auto* opt : {check, info, plan, ports, snapshot, all_blocks, ini, device, yes, no, trace, quiet, verify,
                    package, backup, backup_first, no_backup, skip_if_current, restore_onto_other})
    diff->excludes(opt);

  auto* history = app.add_flag("--history", options.History,
                               "Print the history of update runs in the data folder, newest first (--json: one "
                               "JSON document); no instrument is needed");
  // needs(history) makes --serial a parse error without --history.
  app.add_option("--serial", options.Serial, "With --history: only the runs on the instrument with serial number N")
      ->type_name("N")
      ->needs(history);
  // Each listed option makes parsing fail when given with --history.
  for (auto* opt : {check, info, plan, ports, snapshot, all_blocks, diff, ini, device, yes, no, trace, quiet, verify,
                    package, backup, backup_first, restore_onto_other})
    history->excludes(opt);
}

// The first match wins, in this order, and the update is the default when no mode option is
// present. --check, --snapshot and --diff are tested through app.count because their fields are
// strings or a pair, which do not show whether the option was given.
Mode SelectMode(const CLI::App& app, const CliOptions& options) {
  if (app.count("--check") > 0) return Mode::kCheck;
  if (options.Info) return Mode::kInfo;
  if (options.Plan) return Mode::kPlan;
  if (options.Ports) return Mode::kPorts;
  if (app.count("--snapshot") > 0) return Mode::kSnapshot;
  if (app.count("--diff") > 0) return Mode::kDiff;
  // options.Backup is set by main from app.count after parsing, not by CLI11, so main must do that
  // before calling here.
  if (options.Backup) return Mode::kBackup;
  if (options.History) return Mode::kHistory;
  return Mode::kUpdate;
}

}  // namespace lagunor::cli
