// The lagunor-sim process on a real pseudo-terminal: link, wake-up, a query,
// a clean end on SIGTERM. Real time, so every wait has a generous deadline
// and sleeps in poll(2) until something arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim_harness.h"
#include "support/temp_dir.h"

#ifndef LAGUNOR_SIM_EXE
#error "LAGUNOR_SIM_EXE must name the lagunor-sim executable"
#endif

namespace lagunor::sim::testing {
namespace {

using Clock = std::chrono::steady_clock;

using lagunor::testing::TempDir;

// Owns one child and the read end of its combined stdout/stderr pipe. If a test ASSERT returns
// early, the destructor kills and reaps any child still running. WaitExit sets pid to -1 once the
// child is reaped, so a child that already ended is never killed.
struct Process {
  pid_t pid = -1;
  int out = -1;  // its stdout and stderr
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

Process Spawn(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // With O_CLOEXEC the original pipe ends close at execv. The copies made by dup2 onto 1 and 2 do
  // not carry close-on-exec, so they stay open in the child.
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Process p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    std::vector<char*> argv;
    std::string exe = LAGUNOR_SIM_EXE;
    // execv takes non-const char*, so the path and each argument are copied into local strings
    // that outlive the call.
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // This runs only if execv failed. _exit skips the atexit handlers the child inherited from the
    // test process.
    _exit(127);
  }
  // The parent drops its write end, so read returns 0 (EOF) once the child and its copies are
  // gone.
  close(pipe_fds[1]);
  p.out = pipe_fds[0];
  return p;
}

// Reads from `fd` until `done(data)` holds or `ms` pass.
Bytes ReadUntil(int fd, int ms, const std::function<bool(const Bytes&)>& done) {
  Bytes data;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done(data)) {
    // The time left is recomputed on every pass, so all the waits together never exceed `ms`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop, which then checks the deadline
    // again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    // EOF or a read error ends the wait early, returning whatever has arrived.
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

bool EndsWith(const Bytes& data, const Bytes& tail) {
  // The size is checked first, so the iterator arithmetic never steps before begin().
  return data.size() >= tail.size() && std::equal(tail.begin(), tail.end(), data.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// Waits for the process to end, up to `ms`; its wait status, or -1.
int WaitExit(Process& p, int ms) {
  // A pidfd lets poll wait for the exit with a timeout. Without one, the waitpid below blocks with
  // no deadline.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
  if (pidfd >= 0) {
    pollfd f{pidfd, POLLIN, 0};
    poll(&f, 1, ms);
    close(pidfd);
  }
  int status = 0;
  // With WNOHANG, a child still running after `ms` makes waitpid return 0. That gives -1 here, and
  // pid is kept for the destructor.
  if (waitpid(p.pid, &status, pidfd >= 0 ? WNOHANG : 0) != p.pid) return -1;
  p.pid = -1;
  return status;
}

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  // With exceptions disabled, a missing or malformed file yields a discarded value rather than a
  // throw.
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(SimPty, ServesALinkAndEndsCleanlyOnSigterm) {
  TempDir dir;
  const std::string link = dir.str() + "/lagunor-tty";
  const std::string dump = dir.str() + "/dump.json";
  // The link's target does not exist, so the link can only be replaced, not followed.
  ASSERT_EQ(symlink("/nonexistent/old-pty", link.c_str()), 0);  // a stale link is replaced

  Process sim = Spawn({"--link", link, "--dump", dump});
  const Bytes banner = ReadUntil(sim.out, 5000, [](const Bytes& d) { return EndsWith(d, Text("\n")); });
  ASSERT_NE(std::string(banner.begin(), banner.end()).find("via " + link), std::string::npos)
      << std::string(banner.begin(), banner.end());

  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Raw mode stops echo and
  // CR/LF translation from altering the bytes.
  const int tty = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(tty, &tio), 0);
  cfmakeraw(&tio);
  ASSERT_EQ(tcsetattr(tty, TCSANOW, &tio), 0);

  const Bytes idle = ReadUntil(tty, 3000, [](const Bytes& d) { return EndsWith(d, Text("\r\n")); });
  ASSERT_TRUE(EndsWith(idle, Text("\r\n"))) << "no idle stream";

  // Both wake bytes go in one write, with no gap between them.
  ASSERT_EQ(write(tty, "**", 2), 2);
  const Bytes woken = ReadUntil(tty, 3000, [](const Bytes& d) { return EndsWith(d, kAck); });
  ASSERT_TRUE(EndsWith(woken, kAck)) << "no wake-up acknowledgement";

  const Bytes query = Frame(Make('Q', 0));
  ASSERT_EQ(write(tty, query.data(), query.size()), static_cast<ssize_t>(query.size()));
  const Bytes reply = ReadUntil(tty, 3000, [](const Bytes& d) { return EndsWith(d, kAck); });
  // The sample's master: 2 chips, last block 255, datamap at 248, 2 blocks, takes EOT.
  Payload c = Make('C', 0);
  c[2] = 2;
  c[7] = 0xFF;
  c[9] = 248;
  c[11] = 2;
  c[12] = 0x01;
  // The whole reply is compared byte for byte, so any extra or missing byte fails.
  EXPECT_EQ(reply, Cat({Frame(c), kAck}));
  close(tty);

  // SIGUSR1: the dump appears (renamed into place) while the simulator runs.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set before the signal, so the rename cannot slip by unseen. Any event bytes end
  // the wait.
  ASSERT_GE(inotify_add_watch(watch, dir.str().c_str(), IN_MOVED_TO), 0);
  ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
  const Bytes event = ReadUntil(watch, 5000, [](const Bytes& d) { return !d.empty(); });
  close(watch);
  ASSERT_FALSE(event.empty()) << "no dump on SIGUSR1";
  const nlohmann::json running = ReadJson(dump);
  ASSERT_FALSE(running.is_discarded());
  EXPECT_EQ(running["state"], "session");
  // Two entries so far: the wake-up and the query.
  EXPECT_EQ(running["log"].size(), 2u);
  std::filesystem::remove(dump);  // the one written on exit must be a new one

  ASSERT_EQ(kill(sim.pid, SIGTERM), 0);
  const int status = WaitExit(sim, 5000);
  ASSERT_NE(status, -1) << "did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  // The link must be gone: lstat inspects the link itself, so only its removal makes it fail.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is left behind";

  const nlohmann::json d = ReadJson(dump);
  ASSERT_FALSE(d.is_discarded()) << "no dump";
  ASSERT_EQ(d["log"].size(), 2u);
  EXPECT_EQ(d["log"][0]["cmd"], "WAKE");
  EXPECT_EQ(d["log"][1]["cmd"], "Q");
}

TEST(SimPty, RefusesToReplaceAnythingButALink) {
  TempDir dir;
  const std::string path = dir.str() + "/precious";
  { std::ofstream(path) << "keep me\n"; }
  // The path is a regular file, so the simulator must exit with status 1 and leave its contents
  // untouched.
  Process sim = Spawn({"--link", path});
  const int status = WaitExit(sim, 5000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep me\n");
}

}  // namespace
}  // namespace lagunor::sim::testing
