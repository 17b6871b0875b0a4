// lagunor-sim: plays the Lagunor instrument on a pseudo-terminal.
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/config.h"
#include "sim/pty_runner.h"

namespace {

// The help text's opening, followed by the footer's configuration, fault and sample notes; it
// restates the instrument's behaviour for users, so it has to match that behaviour.
const char* kAbout =
    "lagunor-sim: the Lagunor instrument, simulated on a pseudo-terminal.\n"
    "\n"
    "Idle, it sends a text line (CR LF) every idle_interval_ms until it receives\n"
    "'*'. \"**\" opens a session, acknowledged (0x1B 0x06) 50-100 ms later. In a\n"
    "session it takes 72-byte packets (0x1B doubled inside, CRC-16 in bytes\n"
    "70-71) and answers 'Q' with a 'C' packet, 'R' with a 'B' packet, programs\n"
    "'W' blocks (block_program_ms each), each then ACK; EOT restarts a chip, EOT\n"
    "to chip 0 ends the session and the idle stream resumes after restart_ms\n"
    "(--master-eot session-stays: the master restarts and the session goes on).\n"
    "A bad checksum, a chip or block out of range: NAK. An absent chip: BEL and\n"
    "an 'E' \"SNAK\" packet. The first write into an erase unit in a session\n"
    "erases the whole unit.\n"
    "\n"
    "It prints the pty's path and runs until SIGTERM or SIGINT, then writes the\n"
    "dump (--dump) and removes the link. SIGUSR1 writes the dump at once (to\n"
    "stdout without --dump). The dump is JSON: \"config\" (a summary), \"flash\"\n"
    "(per chip, {block: hex} of every block not all 0xFF) and \"log\" (the\n"
    "commands in order: t_ms, cmd WAKE|Q|R|W|EOT|CAN|BADCRC|OTHER, chip, block,\n"
    "answer ACK|NAK|SNAK|NONE, faults).\n";

}  // namespace

