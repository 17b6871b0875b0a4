#pragma once
// A host on virtual time, for tests and for running the simulator
// in-process. Time stands still while the core computes and jumps straight to
// the next due event when the core waits, so seconds of protocol time run in
// microseconds of real time, the same way every run.
#include <cstdint>
#include <functional>
#include <vector>
#include <stdexcept>
#include <utility>

#include "link/host.h"

namespace lagunor {

// Thrown when the core waits with no deadline and nothing can ever happen:
// in a real program that wait would hang, so a test must fail loudly.
class VirtualDeadlock : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Thrown when a wait would carry virtual time past the limit a test set: the
// way to end a loop that in the program only ends with the process (the port
// search with no instrument, for one).
class VirtualTimeUp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VirtualHost : public Host {
 public:
  explicit VirtualHost(std::int64_t start_us = 0) : now_us_(start_us) {}

  std::int64_t NowMs() override { return FloorDiv(now_us_, 1000); }
  std::int64_t NowUs() const { return now_us_; }

  void ProcessPendingEvents() override;
  void WaitForEvents(std::int64_t deadline_ms) override;
  TimerId StartTimer(std::int64_t delay_ms, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;

  // Schedules `fn` at an absolute virtual time in microseconds (not before now).
  TimerId ScheduleAtUs(std::int64_t t_us, std::function<void()> fn);
  TimerId ScheduleInUs(std::int64_t delay_us, std::function<void()> fn) {
    return ScheduleAtUs(now_us_ + delay_us, std::move(fn));
  }

  // Runs every event due up to `t_ms` and leaves the clock there.
  void RunUntilMs(std::int64_t t_ms);
  // Runs events until `done()` holds or `limit_ms` is reached; true if done.
  bool RunUntil(const std::function<bool()>& done, std::int64_t limit_ms);

  // Waits that would pass `t_ms` throw VirtualTimeUp; kNoDeadline: no limit.
  void SetTimeLimitMs(std::int64_t t_ms) { limit_ms_ = t_ms; }

  std::size_t PendingEvents() const { return pending_; }
  // Number of events run so far.
  std::uint64_t EventsRun() const { return events_run_; }

 private:
  static std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  }
  // Runs the earliest event if it is due at or before `t_us`; false if none.
  bool RunOneDueBy(std::int64_t t_us);
  void CheckLimit(std::int64_t t_us) const;
  // The earliest pending event (cancelled ones are dropped on the way), or
  // null if none is pending.
  struct Event {
    std::int64_t TUs;
    TimerId Id;
    std::function<void()> Fn;
  };
  const Event* Next();

  std::int64_t now_us_;
  std::int64_t limit_ms_ = kNoDeadline;
  TimerId next_id_ = 1;
  std::uint64_t events_run_ = 0;
  // A binary heap on (time, id): ids grow, so equal times run in scheduling
  // order. A cancelled event stays in the heap until it reaches the top.
  std::vector<Event> heap_;
  // Per id: whether the event is still pending (index 0 unused).
  std::vector<bool> pending_ids_ = std::vector<bool>(1, false);
  std::size_t pending_ = 0;
};

}  // namespace lagunor
