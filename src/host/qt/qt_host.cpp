#include "host/qt/qt_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimerEvent>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace lagunor {

// Owns every timer of the host as a Qt timer of one object. Qt reuses timer
// ids once a timer is killed, so the host's own ids (never reused) map onto
// them; a stale id can therefore never cancel a newer timer.
class QtHost::Timers : public QObject {
 public:
  QElapsedTimer clock;
  TimerId next_id = 1;
  struct Pending {
    TimerId id;
    std::function<void()> fn;
  };
  std::unordered_map<int, Pending> by_qt;  // Qt timer id -> timer
  std::unordered_map<TimerId, int> by_id;  // host id -> Qt timer id
  // Wake-up timers of the waits in progress (nested waits each have one).
  std::unordered_set<int> wakes;

  static int Interval(std::int64_t ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    const int qt_id = event->timerId();
    killTimer(qt_id);  // one-shot
    if (wakes.erase(qt_id) != 0) return;  // a wait's wake-up: nothing to run
    auto it = by_qt.find(qt_id);
    if (it == by_qt.end()) return;
    std::function<void()> fn = std::move(it->second.fn);
    by_id.erase(it->second.id);
    by_qt.erase(it);
    fn();  // may start, cancel and wait in turn
  }
};

QtHost::QtHost() : timers_(std::make_unique<Timers>()) { timers_->clock.start(); }

QtHost::~QtHost() = default;  // the QObject kills its remaining timers

std::int64_t QtHost::NowMs() { return timers_->clock.elapsed(); }

void QtHost::ProcessPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtHost::WaitForEvents(std::int64_t deadline_ms) {
  int wake = 0;
  if (deadline_ms != kNoDeadline) {
    const std::int64_t now = NowMs();
    if (now >= deadline_ms) {
      ProcessPendingEvents();
      return;
    }
    // NowMs() truncates, so the timer cannot fire before the deadline.
    wake = timers_->startTimer(Timers::Interval(deadline_ms - now), Qt::PreciseTimer);
    if (wake != 0) timers_->wakes.insert(wake);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (wake != 0 && timers_->wakes.erase(wake) != 0) timers_->killTimer(wake);
}

TimerId QtHost::StartTimer(std::int64_t delay_ms, std::function<void()> fn) {
  const int qt_id = timers_->startTimer(Timers::Interval(delay_ms), Qt::PreciseTimer);
  const TimerId id = timers_->next_id++;
  if (qt_id == 0) return id;  // Qt refused (no event dispatcher): never fires
  timers_->by_qt.emplace(qt_id, Timers::Pending{id, std::move(fn)});
  timers_->by_id.emplace(id, qt_id);
  return id;
}

void QtHost::CancelTimer(TimerId id) {
  auto it = timers_->by_id.find(id);
  if (it == timers_->by_id.end()) return;
  timers_->killTimer(it->second);
  timers_->by_qt.erase(it->second);
  timers_->by_id.erase(it);
}

std::size_t QtHost::PendingTimers() const { return timers_->by_id.size(); }

}  // namespace lagunor
