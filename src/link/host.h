#pragma once
// The host: clock, one-shot timers and the processing of pending events.
//
// The core never blocks on its own: every wait is a loop around
// WaitForEvents(), which sleeps until a received byte or a timer is due (or
// the deadline passes) and then runs what is due. Received bytes reach the
// core only from inside ProcessPendingEvents()/WaitForEvents(), i.e. at the
// core's own yield points, on the core's thread.
#include <cstdint>
#include <functional>
#include <limits>

namespace lagunor {

using TimerId = std::uint64_t;

class Host {
 public:
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

  virtual ~Host() = default;

  // Monotonic milliseconds since an arbitrary origin.
  virtual std::int64_t NowMs() = 0;

  // Runs every event that is due now (timers, received data); never blocks.
  virtual void ProcessPendingEvents() = 0;

  // Sleeps until at least one event is due or `deadline_ms` (a NowMs() value)
  // is reached, then runs what is due. Returns after at least one event ran or
  // the deadline passed.
  virtual void WaitForEvents(std::int64_t deadline_ms) = 0;

  // One-shot timer: `fn` runs from event processing `delay_ms` from now.
  virtual TimerId StartTimer(std::int64_t delay_ms, std::function<void()> fn) = 0;
  // Cancelling an unknown or already fired timer does nothing.
  virtual void CancelTimer(TimerId id) = 0;
};

}  // namespace lagunor
