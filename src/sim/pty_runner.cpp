/*
 * Implements Env in real time on a Linux pseudo-terminal. Time is the monotonic clock minus the
 * moment of construction; timers sit in a map ordered by (due time, id), with an id-to-time index
 * for cancelling; bytes the instrument sends go straight to the nonblocking pty master. Open must
 * succeed before Run: it creates the pty pair, blocks the handled signals and routes them to a
 * signalfd, and makes the optional link. Run then loops: it runs due timers, waits in ppoll for
 * the next timer, a signal or incoming bytes, and hands those bytes to the instrument.
 */
#include "sim/pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace lagunor::sim {
namespace {

// Must be called right after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

PtyRunner::PtyRunner(Config config, Options options) : options_(std::move(options)) {
  epoch_us_ = NowUs();  // times (the log's too) count from here
  instrument_ = std::make_unique<Instrument>(*this, std::move(config));
}

// The instrument is destroyed first, while the timer maps and descriptors it can reach through
// this Env still exist; descriptors still at -1 were never opened.
PtyRunner::~PtyRunner() {
  instrument_.reset();
  RemoveLink();
  for (int fd : {master_, slave_hold_, signal_fd_}) {
    if (fd >= 0) close(fd);
  }
  if (signals_blocked_) {
    const sigset_t set = HandledSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool PtyRunner::Open(std::string& error) {
  // The line is paced to the microsecond; the default 50 us timer slack
  // would add up over thousands of exchanges.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return error = Errno("posix_openpt"), false;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return error = Errno("grantpt/unlockpt"), false;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return error = Errno("ptsname"), false;
  slave_path_ = name;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

  // Held open for the runner's lifetime and set raw, so bytes pass unchanged both ways, with no
  // echo or line editing; the instrument paces its own bytes.
  slave_hold_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_hold_ < 0) return error = Errno("open " + slave_path_), false;
  termios tio{};
  if (tcgetattr(slave_hold_, &tio) != 0) return error = Errno("tcgetattr"), false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(slave_hold_, TCSANOW, &tio) != 0) return error = Errno("tcsetattr"), false;

  const sigset_t set = HandledSignals();
  // Blocked before the signalfd exists, so SIGTERM, SIGINT and SIGUSR1 wait for Run to read them
  // instead of ending the process.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return error = Errno("sigprocmask"), false;
  signals_blocked_ = true;
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) return error = Errno("signalfd"), false;

  if (!options_.Link.empty()) {
    const std::string& link = options_.Link;
    struct stat st {};
    // lstat does not follow a link, so only a missing path or an existing symbolic link, even a
    // dangling one, may be replaced.
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      error = "refusing to replace " + link + ": it exists and is not a symbolic link";
      return false;
    }
    // A fresh link renamed over the old one: never a moment without it.
    const std::string tmp = link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(slave_path_.c_str(), tmp.c_str()) != 0) return error = Errno("symlink " + tmp), false;
    if (rename(tmp.c_str(), link.c_str()) != 0) {
      error = Errno("rename " + tmp + " to " + link);
      unlink(tmp.c_str());
      return false;
    }
    link_made_ = true;
  }
  return true;
}

// Clearing link_made_ first makes a second call (after Run, then from the destructor) do nothing.
// The link is removed only while it still points at this slave. readlink does not terminate the
// text, hence the byte kept free.
void PtyRunner::RemoveLink() {
  if (!link_made_) return;
  link_made_ = false;
  char target[256];
  const ssize_t n = readlink(options_.Link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (slave_path_ == target) unlink(options_.Link.c_str());  // only our own link
}

std::int64_t PtyRunner::NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Microseconds since construction. While the constructor stores epoch_us_ it is still 0, so that
  // first call returns the raw clock.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 - epoch_us_;
}

// Keying by (time, id) keeps timers for the same microsecond in the order they were set. A time
// already past sorts first and runs in the next RunDueTimers.
Env::TimerId PtyRunner::At(std::int64_t t_us, std::function<void()> fn) {
  const TimerId id = next_id_++;
  timers_.emplace(std::make_pair(t_us, id), std::move(fn));
  times_.emplace(id, t_us);
  return id;
}

