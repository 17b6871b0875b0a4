#include "host/win32/win32_host.h"

#include <mmsystem.h>

#include <algorithm>

namespace lagunor {

Win32Host::Win32Host() {
  QueryPerformanceFrequency(&frequency_);
  QueryPerformanceCounter(&origin_);
  // Waits end within a millisecond of their deadline, not at the next tick
  // of the default 15.6 ms clock (the protocol paces bytes 10 ms apart).
  timeBeginPeriod(1);
}

Win32Host::~Win32Host() { timeEndPeriod(1); }

std::int64_t Win32Host::NowMs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t ticks = now.QuadPart - origin_.QuadPart;
  // Whole seconds and the rest apart, so the product cannot overflow.
  const std::int64_t f = frequency_.QuadPart;
  return ticks / f * 1000 + ticks % f * 1000 / f;
}

TimerId Win32Host::StartTimer(std::int64_t delay_ms, std::function<void()> fn) {
  const TimerId id = next_id_++;
  const std::int64_t due = NowMs() + std::max<std::int64_t>(delay_ms, 0);
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  deadline_of_.emplace(id, due);
  return id;
}

void Win32Host::CancelTimer(TimerId id) {
  auto it = deadline_of_.find(id);
  if (it == deadline_of_.end()) return;
  timers_.erase({it->second, id});
  deadline_of_.erase(it);
}

void Win32Host::AddHandle(HANDLE handle, std::function<void()> on_signal) {
  RemoveHandle(handle);
  handles_.push_back({handle, std::move(on_signal)});
}

void Win32Host::RemoveHandle(HANDLE handle) {
  std::erase_if(handles_, [handle](const Watched& w) { return w.Handle == handle; });
}

bool Win32Host::RunHandles(HANDLE woken) {
  bool ran = false;
  // A callback may add or remove handles (a port closing): walk a copy and
  // look each one up again before running it.
  const std::vector<Watched> snapshot = handles_;
  for (const Watched& w : snapshot) {
    // The handle that ended the wait counts as signalled: the wait has
    // already reset it if it resets itself.
    if (w.Handle != woken && WaitForSingleObject(w.Handle, 0) != WAIT_OBJECT_0) continue;
    const bool still = std::any_of(handles_.begin(), handles_.end(),
                                   [&w](const Watched& x) { return x.Handle == w.Handle; });
    if (!still) continue;
    w.OnSignal();
    ran = true;
  }
  return ran;
}

bool Win32Host::RunMessages() {
  bool ran = false;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ran = true;
    if (msg.message == WM_QUIT) {
      quit_ = true;
      continue;
    }
    if (filter_ && filter_(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return ran;
}

bool Win32Host::RunDueTimers() {
  bool ran = false;
  // Only timers due when this round began: a timer that starts another one
  // due at once does not keep the round going for ever.
  const std::int64_t now = NowMs();
  const TimerId last_id = next_id_;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > now) break;
    if (it->first.second >= last_id) break;
    std::function<void()> fn = std::move(it->second);
    deadline_of_.erase(it->first.second);
    timers_.erase(it);
    fn();  // may start, cancel and wait in turn
    ran = true;
  }
  return ran;
}

void Win32Host::ProcessPendingEvents() {
  RunHandles();
  RunMessages();
  RunDueTimers();
}

void Win32Host::WaitForEvents(std::int64_t deadline_ms) {
  for (;;) {
    std::int64_t wake = deadline_ms;
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first.first);
    DWORD timeout = INFINITE;
    if (wake != kNoDeadline) {
      const std::int64_t left = wake - NowMs();
      timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left, INFINITE - 1));
    }
    if (timeout == 0) {
      ProcessPendingEvents();
      return;
    }
    std::vector<HANDLE> list;
    list.reserve(handles_.size());
    for (const Watched& w : handles_) list.push_back(w.Handle);
    // MWMO_INPUTAVAILABLE: messages already in the queue wake the wait too,
    // not only those that arrive after it began.
    const DWORD r = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(list.size()), list.data(), timeout,
                                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    const HANDLE woken = r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + list.size() ? list[r - WAIT_OBJECT_0] : nullptr;
    const bool handles = RunHandles(woken);
    const bool messages = RunMessages();
    const bool timers = RunDueTimers();
    // A wait can end a little early; then it simply waits for the rest.
    if (handles || messages || timers || (deadline_ms != kNoDeadline && NowMs() >= deadline_ms)) return;
  }
}

}  // namespace lagunor
