// The real serial port over a pseudo-terminal that the test holds: the test
// plays the device on the master side.
#include "host/qt/qt_serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/port_diagnostics.h"
#include "host/qt/port_listing.h"
#include "host/qt/qt_host.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal pair in its default (cooked) settings: the port has to
// make the line raw itself.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);  // held so the master never sees a hang-up
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  // The device goes away (a pulled cable, a simulator that ended).
  void HangUp() {
    ::close(master_);
    master_ = -1;
  }

  void Write(const Bytes& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Whatever the device has received so far, without waiting.
  Bytes ReadAvailable() const { return Read(SIZE_MAX, 0); }
  // Reads until `n` bytes came or nothing came for `quiet_ms`.
  Bytes Read(std::size_t n, int quiet_ms = 5000) const {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      std::uint8_t buf[4096];
      const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every byte value, with the ones a cooked line would eat or change (ESC,
// NUL, CR, LF, XON, XOFF, the interrupt characters) up front.
Bytes AwkwardBytes() {
  Bytes b = {0x1B, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x1A, 0x7F, 0xFF, 0x0D, 0x0D, 0x0A};
  for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

class QtSerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty.path().empty()) << "openpty failed"; }

  Pty pty;
  QtHost host;
};

TEST_F(QtSerialPortTest, OpensSelectsAndCloses) {
  QtSerialPort port({pty.path()});
  EXPECT_EQ(port.CommPort(), 1);
  EXPECT_EQ(port.Describe(1), pty.path());
  EXPECT_FALSE(port.PortOpen());
  const std::uint8_t b = 0x2A;
  EXPECT_FALSE(port.Output(&b, 1));  // closed: nothing goes out

  ASSERT_TRUE(port.SetPortOpen(true));
  EXPECT_TRUE(port.PortOpen());
  EXPECT_TRUE(port.SetPortOpen(true));  // already open: stays open
  EXPECT_FALSE(port.SetCommPort(2));    // no switching under an open port
  EXPECT_EQ(port.CommPort(), 1);

  ASSERT_TRUE(port.SetPortOpen(false));
  EXPECT_FALSE(port.PortOpen());
  EXPECT_EQ(port.InBufferCount(), 0u);
  EXPECT_TRUE(port.Input().empty());
  // Reopening works (the previous open released the device).
  ASSERT_TRUE(port.SetPortOpen(true));
  EXPECT_TRUE(port.PortOpen());
}

TEST_F(QtSerialPortTest, PortsThatDoNotExistDoNotOpen) {
  char file[] = "/tmp/lagunor-not-a-tty-XXXXXX";  // exists, but is no terminal
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  QtSerialPort port({pty.path(), "/nonexistent/ttyLAG", file});
  for (int number : {0, -1, 100}) {  // not port numbers at all
    SCOPED_TRACE(number);
    EXPECT_FALSE(port.SetCommPort(number));
    EXPECT_EQ(port.CommPort(), 1);
    EXPECT_EQ(port.Describe(number), "");
  }
  for (auto [number, error] : {std::pair{2, ENOENT}, {3, ENOTTY}, {4, ENOENT}, {99, ENOENT}}) {
    SCOPED_TRACE(number);  // a missing device, a file, beyond the table
    ASSERT_TRUE(port.SetCommPort(number));
    EXPECT_FALSE(port.SetPortOpen(true));
    EXPECT_FALSE(port.PortOpen());
    EXPECT_EQ(port.LastOpenError(), error);
  }
  ::unlink(file);
  EXPECT_EQ(port.Describe(4), "");
  ASSERT_TRUE(port.SetCommPort(1));
  EXPECT_TRUE(port.SetPortOpen(true));
  EXPECT_EQ(port.LastOpenError(), 0);
}

TEST_F(QtSerialPortTest, ABusyPortDoesNotOpen) {
  QtSerialPort first({pty.path()});
  QtSerialPort second({pty.path()});
  ASSERT_TRUE(first.SetPortOpen(true));
  EXPECT_FALSE(second.SetPortOpen(true));
  EXPECT_EQ(second.LastOpenError(), EBUSY);
  first.SetPortOpen(false);
  EXPECT_TRUE(second.SetPortOpen(true));
}

// One program per device, whatever path names it: the device opened by its
// own path is refused through a link to it (as /dev/serial/by-id/... is to
// /dev/ttyUSB0), and the other way round, before anything is sent; the
// refusal names the process and the path that hold it. The tests run as
// root, which the terminal's own exclusive mode lets through.
TEST_F(QtSerialPortTest, ADeviceHeldThroughOnePathIsRefusedThroughAnother) {
  lagunor::testing::TempDir dir;
  const std::string link = (dir.path() / "ttyLink").string();
  ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  const std::string holder = "in use by PID " + std::to_string(::getpid()) + " (" + self + ")";

  struct Case {
    const char* name;
    std::string held_by, opened_by, reason;
  };
  const Case cases[] = {
      {"held by its own path, opened through a link", pty.path(), link, holder + ", which opened it as " + pty.path()},
      {"held through a link, opened by its own path", link, pty.path(), holder + ", which opened it as " + link},
      {"held and opened through the same link", link, link, holder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtSerialPort first({c.held_by});
    QtSerialPort second({c.opened_by});
    ASSERT_TRUE(first.SetPortOpen(true));
    EXPECT_FALSE(second.SetPortOpen(true));
    EXPECT_FALSE(second.PortOpen());
    EXPECT_EQ(second.LastOpenError(), EBUSY);
    const PortDiagnostics diagnostics;
    EXPECT_EQ(diagnostics.Reason(second.LastOpenError(), c.opened_by), c.reason);
    // The port listing says the same.
    const std::vector<PortListing> listed = ListPorts(second, diagnostics);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].Opens);
    EXPECT_EQ(listed[0].Reason, c.reason);

    // Closing the port lets the device go.
    ASSERT_TRUE(first.SetPortOpen(false));
    EXPECT_TRUE(second.SetPortOpen(true));
    EXPECT_FALSE(first.SetPortOpen(true));
    EXPECT_EQ(first.LastOpenError(), EBUSY);
  }
}