void PtyRunner::Cancel(TimerId id) {
  auto it = times_.find(id);
  if (it == times_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  times_.erase(it);
}

// Writes until every byte is taken, retrying after an interrupt. On the first EAGAIN the slave's
// unread input is discarded and the write retried; a second EAGAIN or any other error drops what
// is left.
void PtyRunner::Transmit(const std::uint8_t* data, std::size_t n) {
  bool flushed = false;
  while (n > 0) {
    const ssize_t w = write(master_, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && !flushed) {
      // Nobody is reading the other end: what waits there is stale, as on
      // a real line whose far end is closed.
      tcflush(slave_hold_, TCIFLUSH);
      flushed = true;
      continue;
    }
    return;  // lost, like bytes on a line nobody listens to
  }
}

void PtyRunner::RunDueTimers() {
  // Only timers that existed before this round: one that schedules itself
  // for "now" cannot starve the poll.
  const TimerId limit = next_id_;
  const std::int64_t now = NowUs();
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now;) {
    if (it->first.second >= limit) {
      ++it;
      continue;
    }
    // The entry is moved out and erased before the call, so the callback may cancel its own id or
    // set new timers; restarting from begin() copes with whatever it changed. Example: timer 5,
    // due now, sets one for now with id 6, which is not below limit 6 and waits for the next
    // round.
    std::function<void()> fn = std::move(it->second);
    times_.erase(it->first.second);
    timers_.erase(it);
    fn();
    it = timers_.begin();
  }
}

// Reads every queued signal: SIGUSR1 writes the dump and serving goes on; SIGTERM or SIGINT, even
// arriving with SIGUSR1, make the result false.
bool PtyRunner::HandleSignals() {
  signalfd_siginfo info{};
  bool go_on = true;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      std::string error;
      if (!WriteDump(error)) std::cerr << "lagunor-sim: " << error << std::endl;
    } else {
      go_on = false;
    }
  }
  return go_on;
}

bool PtyRunner::WriteDump(std::string& error) const {
  const std::string text = JsonText(instrument_->Dump(), 2) + "\n";
  if (options_.DumpPath.empty()) {
    std::cout << text << std::flush;
    return true;
  }
  // Written aside and renamed, so that a reader never sees half a dump.
  const std::string tmp = options_.DumpPath + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  if (rename(tmp.c_str(), options_.DumpPath.c_str()) != 0) {
    error = Errno("rename " + tmp + " to " + options_.DumpPath);
    return false;
  }
  return true;
}

int PtyRunner::Run() {
  instrument_->Start();
  std::uint8_t buf[4096];
  int status = 0;
  for (;;) {
    RunDueTimers();
    const std::int64_t now = NowUs();
    std::int64_t wait_us = -1;
    // Without timers wait_us stays -1, a null timeout, so ppoll waits only for a signal or bytes.
    // A timer 1500 us away gives 0 s and 1500000 ns.
    if (!timers_.empty()) wait_us = std::max<std::int64_t>(0, timers_.begin()->first.first - now);
    const bool watch_master = now >= master_quiet_until_;
    if (!watch_master) {
      const std::int64_t quiet = master_quiet_until_ - now;
      wait_us = wait_us < 0 ? quiet : std::min(wait_us, quiet);
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (wait_us >= 0) {
      ts.tv_sec = static_cast<time_t>(wait_us / 1000000);
      ts.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
      timeout = &ts;
    }
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {master_, POLLIN, 0}};
    // While the master is paused, only the first entry, the signalfd, is watched until
    // master_quiet_until_.
    const int r = ppoll(fds, watch_master ? 2 : 1, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::cerr << "lagunor-sim: " << Errno("ppoll") << std::endl;
      status = 1;
      break;
    }
    if ((fds[0].revents & POLLIN) && !HandleSignals()) break;
    if (!watch_master) continue;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        instrument_->OnReceive(buf, static_cast<std::size_t>(n));
        continue;
      }
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      // Nobody has the slave open (the held descriptor normally prevents
      // this): look again a little later instead of spinning on the hang-up.
      master_quiet_until_ = NowUs() + 20000;
    }
  }
  if (!options_.DumpPath.empty()) {
    std::string error;
    if (!WriteDump(error)) {
      std::cerr << "lagunor-sim: " << error << std::endl;
      status = 1;
    }
  }
  RemoveLink();
  return status;
}

}  // namespace lagunor::sim
