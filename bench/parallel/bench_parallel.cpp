// bench-parallel: a service bench of several instruments. N updates side by
// side (default 4), each its own lagunor-sim on its own pseudo-terminal
// paced at 115200 baud and its own lagunor-update-cli process, all sharing
// one data folder. Each run's throughput is its floor (the line time of the
// bytes it exchanged plus the protocol's waits, as bench-update counts them)
// over its wall time: 1 is the line's limit (target >= 0.95 each). Its CPU
// share is the updater's CPU time over its wall time (target <= 2% each).
// The last line is "min_ratio=<R> cpu=<C>", C the largest CPU share.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/sim_process.h"
#include "support/update_run.h"

using namespace lagunor::bench;

int main(int argc, char** argv) {
  std::string sim_path = LAGUNOR_SIM_PATH;
  std::string cli_path = LAGUNOR_CLI_PATH;
  std::string examples = LAGUNOR_EXAMPLES_PATH;
  int runs = 4;
  CLI::App app{"N example updates side by side, one simulator and one updater process each, one data folder"};
  app.add_option("-n,--runs", runs, "updates side by side")->check(CLI::Range(1, 32));
  app.add_option("--sim", sim_path, "the simulator executable");
  app.add_option("--cli", cli_path, "the lagunor-update-cli executable");
  app.add_option("--examples", examples, "the folder with instrument.json and update.pkg");
  CLI11_PARSE(app, argc, argv);

  char tmpl[] = "/tmp/bench-parallel-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::ofstream(dir + "/instrument.json") << BenchInstrument(examples);
  std::ofstream(dir + "/Lagunor_Update.ini", std::ios::binary)
      << "1\r\n01.03.00\r\n" << examples << "/update.pkg\r\nLagunor\r\n16\r\n";

  // Each instrument under a name of its own: the update logs are named after
  // the device, so runs sharing the data folder never share a log.
  std::vector<std::unique_ptr<lagunor::testing::SimProcess>> sims;
  std::vector<std::string> devices;
  for (int i = 0; i < runs; ++i) {
    auto sim = std::make_unique<lagunor::testing::SimProcess>();
    std::string error;
    if (!sim->Start(sim_path, {"--config", dir + "/instrument.json", "--baud", "115200", "--program-ms", "0"}, 10000,
                    error)) {
      return sim->Fail("bench-parallel", error);
    }
    const std::string device = dir + "/ttyBENCH" + std::to_string(i + 1);
    std::filesystem::create_symlink(sim->link(), device);
    devices.push_back(device);
    sims.push_back(std::move(sim));
  }

  std::vector<CliRun> clis(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i + 1);
    if (!clis[static_cast<std::size_t>(i)].Start(
            cli_path, {"--ini", dir + "/Lagunor_Update.ini", "--device", devices[static_cast<std::size_t>(i)], "--yes",
                       "-q", "--trace", dir + "/trace" + n + ".txt"},
            dir + "/out" + n + ".txt", dir + "/data")) {
      return sims[0]->Fail("bench-parallel", "cannot start " + cli_path);
    }
  }
  bool all_ok = true;
  for (auto& c : clis) all_ok = c.Wait() && all_ok;
  for (auto& s : sims) s->Stop();

  double min_ratio = 1e9;
  double max_cpu = 0;
  std::printf("run  floor_s  wall_s  ratio   cpu\n");
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i + 1);
    const CliRun& c = clis[static_cast<std::size_t>(i)];
    const Floor floor = FloorOf(ReadFile(dir + "/trace" + n + ".txt"),
                                ReadFile(dir + "/data/Brenvale/UpdateBatch1-ttyBENCH" + n + ".txt"));
    const double ratio = floor.total_s / c.wall_s;
    const double cpu = c.cpu_s / c.wall_s;
    min_ratio = std::min(min_ratio, ratio);
    max_cpu = std::max(max_cpu, cpu);
    std::printf("%3d  %7.3f  %6.3f  %.4f  %.4f\n", i + 1, floor.total_s, c.wall_s, ratio, cpu);
  }
  if (!all_ok) {
    for (int i = 0; i < runs; ++i) std::fprintf(stderr, "run %d:\n%s", i + 1, ReadFile(dir + "/out" + std::to_string(i + 1) + ".txt").c_str());
    std::fprintf(stderr, "bench-parallel: an update failed (files kept in %s)\n", dir.c_str());
    return 1;
  }
  std::printf("min_ratio=%.4f cpu=%.4f\n", min_ratio, max_cpu);
  RemoveUnlessKept(dir);
  return 0;
}
