#pragma once
// Ctrl+C and Ctrl+Break in the console, for the command line on Windows: the
// console's control handler runs on a thread of its own, so it only counts
// the request and signals an event; the host's wait wakes on that event and
// hands each request, as SIGINT, to the session on the program's thread (as
// a POSIX signal reaches it through its pipe). Other console events (the
// window closed, log-off, shut-down) keep the system's handling.
#include "platform/windows_api.h"

#include <atomic>
#include <functional>

#include "host/win32/win32_host.h"

namespace lagunor::cli {

class ConsoleInterrupts {
 public:
  // Installs the console control handler; `on_request` runs from the host's
  // event processing (or from Deliver()) once for every request.
  ConsoleInterrupts(Win32Host& host, std::function<void(int)> on_request);
  ~ConsoleInterrupts();
  ConsoleInterrupts(const ConsoleInterrupts&) = delete;
  ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

  // Hands the requests that came in to `on_request`. A console read that
  // Ctrl+C ended returns before the handler has run: with `wait_ms` the
  // request is waited for that long when none is there yet.
  void Deliver(DWORD wait_ms = 0);

  // The console control handler (the system calls it on a thread of its own).
  static BOOL WINAPI Handler(DWORD type);

 private:
  Win32Host& host_;
  std::function<void(int)> on_request_;
  HANDLE event_ = nullptr;
};

}  // namespace lagunor::cli
