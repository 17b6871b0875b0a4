// The Qt host on real time: only orders and lower bounds are asserted.
#include "host/qt/qt_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lagunor {
namespace {

// Waits on the host until `done` holds; gives up at `limit_ms` from now so a
// broken host fails the test instead of hanging it.
template <typename Done>
bool WaitUntil(QtHost& host, Done done, std::int64_t limit_ms = 10000) {
  const std::int64_t limit = host.NowMs() + limit_ms;
  while (!done() && host.NowMs() < limit) host.WaitForEvents(limit);
  return done();
}

TEST(QtHost, TimersFireInDeadlineOrderNotBeforeTheirDelay) {
  QtHost host;
  struct Fired {
    char name;
    std::int64_t at;
  };
  std::vector<Fired> fired;
  const std::int64_t t0 = host.NowMs();
  host.StartTimer(12, [&] { fired.push_back({'c', host.NowMs()}); });
  host.StartTimer(2, [&] { fired.push_back({'a', host.NowMs()}); });
  host.StartTimer(7, [&] { fired.push_back({'b', host.NowMs()}); });
  EXPECT_EQ(host.PendingTimers(), 3u);
  ASSERT_TRUE(WaitUntil(host, [&] { return fired.size() == 3; }));
  std::string order;
  for (const Fired& f : fired) order += f.name;
  EXPECT_EQ(order, "abc");
  EXPECT_GE(fired[0].at - t0, 2);
  EXPECT_GE(fired[1].at - t0, 7);
  EXPECT_GE(fired[2].at - t0, 12);
  EXPECT_EQ(host.PendingTimers(), 0u);
}

TEST(QtHost, CancelledAndStaleIdsNeverTouchOtherTimers) {
  QtHost host;
  std::string ran;
  const TimerId cancelled = host.StartTimer(1, [&] { ran += 'x'; });
  const TimerId first = host.StartTimer(1, [&] { ran += 'a'; });
  host.CancelTimer(cancelled);
  host.CancelTimer(cancelled);  // twice is harmless
  ASSERT_TRUE(WaitUntil(host, [&] { return ran == "a"; }));
  // The toolkit reuses its timer numbers; cancelling the fired timer's id (and
  // an id never handed out) must leave the next timer alone.
  host.StartTimer(1, [&] { ran += 'b'; });
  host.CancelTimer(first);
  host.CancelTimer(cancelled);
  host.CancelTimer(9999);
  ASSERT_TRUE(WaitUntil(host, [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, "ab");
}

TEST(QtHost, WaitReturnsAtTheDeadlineWhenNothingHappens) {
  QtHost host;
  host.ProcessPendingEvents();  // nothing left over from earlier tests
  const std::int64_t deadline = host.NowMs() + 5;
  host.WaitForEvents(deadline);
  EXPECT_GE(host.NowMs(), deadline);
  // A deadline already passed only runs what is pending.
  bool ran = false;
  host.StartTimer(0, [&] { ran = true; });
  host.WaitForEvents(host.NowMs() - 1);
  EXPECT_TRUE(ran);
}

TEST(QtHost, WaitReturnsOnAnEventLongBeforeItsDeadline) {
  QtHost host;
  bool ran = false;
  const std::int64_t t0 = host.NowMs();
  host.StartTimer(3, [&] { ran = true; });
  const std::int64_t deadline = t0 + 60000;
  while (!ran) host.WaitForEvents(deadline);
  EXPECT_GE(host.NowMs() - t0, 3);
  EXPECT_LT(host.NowMs(), deadline);  // woken by the timer, not the deadline

  ran = false;
  host.StartTimer(3, [&] { ran = true; });
  while (!ran) host.WaitForEvents(Host::kNoDeadline);
  EXPECT_TRUE(ran);
}

TEST(QtHost, ProcessPendingEventsRunsWhatIsDueAndNothingLater) {
  QtHost host;
  int due = 0;
  bool later = false;
  host.StartTimer(0, [&] { ++due; });
  host.StartTimer(60000, [&] { later = true; });
  for (int i = 0; i < 100 && due == 0; ++i) host.ProcessPendingEvents();
  EXPECT_EQ(due, 1);
  EXPECT_FALSE(later);
  EXPECT_EQ(host.PendingTimers(), 1u);
}

TEST(QtHost, NestedWaitsInsideATimerKeepTheirOwnDeadlines) {
  // The link waits inside event handlers (a wait inside a wait); the inner
  // wait must last its own time and the outer one must still end.
  QtHost host;
  std::vector<std::string> log;
  std::int64_t inner_deadline = 0;
  std::int64_t inner_end = 0;
  host.StartTimer(1, [&] {
    log.push_back("outer timer");
    inner_deadline = host.NowMs() + 8;
    while (host.NowMs() < inner_deadline) host.WaitForEvents(inner_deadline);
    inner_end = host.NowMs();
    log.push_back("inner wait over");
  });
  host.StartTimer(4, [&] { log.push_back("timer during inner wait"); });
  ASSERT_TRUE(WaitUntil(host, [&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"outer timer", "timer during inner wait", "inner wait over"}));
  EXPECT_GE(inner_end, inner_deadline);
}

}  // namespace
}  // namespace lagunor
