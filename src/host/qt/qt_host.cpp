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
  QElapsedTimer Clock;
  TimerId NextId = 1;
  struct Pending {
    TimerId Id;
    std::function<void()> Fn;
  };
  std::unordered_map<int, Pending> ByQt;  // Qt timer id -> timer
  std::unordered_map<TimerId, int> ById;  // host id -> Qt timer id
  // Wake-up timers of the waits in progress (nested waits each have one).
  std::unordered_set<int> Wakes;

  static int Interval(std::int64_t ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    const int qt_id = event->timerId();
    killTimer(qt_id);  // one-shot
    if (Wakes.erase(qt_id) != 0) return;  // a wait's wake-up: nothing to run
    auto it = ByQt.find(qt_id);
    if (it == ByQt.end()) return;
    std::function<void()> fn = std::move(it->second.Fn);
    ById.erase(it->second.Id);
    ByQt.erase(it);
    fn();  // may start, cancel and wait in turn
  }
};

QtHost::QtHost() : timers_(std::make_unique<Timers>()) { timers_->Clock.start(); }

QtHost::~QtHost() = default;  // the QObject kills its remaining timers

std::int64_t QtHost::NowMs() { return timers_->Clock.elapsed(); }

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
    if (wake != 0) timers_->Wakes.insert(wake);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (wake != 0 && timers_->Wakes.erase(wake) != 0) timers_->killTimer(wake);
}

TimerId QtHost::StartTimer(std::int64_t delay_ms, std::function<void()> fn) {
  const int qt_id = timers_->startTimer(Timers::Interval(delay_ms), Qt::PreciseTimer);
  const TimerId id = timers_->NextId++;
  if (qt_id == 0) return id;  // Qt refused (no event dispatcher): never fires
  timers_->ByQt.emplace(qt_id, Timers::Pending{id, std::move(fn)});
  timers_->ById.emplace(id, qt_id);
  return id;
}

void QtHost::CancelTimer(TimerId id) {
  auto it = timers_->ById.find(id);
  if (it == timers_->ById.end()) return;
  timers_->killTimer(it->second);
  timers_->ByQt.erase(it->second);
  timers_->ById.erase(it);
}

std::size_t QtHost::PendingTimers() const { return timers_->ById.size(); }

}  // namespace lagunor
