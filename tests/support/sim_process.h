#pragma once
// Runs the instrument simulator as a child process on a pseudo-terminal link
// in a private temporary folder, for the pseudo-terminal test and the link
// benchmark. Header-only; POSIX.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lagunor::testing {

class SimProcess {
 public:
  // For a benchmark's way out: prints "PROGRAM: WHAT", stops the simulator
  // and prints its output; returns 1 (the exit code).
  int Fail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    Stop();
    const std::string log = Log();
    if (!log.empty()) std::fprintf(stderr, "simulator output:\n%s\n", log.c_str());
    return 1;
  }

  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts `binary` with `args` followed by --link <tmp>/ttyLAG, its output
  // going to <tmp>/sim.log, and waits up to `timeout_ms` for the link to
  // appear. False (with `error` set) if it cannot start, exits, or is late.
  bool Start(const std::string& binary, const std::vector<std::string>& args, int timeout_ms,
             std::string& error) {
    char pattern[] = "/tmp/lagunor-sim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error = "cannot create a temporary folder";
      return false;
    }
    dir_ = pattern;
    link_ = dir_ + "/ttyLAG";
    log_ = dir_ + "/sim.log";

    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back("--link");
    argv_text.push_back(link_);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error = "cannot start " + binary + ": " + std::strerror(rc);
      return false;
    }

    // Polls for the link at a gentle pace: this is process start-up, not I/O.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      struct stat st {};
      if (::lstat(link_.c_str(), &st) == 0 && ::stat(link_.c_str(), &st) == 0) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "the simulator exited before making its link:\n" + Log();
        return false;
      }
      if (std::chrono::steady_clock::now() >= limit) {
        error = "the simulator made no link within " + std::to_string(timeout_ms) + " ms:\n" + Log();
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within `timeout_ms`. Returns
  // the wait status (-1 when nothing was running or it had to be killed).
  int Stop(int timeout_ms = 5000) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

  bool Running() const { return pid_ > 0; }
  const std::string& link() const { return link_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string link_;
  std::string log_;
};

}  // namespace lagunor::testing
