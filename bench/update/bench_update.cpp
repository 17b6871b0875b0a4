// bench-update: the whole update of the example instrument (three chips,
// about 2000 blocks) by lagunor-update-cli over a pseudo-terminal against
// lagunor-sim pacing at 115200 baud with no programming time.
//
// The floor (bench/support/update_run.h) is the line time of every byte
// actually exchanged plus the protocol's own waits. overhead = wall time /
// floor - 1 (target
// <= 3%); cpu = the updater's CPU time (its rusage as a child) / wall time
// (target <= 2%). The last line is "overhead=<O> cpu=<C>".
//
// By default the benchmark, the simulator and the updater share one CPU
// (children inherit the affinity): on a virtual machine a wake-up on another,
// idle CPU costs far more than the program's own work and varies from run to
// run (several percent of overhead by itself). --spread lets them run on any
// CPU.
//
// --verify MODE is handed to the updater; with "always" the run reads back
// every block it wrote, and the floor counts the read-back's own bytes too.
#include <sched.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sim_process.h"
#include "support/update_run.h"

using namespace lagunor::bench;

int main(int argc, char** argv) {
  std::string sim_path = LAGUNOR_SIM_PATH;
  std::string cli_path = LAGUNOR_CLI_PATH;
  std::string examples = LAGUNOR_EXAMPLES_PATH;
  CLI::App app{"The whole example update over a pseudo-terminal against lagunor-sim at 115200 baud"};
  app.add_option("--sim", sim_path, "the simulator executable");
  app.add_option("--cli", cli_path, "the lagunor-update-cli executable");
  app.add_option("--examples", examples, "the folder with instrument.json and update.pkg");
  bool spread = false;
  app.add_flag("--spread", spread, "do not keep the processes on one CPU");
  std::string verify = "auto";
  app.add_option("--verify", verify, "the updater's --verify: auto (the default), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  CLI11_PARSE(app, argc, argv);
  if (!spread) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(static_cast<unsigned>(::sched_getcpu() < 0 ? 0 : ::sched_getcpu()), &cpus);
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("bench-update: sched_setaffinity");
  }

  lagunor::testing::SimProcess sim;
  std::string error;
  char tmpl[] = "/tmp/bench-update-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::ofstream(dir + "/instrument.json") << BenchInstrument(examples);
  std::ofstream(dir + "/Lagunor_Update.ini", std::ios::binary)
      << "1\r\n01.03.00\r\n" << examples << "/update.pkg\r\nLagunor\r\n16\r\n";
  if (!sim.Start(sim_path, {"--config", dir + "/instrument.json", "--baud", "115200", "--program-ms", "0"}, 10000,
                 error)) {
    return sim.Fail("bench-update", error);
  }

  const std::string trace = dir + "/trace.txt";
  const std::string out = dir + "/out.txt";
  CliRun run;
  if (!run.Start(cli_path, {"--ini", dir + "/Lagunor_Update.ini", "--device", sim.link(), "--yes", "-q", "--trace", trace,
                                 "--verify", verify},
                 out, dir + "/data")) {
    return sim.Fail("bench-update", "cannot start " + cli_path);
  }
  const bool ok = run.Wait();
  sim.Stop();
  if (!ok) return sim.Fail("bench-update", "the update failed:\n" + ReadFile(out));

  const Floor floor = FloorOf(ReadFile(trace), ReadFile(dir + "/data/Brenvale/UpdateBatch1-ttyLAG.txt"));
  const double wall_s = run.wall_s;
  const double cpu_s = run.cpu_s;
  const double overhead = wall_s / floor.total_s - 1.0;
  const double cpu = cpu_s / wall_s;

  std::printf("verify:            %s\n", verify.c_str());
  std::printf("bytes on the line: %ld sent, %ld received: %.3f s at 115200 baud\n", floor.bytes.tx, floor.bytes.rx,
              floor.line_s);
  std::printf("protocol waits:    wake-up %.3f s, engine start %.3f s, %d EOT pause(s) %.3f s, end of session %.3f s\n",
              floor.wake_s, floor.start_s, floor.eots.records, floor.eots.seconds, floor.end_s);
  std::printf("floor:             %.3f s\n", floor.total_s);
  std::printf("wall time:         %.3f s (the whole run of lagunor-update-cli)\n", wall_s);
  std::printf("updater CPU time:  %.3f s\n", cpu_s);
  std::printf("overhead=%.4f cpu=%.4f\n", overhead, cpu);
  RemoveUnlessKept(dir);
  return 0;
}
