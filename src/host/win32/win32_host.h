#pragma once
// The Windows host: one thread, one wait. Every wait is a single
// MsgWaitForMultipleObjectsEx over the handles registered with the host (a
// serial port's read event), the thread's window messages and the next
// timer's deadline, so the program sleeps until one of them is due and never
// spins.
//
// Event processing runs, in this order: the registered handles that are
// signalled (their callbacks), the window messages waiting (translated and
// dispatched, through the message filter first, if one is set), and the
// timers that are due, earliest first.
#include "platform/windows_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "link/host.h"

namespace lagunor {

class Win32Host final : public Host {
 public:
  Win32Host();
  ~Win32Host() override;
  Win32Host(const Win32Host&) = delete;
  Win32Host& operator=(const Win32Host&) = delete;

  std::int64_t NowMs() override;
  void ProcessPendingEvents() override;
  void WaitForEvents(std::int64_t deadline_ms) override;
  TimerId StartTimer(std::int64_t delay_ms, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;

  // A handle whose signalled state means "something to do": `on_signal` runs
  // from event processing while it is signalled (an auto-reset event or a
  // manual one that the callback resets). At most MAXIMUM_WAIT_OBJECTS - 1.
  void AddHandle(HANDLE handle, std::function<void()> on_signal);
  void RemoveHandle(HANDLE handle);

  // Sees every window message before it is dispatched; true when it has
  // handled the message itself (a dialog's keyboard navigation).
  void SetMessageFilter(std::function<bool(MSG&)> filter) { filter_ = std::move(filter); }

  // Set when a WM_QUIT came through (the message is consumed).
  bool QuitRequested() const { return quit_; }

  // Timers started and not yet fired or cancelled.
  std::size_t PendingTimers() const { return timers_.size(); }

 private:
  bool RunHandles(HANDLE woken = nullptr);
  bool RunMessages();
  bool RunDueTimers();

  struct Watched {
    HANDLE Handle;
    std::function<void()> OnSignal;
  };
  std::vector<Watched> handles_;
  // Timers by (deadline, id): ids grow, so equal deadlines fire in start order.
  std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, std::int64_t> deadline_of_;
  TimerId next_id_ = 1;
  std::function<bool(MSG&)> filter_;
  bool quit_ = false;
  LARGE_INTEGER frequency_{};
  LARGE_INTEGER origin_{};
};

}  // namespace lagunor
