// bench-update: the whole update of the example instrument (three chips,
// about 2000 blocks) by lagunor-update-cli over a pseudo-terminal against
// lagunor-sim pacing at 115200 baud with no programming time.
//
// The floor is the line time of every byte actually exchanged (from the
// run's --trace: 10 bits a byte at 115200 baud) plus the protocol's own
// waits: the wake-up ("**" with its gaps and settle time, and the
// simulator's fixed 50 ms answer), the progress window's 300 ms before the
// engine starts, every EOT record's pause of the update log, and the end of
// the session (500 + 2000 ms). overhead = wall time / floor - 1 (target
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
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "support/sim_process.h"

extern char** environ;

namespace {

constexpr double kBaud = 115200.0;
constexpr int kBitsPerByte = 10;
constexpr int kSimWakeMs = 50;           // the simulator's answer to "**" (wake_min = wake_max)
constexpr int kEngineStartDelayMs = 300;  // the progress window's timer

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes on the line in each direction, from a trace: every token after the
// direction on a byte line is one byte ("1B", "<ACK>" and "41" alike).
struct LineBytes {
  long tx = 0;
  long rx = 0;
};
LineBytes CountTrace(const std::string& trace) {
  LineBytes n;
  bool session = false;  // received bytes before the first sent one are the idle text
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string stamp, dir, word;
    words >> stamp >> dir;
    // The session ends with the port closed: the idle text after that is
    // the instrument restarting while the program waits.
    if (dir == "--" && session && line.find(" close ") != std::string::npos) break;
    if (dir != "TX" && dir != "RX") continue;
    long count = 0;
    bool decoded = false;
    while (words >> word) {
      if (count == 0 && word == "packet") decoded = true;
      ++count;
    }
    if (decoded) continue;
    if (dir == "TX") {
      n.tx += count;
      session = true;
    } else if (session) {
      n.rx += count;
    }
  }
  return n;
}

}  // namespace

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
  // The sample instrument with no programming time and a fixed wake-up answer.
  char tmpl[] = "/tmp/bench-update-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::string config = ReadFile(examples + "/instrument.json");
  config = std::regex_replace(config, std::regex(R"("block_program_ms": [0-9.]+)"), R"("block_program_ms": 0)");
  config = std::regex_replace(config, std::regex(R"("wake_min_ms": [0-9]+)"), R"("wake_min_ms": 50)");
  config = std::regex_replace(config, std::regex(R"("wake_max_ms": [0-9]+)"), R"("wake_max_ms": 50)");
  std::ofstream(dir + "/instrument.json") << config;
  std::ofstream(dir + "/Lagunor_Update.ini", std::ios::binary)
      << "1\r\n01.03.00\r\n" << examples << "/update.pkg\r\nLagunor\r\n16\r\n";
  if (!sim.Start(sim_path, {"--config", dir + "/instrument.json", "--baud", "115200", "--program-ms", "0"}, 10000,
                 error)) {
    return sim.Fail("bench-update", error);
  }

  const std::string trace = dir + "/trace.txt";
  const std::string out = dir + "/out.txt";
  const std::string appdata = "APPDATA=" + dir + "/data";
  std::vector<std::string> args = {cli_path, "--ini",   dir + "/Lagunor_Update.ini", "--device", sim.link(),
                                   "--yes",  "-q",      "--trace",                   trace,
                                   "--verify", verify};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("APPDATA=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(appdata);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  const auto wall0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, cli_path.c_str(), &actions, nullptr, argv_c.data(), envp.data()) != 0) {
    return sim.Fail("bench-update", "cannot start " + cli_path);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  posix_spawn_file_actions_destroy(&actions);
  sim.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return sim.Fail("bench-update", "the update failed:\n" + ReadFile(out));
  }

  // The update log names every EOT record and its pause.
  std::string log_text;
  for (const char* name : {"/data/Brenvale/UpdateBatch1-ttyLAG.txt"}) log_text = ReadFile(dir + name);
  double eot_pauses_s = 0;
  int eot_records = 0;
  {
    std::istringstream in(log_text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (lines[i] == "EOT") {
        eot_pauses_s += std::stod(lines[i + 1]) / 1000.0;
        ++eot_records;
      }
    }
  }
  const LineBytes bytes = CountTrace(ReadFile(trace));
  const double line_s = static_cast<double>(bytes.tx + bytes.rx) * kBitsPerByte / kBaud;
  using namespace lagunor::timing;
  const double wake_s = (2 * kWakeCharGapMs + kWakeSettleMs + kSimWakeMs) / 1000.0;
  const double end_s = (kEndSessionCloseMs + kEndSessionSettleMs) / 1000.0;
  const double start_s = kEngineStartDelayMs / 1000.0;
  const double floor_s = line_s + wake_s + start_s + eot_pauses_s + end_s;
  const double cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  const double overhead = wall_s / floor_s - 1.0;
  const double cpu = cpu_s / wall_s;

  std::printf("verify:            %s\n", verify.c_str());
  std::printf("bytes on the line: %ld sent, %ld received: %.3f s at 115200 baud\n", bytes.tx, bytes.rx, line_s);
  std::printf("protocol waits:    wake-up %.3f s, engine start %.3f s, %d EOT pause(s) %.3f s, end of session %.3f s\n",
              wake_s, start_s, eot_records, eot_pauses_s, end_s);
  std::printf("floor:             %.3f s\n", floor_s);
  std::printf("wall time:         %.3f s (the whole run of lagunor-update-cli)\n", wall_s);
  std::printf("updater CPU time:  %.3f s\n", cpu_s);
  std::printf("overhead=%.4f cpu=%.4f\n", overhead, cpu);
  if (std::getenv("BENCH_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("kept: %s\n", dir.c_str());
  }
  return 0;
}
