#include "host/virtual_host.h"

#include <algorithm>

namespace lagunor {

namespace {

// Heap order: the event that sorts last by (time, id) is "greatest", so the
// top of std::*_heap with this comparison is the earliest event.
struct Later {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.TUs != b.TUs ? a.TUs > b.TUs : a.Id > b.Id;
  }
};

}  // namespace

TimerId VirtualHost::ScheduleAtUs(std::int64_t t_us, std::function<void()> fn) {
  const TimerId id = next_id_++;
  heap_.push_back(Event{std::max(t_us, now_us_), id, std::move(fn)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  pending_ids_.push_back(true);
  ++pending_;
  return id;
}

TimerId VirtualHost::StartTimer(std::int64_t delay_ms, std::function<void()> fn) {
  return ScheduleInUs(std::max<std::int64_t>(delay_ms, 0) * 1000, std::move(fn));
}

void VirtualHost::CancelTimer(TimerId id) {
  if (id >= pending_ids_.size() || !pending_ids_[id]) return;
  pending_ids_[id] = false;
  --pending_;
}

const VirtualHost::Event* VirtualHost::Next() {
  while (!heap_.empty() && !pending_ids_[heap_.front().Id]) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
  return heap_.empty() ? nullptr : &heap_.front();
}

bool VirtualHost::RunOneDueBy(std::int64_t t_us) {
  const Event* next = Next();
  if (next == nullptr || next->TUs > t_us) return false;
  now_us_ = std::max(now_us_, next->TUs);
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  std::function<void()> fn = std::move(heap_.back().Fn);
  pending_ids_[heap_.back().Id] = false;
  heap_.pop_back();
  --pending_;
  ++events_run_;
  fn();  // may schedule, cancel, and wait (nested) in turn
  return true;
}

void VirtualHost::ProcessPendingEvents() {
  // Only what is due now and was scheduled before this call: an event that
  // schedules another "now" cannot keep this loop going. Events due now and
  // scheduled during the call sort after every older due event.
  const TimerId limit = next_id_;
  for (const Event* next = Next(); next != nullptr; next = Next()) {
    if (next->TUs > now_us_ || next->Id >= limit) return;
    RunOneDueBy(now_us_);
  }
}

void VirtualHost::CheckLimit(std::int64_t t_us) const {
  if (limit_ms_ != kNoDeadline && t_us > limit_ms_ * 1000) throw VirtualTimeUp("virtual host: time limit reached");
}

void VirtualHost::WaitForEvents(std::int64_t deadline_ms) {
  if (RunOneDueBy(now_us_)) return;
  const Event* due = Next();
  if (due == nullptr && deadline_ms == kNoDeadline) {
    throw VirtualDeadlock("virtual host: waiting for an event that can never come");
  }
  const std::int64_t next = due == nullptr ? INT64_MAX : due->TUs;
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
