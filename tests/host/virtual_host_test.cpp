/*
 * Tests the simulated host, whose clock moves only when a wait or a run advances it, and the
 * simulated serial port built on it. Timers are ordered by due time and then by scheduling order;
 * a wait jumps the clock straight to the next timer or the deadline, and a wait with nothing to
 * wake it throws rather than blocking. The port's numbered table holds optional devices. Bytes the
 * host writes reach the device at once, and bytes the device delivers raise the receive handler
 * only at the host's next event pass.
 */
#include "host/virtual_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/virtual_serial_port.h"

namespace lagunor {
namespace {

// Timers a and b share the 10 ms deadline and run in the order they were started. The cancelled 15
// ms timer never runs. The clock ends at the run's limit of 100, not at the last timer's 20.
TEST(VirtualHost, TimersRunInTimeOrderThenSchedulingOrder) {
  VirtualHost host;
  std::string order;
  host.StartTimer(20, [&] { order += 'c'; });
  host.StartTimer(10, [&] { order += 'a'; });
  host.StartTimer(10, [&] { order += 'b'; });
  const TimerId cancelled = host.StartTimer(15, [&] { order += 'x'; });
  host.CancelTimer(cancelled);
  host.CancelTimer(cancelled);  // twice is harmless
  host.RunUntilMs(100);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(host.NowMs(), 100);
}

// The timer is due at 1000 but the deadline is 400, so the clock stops at 400 with nothing run;
// the next wait, with no deadline, jumps the clock to 1000 and fires it.
TEST(VirtualHost, WaitForEventsJumpsToTheNextEventOrTheDeadline) {
  VirtualHost host;
  bool fired = false;
  host.StartTimer(1000, [&] { fired = true; });
  host.WaitForEvents(400);  // nothing due before the deadline
  EXPECT_FALSE(fired);
  EXPECT_EQ(host.NowMs(), 400);
  host.WaitForEvents(Host::kNoDeadline);
  EXPECT_TRUE(fired);
  EXPECT_EQ(host.NowMs(), 1000);
}

// No timer is pending and no deadline is given, so no event could ever end the wait.
TEST(VirtualHost, WaitingForNothingIsReportedInsteadOfHanging) {
  VirtualHost host;
  EXPECT_THROW(host.WaitForEvents(Host::kNoDeadline), VirtualDeadlock);
}

TEST(VirtualHost, ProcessPendingEventsRunsOnlyWhatIsDueAndDoesNotMoveTime) {
  VirtualHost host;
  int runs = 0;
  host.StartTimer(0, [&] {
    ++runs;
    // Although it is due at once, this timer was added during a pass and runs only on the next
    // pass, so one pass cannot loop forever on timers that re-arm themselves. The 5 ms timer never
    // runs because a pass never moves the clock.
    host.StartTimer(0, [&] { ++runs; });  // scheduled during the call: next time
  });
  host.StartTimer(5, [&] { runs += 100; });
  host.ProcessPendingEvents();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.NowMs(), 0);
  host.ProcessPendingEvents();
  EXPECT_EQ(runs, 2);
}

TEST(VirtualHost, NestedWaitsInsideAnEventAdvanceTime) {
  VirtualHost host;
  std::vector<std::int64_t> seen;
  // The timer fires at 10 and waits until 60. The 30 ms timer fires inside that nested wait, so 30
  // is recorded before 60.
  host.StartTimer(10, [&] {
    const std::int64_t until = host.NowMs() + 50;
    while (host.NowMs() < until) host.WaitForEvents(until);
    seen.push_back(host.NowMs());
  });
  host.StartTimer(30, [&] { seen.push_back(host.NowMs()); });
  host.RunUntilMs(1000);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{30, 60}));
}

// Hands every byte the host writes straight back as received on its own port number, and logs each
// open (true) and close (false).
class Echo : public VirtualDevice {
 public:
  Echo(VirtualSerialPort& p, int n) : port(p), number(n) {}
  void OnHostBytes(const std::uint8_t* d, std::size_t n) override { port.Deliver(number, d, n); }
  void OnHostOpen(bool open) override { opens.push_back(open); }
  VirtualSerialPort& port;
  int number;
  std::vector<bool> opens;
};

TEST(VirtualSerialPort, PortTableOpenCloseAndDelivery) {
  VirtualHost host;
  VirtualSerialPort port(host);
  Echo echo(port, 3);
  port.AddPort(3, &echo);
  port.AddPort(4);
  port.SetBusy(4, true);

  // Selecting a number missing from the table succeeds; only the open fails.
  EXPECT_TRUE(port.SetCommPort(7));
  EXPECT_FALSE(port.SetPortOpen(true)) << "port 7 does not exist";
  EXPECT_TRUE(port.SetCommPort(4));
  EXPECT_FALSE(port.SetPortOpen(true)) << "port 4 is busy";
  EXPECT_TRUE(port.SetCommPort(3));
  ASSERT_TRUE(port.SetPortOpen(true));
  EXPECT_FALSE(port.SetCommPort(4)) << "no change of port while open";

  int notified = 0;
  port.SetReceiveHandler([&] { ++notified; });
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(port.Output(hello, 2));
  // Echo delivered the bytes inside Output, so the count is already 2, but the handler waits for
  // the next event pass.
  EXPECT_EQ(notified, 0) << "the handler runs at the next yield, not inside the write";
  EXPECT_EQ(port.InBufferCount(), 2u);
  host.ProcessPendingEvents();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(port.Input(), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(port.InBufferCount(), 0u);

  ASSERT_TRUE(port.SetPortOpen(false));
  port.Deliver(3, hello, 2);
  EXPECT_EQ(port.InBufferCount(), 0u) << "bytes to a closed port are lost";
  EXPECT_FALSE(port.Output(hello, 2));
  EXPECT_EQ(echo.opens, (std::vector<bool>{true, false}));
  // The written log for port 3 outlives the close.
  EXPECT_EQ(port.WrittenBytes(3), (std::vector<std::uint8_t>{'h', 'i'}));
}

}  // namespace
}  // namespace lagunor
