#pragma once
// The real host: the Qt event loop of the QCoreApplication (or QApplication)
// that the front end owns. The clock is monotonic; timers are precise one-shot
// timers; a wait sleeps in the event dispatcher until an event source (a
// received byte, a timer, a window event) becomes ready.
//
// Everything runs on the thread that owns the application object.
#include <cstdint>
#include <functional>
#include <memory>

#include "link/host.h"

namespace lagunor {

class QtHost final : public Host {
 public:
  // A QCoreApplication must exist and outlive the host.
  QtHost();
  ~QtHost() override;
  QtHost(const QtHost&) = delete;
  QtHost& operator=(const QtHost&) = delete;

  std::int64_t NowMs() override;
  void ProcessPendingEvents() override;
  // Arms a wake-up timer at the deadline (none for kNoDeadline) and lets the
  // dispatcher block until something is ready; it runs what is ready and
  // returns. A deadline already reached only runs what is pending.
  void WaitForEvents(std::int64_t deadline_ms) override;
  TimerId StartTimer(std::int64_t delay_ms, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;

  // Timers started and not yet fired or cancelled.
  std::size_t PendingTimers() const;

 private:
  class Timers;
  std::unique_ptr<Timers> timers_;
};

}  // namespace lagunor
