#include "shell/port_search.h"

#include <string>

#include "shell/main_window.h"

namespace lagunor {

namespace {
constexpr int kTickMs = 1000;
constexpr int kListenMs = 2000;
constexpr int kMaxPort = 99;
// With no port that opens at all, wait this long before the next round
// instead of spinning through the port numbers.
constexpr int kNoPortPauseMs = 1000;
}  // namespace

void PortSearch::EnableTimer() {
  // Like a window timer: enabling a running timer leaves its countdown alone;
  // disabling and enabling again restarts it.
  if (enabled_) return;
  enabled_ = true;
  timer_ = host_.StartTimer(interval_ms_, [this] {
  enabled_ = false;
  Search();
});
}

void PortSearch::DisableTimer() {
  if (!enabled_) return;
  host_.CancelTimer(timer_);
  enabled_ = false;
}

void PortSearch::Search() {
  interval_ms_ = kTickMs;
  DisableTimer();
  AppState& app = app_;
  if (link_.Connected() || link_.SessionActive()) return;
  if (running_ || holds_ > 0) {
    // A search is still listening further up the stack, or the update
    // command or a message box is: look again later rather than running a
    // search nested inside it.
    EnableTimer();
    return;
  }
  running_ = true;

  app.CurrentPort = kMaxPort;  // the scan begins with port 1
  app.DataStreamFound = false;
  while (!app.DataStreamFound) {
    bool opened = false;
    for (int tried = 0; tried < kMaxPort && !opened; ++tried) {
      app.CurrentPort = app.CurrentPort % kMaxPort + 1;
      opened = link_.Serial.OpenPort(app.CurrentPort);
      link_.Serial.Yield();
    }
    if (!opened) {
      main_.SetCommStatus(
          "Can't find a serial port. Please close any programs which may be using a comm or serial port.");
      link_.Serial.WaitMs(kNoPortPauseMs);
      continue;
    }
    ui_.SetCommPortText("Comm: " + std::to_string(app.CurrentPort));
    if (app.DataStreamFound) break;
    main_.SetCommStatus("Please connect power to your " + app.ProductName +
                        ", connect it to a serial port on this computer, and click \"Go\"");
    link_.Serial.WaitMs(kListenMs);
  }
  running_ = false;
}

void PortSearch::StreamCheck(const std::uint8_t* bytes, std::size_t n) {
  AppState& app = app_;
  for (std::size_t i = 1; i < n && !app.DataStreamFound; ++i) {
    if (bytes[i] == 10 && bytes[i - 1] == 13) {
      app.DataStreamFound = true;
      main_.SetCommStatus("Found data stream on comm " + std::to_string(app.CurrentPort));
    }
  }
  // The next search tick comes a second after the last data received.
  DisableTimer();
  EnableTimer();
}

}  // namespace lagunor