// Builds the configuration in a fixed order: a base from --snapshot, --config or the built-in
// sample, then any command-line overrides, then the --fault modes, and validates only at the end
// so that the overrides are checked too. Exit 2 for any of these, 1 if the pty cannot be opened,
// otherwise the runner's status.
int main(int argc, char** argv) {
  using namespace lagunor::sim;
  CLI::App app{kAbout, "lagunor-sim"};
  std::string config_path, link, dump;
  int baud = 0;
  double program_ms = 0;
  std::uint64_t seed = 0;
  std::vector<std::string> fault_args;
  std::string master_eot;
  bool print_sample = false;
  auto* config_opt =
      app.add_option("--config", config_path, "JSON configuration (below); without it, the built-in sample instrument")
          ->type_name("FILE");
  // Cannot be combined with --config: excludes() makes giving both a usage error from the parser.
  std::string snapshot_path;
  app.add_option("--snapshot", snapshot_path,
                 "an instrument seen in the field: a snapshot of lagunor-update-cli --snapshot FILE as the "
                 "instrument (each chip's description and the blocks it holds; every other block erased; "
                 "the line and timing settings as without --config, the options below apply)")
      ->type_name("FILE")
      ->excludes(config_opt);
  app.add_option("--link", link,
                 "make PATH a symbolic link to the pty (an existing link is replaced; anything else is refused)")
      ->type_name("PATH");
  app.add_option("--dump", dump, "write the JSON dump to FILE on exit and on SIGUSR1")->type_name("FILE");
  // The option pointers are kept to tell later whether the option was given at all, since 0 is a
  // valid value for each of these settings and cannot mean absent.
  auto* baud_opt = app.add_option("--baud", baud, "line speed to pace both directions at, 10 bits a byte; 0: no pacing")
                       ->check(CLI::Range(0, 4000000))
                       ->type_name("N");
  auto* program_opt =
      app.add_option("--program-ms", program_ms, "time to program one block before the ACK of a 'W'")
          ->check(CLI::Range(0.0, 60000.0))
          ->type_name("MS");
  auto* seed_opt = app.add_option("--seed", seed, "seed of the wake-up delays and of the faults")->type_name("N");
  app.add_option("--fault", fault_args, "inject a failure mode, MODE[:ARG]; repeatable (FAULT MODES below)")
      ->allow_extra_args(false)
      ->type_name("MODE[:ARG]");
  auto* master_eot_opt =
      app.add_option("--master-eot", master_eot,
                     "what EOT to chip 0 does: session-ends (the session ends; the instrument idles until "
                     "woken) or session-stays (the master restarts and goes on with the session)")
          ->check(CLI::IsMember({"session-ends", "session-stays"}))
          ->type_name("MODE");
  app.add_flag("--print-sample-config", print_sample, "print the built-in sample configuration and exit");
  app.footer("\n" + ConfigFormatHelp() + "\n" + FaultModesHelp() +
             "\nSAMPLE INSTRUMENT (no --config): product 16, serial number 12345, code version\n"
             "1.02.03, Vexa version 2.01.00.\n"
             "  chip 0: 256 blocks, takes EOT, no erase units, datamap blocks 248-249:\n"
             "    PSoC 1 Loader (19) 0-15, PSoC 1 Code (1) 16-111, PSoC 1 Cal Table (5)\n"
             "    224-227, EEPROM (9) 232-235, Ex Version Num (12), Serial Num (17)\n"
             "  chip 1: 65536 blocks, takes EOT, erase units 8 x 1 KiB, 7 x 8 KiB,\n"
             "    63 x 64 KiB, datamap blocks 16-17: Vexa Loader (23) 0-15, Vexa Code (11)\n"
             "    128-223, Vexa Version (34), Vexa Cal Table (16) 32-35, Vexa User Cal (18)\n"
             "    48-49\n"
             "\nEXIT STATUS: 0 after SIGTERM/SIGINT, 1 on a pty or file error, 2 on a usage or\n"
             "configuration error.\n");
  // On a parse error, --help or a failed check, this returns from main with CLI11's exit code,
  // before any configuration is read.
  CLI11_PARSE(app, argc, argv);

  if (print_sample) {
    std::cout << SampleConfigJson();
    return 0;
  }
  Config config;
  // A snapshot or configuration file that cannot be parsed ends the program with its parser's
  // message and status 2.
  if (!snapshot_path.empty()) {
    ConfigResult r = ParseSnapshotFile(snapshot_path);
    if (!r.Config) {
      std::cerr << "lagunor-sim: " << r.Error << std::endl;
      return 2;
    }
    config = std::move(*r.Config);
  } else if (config_path.empty()) {
    config = SampleConfig();
  } else {
    ConfigResult r = ParseConfigFile(config_path);
    if (!r.Config) {
      std::cerr << "lagunor-sim: " << r.Error << std::endl;
      return 2;
    }
    config = std::move(*r.Config);
  }
  // An option object is true only when the option appeared, so each setting below overrides the
  // base configuration only when given.
  if (*baud_opt) config.Baud = baud;
  // Milliseconds to microseconds, rounded to nearest: 2.5 ms gives 2500 us, and 0.0004 ms gives 0
  // (0.4 + 0.5 truncated).
  if (*program_opt) config.BlockProgramUs = static_cast<std::int64_t>(program_ms * 1000 + 0.5);
  if (*seed_opt) config.Seed = seed;
  // The IsMember check has already limited the text to the two accepted names, so the parse result
  // is not inspected.
  if (*master_eot_opt) ParseMasterEot(master_eot, config.MasterEot);
  // Faults from the command line are appended after those in the configuration; the first one that
  // cannot be parsed stops the program with status 2.
  for (const std::string& text : fault_args) {
    FaultResult f = ParseFault(text);
    if (!f.Fault) {
      std::cerr << "lagunor-sim: --fault " << text << ": " << f.Error << std::endl;
      return 2;
    }
    config.Faults.push_back(*f.Fault);
  }
  const std::string invalid = Validate(config);
  if (!invalid.empty()) {
    std::cerr << "lagunor-sim: " << invalid << std::endl;
    return 2;
  }

  // The runner builds the instrument from this configuration, so Validate above must pass first,
  // or the instrument's constructor throws.
  PtyRunner runner(std::move(config), PtyRunner::Options{link, dump});
  std::string error;
  if (!runner.Open(error)) {
    std::cerr << "lagunor-sim: " << error << std::endl;
    return 1;
  }
  // A harness can read this line to find the pty; it appears only once the pty and the link exist.
  std::cout << "lagunor-sim: listening on " << runner.SlavePath();
  if (!link.empty()) std::cout << " via " << link;
  std::cout << std::endl;
  return runner.Run();
}
