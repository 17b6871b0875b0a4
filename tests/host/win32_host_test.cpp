// The Windows host and COM port. The host's tests run anywhere Windows
// programs run; the port's tests on a simulated instrument run when
// LAGUNOR_TEST_COM names a COM port with the simulator at its far end
// (tests/windows/wine_test.sh maps one to a pseudo-terminal under Wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/win32/win32_host.h"
#include "host/win32/win32_serial_port.h"
#include "shell/core.h"
#include "support/link_exchanges.h"
#include "support/recording_dialogs.h"

namespace lagunor {
namespace {

// Returns the process's kernel plus user processor time. FILETIME counts 100 ns units, so the
// 64-bit value is divided by 10000 to get ms; for example, 5,000,000 units gives 500 ms.
std::int64_t CpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
  };
  return ms(kernel) + ms(user);
}

// The cancelled x and b share the 20 ms deadline, so cancelling x must leave b alone. The 2000 ms
// cap makes a broken host fail the test rather than hang it.
TEST(Win32Host, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  Win32Host host;
  std::string order;
  host.StartTimer(30, [&] { order += 'c'; });
  host.StartTimer(10, [&] { order += 'a'; });
  const TimerId cancelled = host.StartTimer(20, [&] { order += 'x'; });
  host.StartTimer(20, [&] { order += 'b'; });
  host.CancelTimer(cancelled);
  host.CancelTimer(cancelled);  // twice: nothing
  host.CancelTimer(12345);      // unknown: nothing
  const std::int64_t start = host.NowMs();
  while (order.size() < 3 && host.NowMs() - start < 2000) host.WaitForEvents(Host::kNoDeadline);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(host.PendingTimers(), 0u);
}

TEST(Win32Host, AWaitEndsAtItsDeadlineAndNotBefore) {
  Win32Host host;
  // The lower bound is exact, even for a zero-length wait; the 1000 ms upper bound leaves room for
  // a slow machine.
  for (const std::int64_t ms : {0, 1, 15, 60}) {
    SCOPED_TRACE(ms);
    const std::int64_t start = host.NowMs();
    host.WaitForEvents(start + ms);
    const std::int64_t took = host.NowMs() - start;
    EXPECT_GE(took, ms);
    EXPECT_LT(took, ms + 1000);
  }
}

// The loop waits again if a wait returns early, so the full 400 ms of wall time passes while
// processor use is measured.
TEST(Win32Host, AWaitSleepsInsteadOfSpinning) {
  Win32Host host;
  const std::int64_t cpu = CpuMs();
  const std::int64_t start = host.NowMs();
  while (host.NowMs() - start < 400) host.WaitForEvents(start + 400);
  // A spinning wait would use the whole 400 ms of processor time.
  EXPECT_LT(CpuMs() - cpu, 100);
}

TEST(Win32Host, ASignalledHandleWakesTheWaitAndRunsItsCallback) {
  Win32Host host;
  // The second argument FALSE makes this an auto-reset event: releasing a wait on it clears it, so
  // one signal should run the callback once.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  int runs = 0;
  host.AddHandle(event, [&] { ++runs; });
  // Set from a timer that fires in the middle of an endless wait.
  host.StartTimer(20, [&] { SetEvent(event); });
  host.WaitForEvents(Host::kNoDeadline);  // the timer
  // The first wait may return after running only the timer's callback, so a second wait picks up
  // the signalled handle.
  if (runs == 0) host.WaitForEvents(Host::kNoDeadline);  // the handle
  EXPECT_EQ(runs, 1);
  host.RemoveHandle(event);
  SetEvent(event);
  host.WaitForEvents(host.NowMs() + 30);
  EXPECT_EQ(runs, 1) << "a removed handle runs nothing";
  CloseHandle(event);
}

TEST(Win32Host, WindowMessagesGoThroughTheFilterAndWakeTheWait) {
  Win32Host host;
  std::vector<UINT> seen;
  host.SetMessageFilter([&](MSG& m) {
    seen.push_back(m.message);
    return true;
  });
  PostThreadMessageW(GetCurrentThreadId(), WM_APP + 1, 0, 0);
  const std::int64_t start = host.NowMs();
  // The message was posted before the wait began and is still queued, so it must end the 5000 ms
  // wait early.
  host.WaitForEvents(start + 5000);
  EXPECT_LT(host.NowMs() - start, 2000) << "a waiting message ends the wait";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], static_cast<UINT>(WM_APP + 1));
  // PostQuitMessage queues WM_QUIT, which processing the pending events turns into QuitRequested.
  PostQuitMessage(0);
  host.ProcessPendingEvents();
  EXPECT_TRUE(host.QuitRequested());
}

