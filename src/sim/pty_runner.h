#pragma once
// The simulator on a pseudo-terminal, in real time: a poll(2) loop over the
// pty master and a signalfd. The program under test opens the slave (or a
// symbolic link to it) like any serial port.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sim/config.h"
#include "sim/instrument.h"

namespace lagunor::sim {

class PtyRunner : public Env {
 public:
  struct Options {
    std::string Link;       // make this path a symbolic link to the slave
    std::string DumpPath;  // dump on exit and on SIGUSR1; empty: SIGUSR1 prints it
  };
  PtyRunner(Config config, Options options);
  ~PtyRunner() override;
  PtyRunner(const PtyRunner&) = delete;
  PtyRunner& operator=(const PtyRunner&) = delete;

  // Opens the pty (raw, 115200 8N1), makes the link and takes SIGTERM,
  // SIGINT and SIGUSR1 over. False with `error` set on failure.
  bool Open(std::string& error);
  const std::string& SlavePath() const { return slave_path_; }

  // Powers the instrument up and serves the line until SIGTERM or SIGINT;
  // then writes the dump (if asked), removes the link and returns the exit
  // status (0 on a clean end).
  int Run();

  Instrument& instrument() { return *instrument_; }
  // The dump to the dump path (atomically) or, without one, to stdout.
  bool WriteDump(std::string& error) const;

  // Env.
  std::int64_t NowUs() override;
  TimerId At(std::int64_t t_us, std::function<void()> fn) override;
  void Cancel(TimerId id) override;
  void Transmit(const std::uint8_t* data, std::size_t n) override;

 private:
  void RunDueTimers();
  bool HandleSignals();  // false: stop
  void RemoveLink();

  Options options_;
  int master_ = -1;
  int slave_hold_ = -1;  // keeps the slave open: no hang-up while the program is away
  int signal_fd_ = -1;
  bool signals_blocked_ = false;
  std::string slave_path_;
  bool link_made_ = false;
  std::int64_t master_quiet_until_ = 0;
  std::int64_t epoch_us_ = 0;

  TimerId next_id_ = 1;
  std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, std::int64_t> times_;
  std::unique_ptr<Instrument> instrument_;  // last: goes first
};

}  // namespace lagunor::sim
