#pragma once
// Automatic serial-port discovery: the search tick and the
// stream check that recognises the instrument's idle text stream.
#include <cstddef>
#include <cstdint>

#include "link/host.h"
#include "link/link.h"
#include "shell/app_state.h"
#include "shell/dialogs.h"

namespace lagunor {

class MainWindow;

class PortSearch {
 public:
  PortSearch(AppState& app, Host& host, Link& link, UserDialogs& ui, MainWindow& main)
      : app_(app), host_(host), link_(link), ui_(ui), main_(main) {}

  // Arms the tick with the current interval (a running countdown is left alone).
  void EnableTimer();
  void DisableTimer();
  bool TimerEnabled() const { return enabled_; }
  int IntervalMs() const { return interval_ms_; }

  // While a hold exists (the update command runs, a message box is up), a
  // tick that fires starts no search: the search would run nested inside
  // that wait or box and keep it from returning until a stream is found. The
  // tick looks again a second later instead.
  class Hold {
   public:
    explicit Hold(PortSearch& search) : s_(search) { ++s_.holds_; }
    ~Hold() { --s_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PortSearch& s_;
  };
  bool Held() const { return holds_ > 0; }
  // A search is in progress (listening further up the stack).
  bool Running() const { return running_; }

  // What a tick does: unless the instrument is held or a search is
  // running or held off, scans the ports until one carries the
  // instrument's idle text stream.
  void Search();
  // Given the bytes the receive pump just read outside a session.
  void StreamCheck(const std::uint8_t* bytes, std::size_t n);

 private:
  AppState& app_;
  Host& host_;
  Link& link_;
  UserDialogs& ui_;
  MainWindow& main_;
  bool enabled_ = false;
  int interval_ms_ = 100;  // the first tick; every later one 1000 ms
  TimerId timer_ = 0;
  bool running_ = false;  // never two searches at once
  int holds_ = 0;
};

}  // namespace lagunor