// Without a given list, port n is named "COMn" for 1 to 99; 0 and 100 have no name and cannot be
// selected. With a given list, a number past its end can be selected but not opened.
TEST(Win32SerialPort, PortNumbersAreComNumbersOrTheGivenDevices) {
  Win32Host host;
  Win32SerialPort com(host);
  EXPECT_EQ(com.Describe(1), "COM1");
  EXPECT_EQ(com.Describe(99), "COM99");
  EXPECT_EQ(com.Describe(0), "");
  EXPECT_EQ(com.Describe(100), "");
  EXPECT_FALSE(com.SetCommPort(0));
  EXPECT_FALSE(com.SetCommPort(100));
  EXPECT_TRUE(com.SetCommPort(99));
  EXPECT_EQ(com.CommPort(), 99);

  Win32SerialPort given(host, {"COM7", "\\\\.\\COM12"});
  EXPECT_EQ(given.Describe(1), "COM7");
  EXPECT_EQ(given.Describe(2), "\\\\.\\COM12");
  EXPECT_EQ(given.Describe(3), "") << "beyond the given table: no port";
  ASSERT_TRUE(given.SetCommPort(3));
  EXPECT_FALSE(given.SetPortOpen(true));

  struct PathCase {
    const char* name;
    const char* path;
  };
  const PathCase cases[] = {
      {"COM7", "\\\\.\\COM7"},   {"com12", "\\\\.\\COM12"}, {"COM99", "\\\\.\\COM99"},
      {"COM", "COM"},            {"COM7x", "COM7x"},        {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"Z:\\tmp\\tty", "Z:\\tmp\\tty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Win32SerialPort::DevicePath(c.name), c.path) << c.name;
}

TEST(Win32SerialPort, AMissingPortDoesNotOpen) {
  Win32Host host;
  Win32SerialPort port(host);
  // This relies on the machine having no COM97.
  ASSERT_TRUE(port.SetCommPort(97));
  EXPECT_FALSE(port.SetPortOpen(true));
  EXPECT_FALSE(port.PortOpen());
  EXPECT_FALSE(port.LastError().empty());
  EXPECT_FALSE(port.Output(reinterpret_cast<const std::uint8_t*>("*"), 1)) << "a closed port takes nothing";
  EXPECT_EQ(port.InBufferCount(), 0u);
}

// The link end to end on a COM port with the simulator at the far end.
class Win32PortOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* com = std::getenv("LAGUNOR_TEST_COM");
    // GTEST_SKIP returns from SetUp, so the port and core stay unset and the test body is not run.
    if (com == nullptr || *com == '\0') GTEST_SKIP() << "LAGUNOR_TEST_COM names no port";
    port = std::make_unique<Win32SerialPort>(host, std::vector<std::string>{com});
    core = std::make_unique<Core>(host, *port, ui);
    core->Link.Serial.AttachPump();
    core->App.StatusDisplayEnabled = true;  // retries show as status lines
  }


  Win32Host host;
  testing::RecordingDialogs ui;
  std::unique_ptr<Win32SerialPort> port;
  std::unique_ptr<Core> core;
};

TEST_F(Win32PortOnSim, TheIdleStreamArrivesThroughTheReceiveHandler) {
  std::string stream;
  // The sink gets the raw received bytes; the loop waits up to 5 s for a CR LF among them.
  core->Link.Serial.DiscoverySink = [&](const std::uint8_t* data, std::size_t n) {
    stream.append(reinterpret_cast<const char*>(data), n);
  };
  ASSERT_TRUE(core->Link.Serial.OpenPort(1)) << port->LastError();
  EXPECT_TRUE(core->Link.Serial.OpenPort(1)) << "the selected open port stays open";
  const std::int64_t start = host.NowMs();
  while (stream.find("\r\n") == std::string::npos && host.NowMs() - start < 5000) host.WaitForEvents(start + 5000);
  EXPECT_NE(stream.find("\r\n"), std::string::npos) << "no CR LF in " << stream.size() << " bytes";
  EXPECT_TRUE(port->SetPortOpen(false));
  EXPECT_FALSE(port->PortOpen());
}

TEST_F(Win32PortOnSim, WakeQueryReadWriteAndEndTheSession) {
  ASSERT_TRUE(core->Link.Serial.OpenPort(1)) << port->LastError();
  testing::WakeQueryReadWriteAndEnd(core->Link, 0);
  // Status display is on, so any retry would have left a status line here.
  EXPECT_TRUE(ui.progress_status.empty()) << "retries: " << ui.progress_status.front();
}

}  // namespace
}  // namespace lagunor