TEST_F(QtSerialPortTest, WrittenBytesLeaveAtOnceExactlyAndInOrder) {
  QtSerialPort port({pty.path()});
  ASSERT_TRUE(port.SetPortOpen(true));
  const Bytes sent = AwkwardBytes();
  // Two writes, and no event processing before the device reads them.
  ASSERT_TRUE(port.Output(sent.data(), 10));
  ASSERT_TRUE(port.Output(sent.data() + 10, sent.size() - 10));
  EXPECT_EQ(pty.Read(sent.size()), sent);
  // Nothing more than that went out.
  EXPECT_TRUE(pty.Read(1, 20).empty());
}

TEST_F(QtSerialPortTest, WritesTheDriverCannotTakeYetFollowInOrder) {
  // More than the pseudo-terminal buffers while the device reads nothing:
  // the rest waits in the port and leaves from the event loop, and a later
  // write must queue behind it, not overtake it.
  QtSerialPort port({pty.path()});
  ASSERT_TRUE(port.SetPortOpen(true));
  Bytes big(256 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const Bytes tail = {0x1B, 0x06, 0x00, 0xFF};
  ASSERT_TRUE(port.Output(big.data(), big.size()));
  ASSERT_TRUE(port.Output(tail.data(), tail.size()));
  Bytes want = big;
  want.insert(want.end(), tail.begin(), tail.end());

  Bytes got;
  const std::int64_t limit = host.NowMs() + 20000;
  while (got.size() < want.size() && host.NowMs() < limit) {
    const Bytes chunk = pty.ReadAvailable();
    got.insert(got.end(), chunk.begin(), chunk.end());
    host.WaitForEvents(host.NowMs() + 1);
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(QtSerialPortTest, ReceivedBytesReachTheHandlerWhileTheHostWaits) {
  QtSerialPort port({pty.path()});
  Bytes received;
  int calls = 0;
  port.SetReceiveHandler([&] {
    ++calls;
    EXPECT_GT(port.InBufferCount(), 0u);
    const Bytes chunk = port.Input();
    received.insert(received.end(), chunk.begin(), chunk.end());
  });
  ASSERT_TRUE(port.SetPortOpen(true));
  const Bytes sent = AwkwardBytes();
  pty.Write(sent);
  const std::int64_t limit = host.NowMs() + 10000;
  while (received.size() < sent.size() && host.NowMs() < limit) host.WaitForEvents(limit);
  EXPECT_EQ(received, sent);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(port.InBufferCount(), 0u);
}

TEST_F(QtSerialPortTest, BytesStayWaitingUntilTheyAreRead) {
  // The wake-up flushes its input by reading whatever is waiting.
  QtSerialPort port({pty.path()});
  ASSERT_TRUE(port.SetPortOpen(true));
  pty.Write({'a', 'b', 'c'});
  const std::int64_t limit = host.NowMs() + 10000;
  while (port.InBufferCount() < 3 && host.NowMs() < limit) host.WaitForEvents(limit);
  EXPECT_EQ(port.InBufferCount(), 3u);
  EXPECT_EQ(port.Input(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(port.InBufferCount(), 0u);
}

TEST_F(QtSerialPortTest, ADeviceThatHangsUpClosesThePortInsteadOfMakingWaitsSpin) {
  QtSerialPort port({pty.path()});
  int calls = 0;
  port.SetReceiveHandler([&] {
    ++calls;
    (void)port.Input();
  });
  ASSERT_TRUE(port.SetPortOpen(true));
  pty.HangUp();
  // Waiting 100 ms must take a handful of wake-ups, not one per poll.
  const std::int64_t deadline = host.NowMs() + 100;
  int wakeups = 0;
  while (host.NowMs() < deadline) {
    host.WaitForEvents(deadline);
    ++wakeups;
  }
  EXPECT_LT(wakeups, 20);
  EXPECT_LT(calls, 20);
  // The port closed itself, as after a pulled cable; it opens again once the
  // device is back (here: never, the pseudo-terminal is gone).
  EXPECT_FALSE(port.PortOpen());
  const std::uint8_t b = 0x2A;
  EXPECT_FALSE(port.Output(&b, 1));
}

TEST(QtSerialPortTable, ExplicitListThenEnvironmentThenMachinePorts) {
  struct Case {
    const char* env;  // null: unset
    std::vector<std::string> explicit_list;
    std::vector<std::string> want;  // empty: the machine's ports
  };
  const Case cases[] = {
      {"/dev/pts/7:/tmp/ttyLAG", {}, {"/dev/pts/7", "/tmp/ttyLAG"}},
      {":/a::/b:", {}, {"/a", "/b"}},
      {"/a", {"/x", "/y"}, {"/x", "/y"}},
      {nullptr, {"/x"}, {"/x"}},
      {"", {}, {}},
      {nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env(QtSerialPort::kPortsVariable, c.env);
    QtSerialPort port(c.explicit_list);
    const std::vector<std::string> got = port.PortTable();
    std::vector<std::string> want = c.want;
    if (want.empty()) {
      ScopedEnv unset(QtSerialPort::kPortsVariable, nullptr);
      want = QtSerialPort::DefaultPortTable();
    }
    EXPECT_EQ(got, want);
  }
}

TEST(QtSerialPortTable, MachinePortsComeInNaturalPathOrder) {
  std::vector<std::string> paths = {"/dev/ttyUSB0", "/dev/ttyS10", "/dev/ttyS2",   "/dev/ttyACM0",
                                    "/dev/ttyS1",   "/dev/ttyUSB10", "/dev/ttyUSB9"};
  QtSerialPort::SortPortTable(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10",
                                             "/dev/ttyUSB0", "/dev/ttyUSB9", "/dev/ttyUSB10"}));
}

TEST_F(QtSerialPortTest, EnvironmentTableNumbersThePorts) {
  ScopedEnv env(QtSerialPort::kPortsVariable, ("/nonexistent/ttyLAG:" + pty.path()).c_str());
  QtSerialPort port;
  EXPECT_FALSE(port.SetPortOpen(true));  // port 1: the missing device
  ASSERT_TRUE(port.SetCommPort(2));
  EXPECT_EQ(port.Describe(2), pty.path());
  ASSERT_TRUE(port.SetPortOpen(true));
  const Bytes b = {0x55};
  ASSERT_TRUE(port.Output(b.data(), b.size()));
  EXPECT_EQ(pty.Read(1), b);
  ASSERT_TRUE(port.SetPortOpen(false));
  ASSERT_TRUE(port.SetCommPort(3));
  EXPECT_FALSE(port.SetPortOpen(true));  // beyond the table
}

TEST_F(QtSerialPortTest, ExplicitListOverridesTheEnvironment) {
  ScopedEnv env(QtSerialPort::kPortsVariable, "/nonexistent/ttyLAG");
  QtSerialPort port({pty.path()});
  EXPECT_EQ(port.Describe(1), pty.path());
  EXPECT_TRUE(port.SetPortOpen(true));
}

// Without --device the table is enumerated afresh; an adapter plugged in or
// pulled shifts it. Reopening the same number must reach the same device.
TEST_F(QtSerialPortTest, ReopeningAPortNumberReachesTheSameDevice) {
  Pty other;
  ASSERT_FALSE(other.path().empty());
  ScopedEnv env(QtSerialPort::kPortsVariable, (pty.path() + ":" + other.path()).c_str());
  QtSerialPort port;
  ASSERT_TRUE(port.SetCommPort(2));
  ASSERT_TRUE(port.SetPortOpen(true));
  EXPECT_EQ(port.Describe(2), other.path());
  ASSERT_TRUE(port.SetPortOpen(false));

  // The first device goes away: the table now lists only the second, as port 1.
  ::setenv(QtSerialPort::kPortsVariable, other.path().c_str(), 1);
  EXPECT_EQ(port.Describe(2), other.path()) << "port 2 still names the device it opened";
  ASSERT_TRUE(port.SetCommPort(2));  // the same number again: still that device
  ASSERT_TRUE(port.SetPortOpen(true));
  const Bytes b = {0x5A};
  ASSERT_TRUE(port.Output(b.data(), b.size()));
  EXPECT_EQ(other.Read(1), b);
  ASSERT_TRUE(port.SetPortOpen(false));

  // A device plugged in ahead of it shifts the table the other way; a pulled
  // device is not replaced by whatever now sits at that number.
  Pty newcomer;
  ::setenv(QtSerialPort::kPortsVariable, (newcomer.path() + ":" + pty.path()).c_str(), 1);
  ASSERT_TRUE(port.SetPortOpen(true)) << "the held device still exists";
  ASSERT_TRUE(port.Output(b.data(), b.size()));
  EXPECT_EQ(other.Read(1), b);
  EXPECT_TRUE(newcomer.ReadAvailable().empty());
  EXPECT_TRUE(pty.ReadAvailable().empty());
  ASSERT_TRUE(port.SetPortOpen(false));

  // Selecting another number forgets the held device: the table counts again.
  ASSERT_TRUE(port.SetCommPort(1));
  ASSERT_TRUE(port.SetCommPort(2));
  EXPECT_EQ(port.Describe(2), pty.path());
  ASSERT_TRUE(port.SetPortOpen(true));
  ASSERT_TRUE(port.Output(b.data(), b.size()));
  EXPECT_EQ(pty.Read(1), b);
}

}  // namespace
}  // namespace lagunor
