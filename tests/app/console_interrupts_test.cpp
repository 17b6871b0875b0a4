// Ctrl+C in the console on Windows: the control handler (on a thread of its
// own) hands each request to the session through the host's wait, as SIGINT;
// the other console events keep the system's handling.
#include "app/cli/console_interrupts_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace lagunor::cli {
namespace {

// Runs the host until `n` requests came in or a second has passed.
void RunUntil(Win32Host& host, const std::vector<int>& seen, std::size_t n) {
  const std::int64_t limit = host.NowMs() + 1000;
  while (seen.size() < n && host.NowMs() < limit) host.WaitForEvents(limit);
}

TEST(ConsoleInterrupts, EachCtrlCReachesTheSessionThroughTheHostsWait) {
  Win32Host host;
  std::vector<int> seen;
  ConsoleInterrupts interrupts(host, [&seen](int signo) { seen.push_back(signo); });
  for (DWORD type : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    BOOL handled = FALSE;
    std::thread console([&handled, type] { handled = ConsoleInterrupts::Handler(type); });
    console.join();
    EXPECT_TRUE(handled) << type;
  }
  RunUntil(host, seen, 2);
  EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGINT}));

  // Closing the console window is the system's to handle, and wakes nobody.
  EXPECT_FALSE(ConsoleInterrupts::Handler(CTRL_CLOSE_EVENT));
  host.ProcessPendingEvents();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ConsoleInterrupts, AReadThatCtrlCEndedWaitsForTheHandler) {
  Win32Host host;
  std::vector<int> seen;
  ConsoleInterrupts interrupts(host, [&seen](int signo) { seen.push_back(signo); });
  // The handler's thread comes a little after the read returned.
  std::thread console([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ConsoleInterrupts::Handler(CTRL_C_EVENT);
  });
  interrupts.Deliver(2000);
  console.join();
  EXPECT_EQ(seen, (std::vector<int>{SIGINT}));
  // Nothing pending: no request is made up.
  interrupts.Deliver(0);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ConsoleInterrupts, WithoutASessionCtrlCHasTheSystemsDefault) {
  {
    Win32Host host;
    ConsoleInterrupts interrupts(host, [](int) {});
  }
  EXPECT_FALSE(ConsoleInterrupts::Handler(CTRL_C_EVENT));
}

}  // namespace
}  // namespace lagunor::cli
