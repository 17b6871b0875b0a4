#include "host/virtual_host.h"

#include <algorithm>

namespace lagunor {

TimerId VirtualHost::ScheduleAtUs(std::int64_t t_us, std::function<void()> fn) {
  const TimerId id = next_id_++;
  const std::int64_t t = std::max(t_us, now_us_);
  events_.emplace(std::make_pair(t, id), std::move(fn));
  times_.emplace(id, t);
  return id;
}

TimerId VirtualHost::StartTimer(std::int64_t delay_ms, std::function<void()> fn) {
  return ScheduleInUs(std::max<std::int64_t>(delay_ms, 0) * 1000, std::move(fn));
}

void VirtualHost::CancelTimer(TimerId id) {
  auto it = times_.find(id);
  if (it == times_.end()) return;
  events_.erase(std::make_pair(it->second, id));
  times_.erase(it);
}

bool VirtualHost::RunOneDueBy(std::int64_t t_us) {
  if (events_.empty()) return false;
  auto it = events_.begin();
  if (it->first.first > t_us) return false;
  now_us_ = std::max(now_us_, it->first.first);
  std::function<void()> fn = std::move(it->second);
  times_.erase(it->first.second);
  events_.erase(it);
  ++events_run_;
  fn();  // may schedule, cancel, and wait (nested) in turn
  return true;
}

void VirtualHost::ProcessPendingEvents() {
  // Only what is due now and was scheduled before this call: an event that
  // schedules another "now" cannot keep this loop going. Events due now and
  // scheduled during the call sort after every older due event.
  const TimerId limit = next_id_;
  while (!events_.empty()) {
    auto it = events_.begin();
    if (it->first.first > now_us_ || it->first.second >= limit) return;
    RunOneDueBy(now_us_);
  }
}

void VirtualHost::CheckLimit(std::int64_t t_us) const {
  if (limit_ms_ != kNoDeadline && t_us > limit_ms_ * 1000) throw VirtualTimeUp("virtual host: time limit reached");
}

void VirtualHost::WaitForEvents(std::int64_t deadline_ms) {
  if (RunOneDueBy(now_us_)) return;
  if (events_.empty() && deadline_ms == kNoDeadline) {
    throw VirtualDeadlock("virtual host: waiting for an event that can never come");
  }
  const std::int64_t next = events_.empty() ? INT64_MAX : events_.begin()->first.first;
  if (deadline_ms != kNoDeadline && next > deadline_ms * 1000) {
    CheckLimit(deadline_ms * 1000);
    now_us_ = std::max(now_us_, deadline_ms * 1000);
    return;
  }
  CheckLimit(next);
  RunOneDueBy(next);
}

void VirtualHost::RunUntilMs(std::int64_t t_ms) {
  const std::int64_t t_us = t_ms * 1000;
  while (RunOneDueBy(t_us)) {
  }
  now_us_ = std::max(now_us_, t_us);
}

bool VirtualHost::RunUntil(const std::function<bool()>& done, std::int64_t limit_ms) {
  const std::int64_t limit_us = limit_ms * 1000;
  while (!done()) {
    if (!RunOneDueBy(limit_us)) {
      now_us_ = std::max(now_us_, limit_us);
      return done();
    }
  }
  return true;
}

}  // namespace lagunor
