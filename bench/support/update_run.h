#pragma once
// What the update benchmarks share: one run of lagunor-update-cli as a
// child process, and the floor of that run: the line time of every byte it
// exchanged (from its --trace: 10 bits a byte at 115200 baud) plus the
// protocol's own waits: the wake-up ("**" with its gaps and settle time, and
// the simulator's fixed 50 ms answer), the progress window's 300 ms before the
// engine starts, every EOT record's pause of the update log, and the end of
// the session (500 + 2000 ms).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/link_state.h"

extern char** environ;

namespace lagunor::bench {

constexpr double kBaud = 115200.0;
constexpr int kBitsPerByte = 10;
constexpr int kSimWakeMs = 50;            // the simulator's answer to "**" (wake_min = wake_max)
constexpr int kEngineStartDelayMs = 300;  // the progress window's timer

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes the run's folder, unless BENCH_KEEP is set (then says where it is).
inline void RemoveUnlessKept(const std::string& dir) {
  if (std::getenv("BENCH_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("kept: %s\n", dir.c_str());
  }
}

// The example instrument with no programming time and a fixed wake-up answer.
inline std::string BenchInstrument(const std::string& examples) {
  std::string config = ReadFile(examples + "/instrument.json");
  config = std::regex_replace(config, std::regex(R"("block_program_ms": [0-9.]+)"), R"("block_program_ms": 0)");
  config = std::regex_replace(config, std::regex(R"("wake_min_ms": [0-9]+)"), R"("wake_min_ms": 50)");
  config = std::regex_replace(config, std::regex(R"("wake_max_ms": [0-9]+)"), R"("wake_max_ms": 50)");
  return config;
}

// Bytes on the line in each direction, from a trace: every token after the
// direction on a byte line is one byte ("1B", "<ACK>" and "41" alike).
struct LineBytes {
  long tx = 0;
  long rx = 0;
};
inline LineBytes CountTrace(const std::string& trace) {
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

// The EOT records of an update log and their pauses.
struct EotPauses {
  int records = 0;
  double seconds = 0;
};
inline EotPauses CountEots(const std::string& log_text) {
  EotPauses out;
  std::istringstream in(log_text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i] == "EOT") {
      out.seconds += std::stod(lines[i + 1]) / 1000.0;
      ++out.records;
    }
  }
  return out;
}

struct Floor {
  LineBytes bytes;
  EotPauses eots;
  double line_s = 0, wake_s = 0, start_s = 0, end_s = 0, total_s = 0;
};
inline Floor FloorOf(const std::string& trace_text, const std::string& log_text) {
  using namespace lagunor::timing;
  Floor f;
  f.bytes = CountTrace(trace_text);
  f.eots = CountEots(log_text);
  f.line_s = static_cast<double>(f.bytes.tx + f.bytes.rx) * kBitsPerByte / kBaud;
  f.wake_s = (2 * kWakeCharGapMs + kWakeSettleMs + kSimWakeMs) / 1000.0;
  f.end_s = (kEndSessionCloseMs + kEndSessionSettleMs) / 1000.0;
  f.start_s = kEngineStartDelayMs / 1000.0;
  f.total_s = f.line_s + f.wake_s + f.start_s + f.eots.seconds + f.end_s;
  return f;
}

// lagunor-update-cli as a child process, its output in `out_path`, with
// APPDATA replaced by `appdata`.
class CliRun {
 public:
  bool Start(const std::string& cli_path, std::vector<std::string> args, const std::string& out_path,
             const std::string& appdata) {
    args.insert(args.begin(), cli_path);
    std::vector<char*> argv_c;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("APPDATA=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("APPDATA=" + appdata);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    start_ = std::chrono::steady_clock::now();
    const bool ok = posix_spawn(&pid_, cli_path.c_str(), &actions, nullptr, argv_c.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }
  // Waits for it; false unless it exited 0.
  bool Wait() {
    int status = 0;
    rusage ru{};
    ::wait4(pid_, &status, 0, &ru);
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t pid() const { return pid_; }

  double wall_s = 0;
  double cpu_s = 0;

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lagunor::bench
