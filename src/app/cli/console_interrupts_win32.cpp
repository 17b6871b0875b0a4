/*
 * Passes console Ctrl+C and Ctrl+Break to the program's thread through two atomics shared by the
 * static Handler and the one live instance: a count of pending requests, and the event to signal,
 * which the constructor publishes and the destructor withdraws. The host wakes on the event and
 * calls Deliver, which swaps the count to zero and calls on_request_ once for each request.
 */
#include "app/cli/console_interrupts_win32.h"

#include <csignal>
#include <utility>

namespace lagunor::cli {

namespace {

// The one handler's state: the handler is a plain function.
std::atomic<int> g_pending{0};
std::atomic<HANDLE> g_event{nullptr};

}  // namespace

BOOL WINAPI ConsoleInterrupts::Handler(DWORD type) {
  // Returning FALSE hands close, log-off and shut-down events to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // the system's handling
  const HANDLE event = g_event.load();
  // With no instance installed, Ctrl+C keeps the system's default handling.
  if (event == nullptr) return FALSE;
  g_pending.fetch_add(1);
  SetEvent(event);
  return TRUE;
}

ConsoleInterrupts::ConsoleInterrupts(Win32Host& host, std::function<void(int)> on_request)
    : host_(host), on_request_(std::move(on_request)) {
  // Auto-reset: several requests may collapse into one wake, which is why the count, not the
  // event, decides how many calls to make.
  event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  if (event_ == nullptr) return;  // Ctrl+C then ends the process, as by default
  g_pending.store(0);
  g_event.store(event_);
  host_.AddHandle(event_, [this] { Deliver(); });
  SetConsoleCtrlHandler(&ConsoleInterrupts::Handler, TRUE);
}

ConsoleInterrupts::~ConsoleInterrupts() {
  if (event_ == nullptr) return;
  SetConsoleCtrlHandler(&ConsoleInterrupts::Handler, FALSE);
  g_event.store(nullptr);
  host_.RemoveHandle(event_);
  CloseHandle(event_);
}

void ConsoleInterrupts::Deliver(DWORD wait_ms) {
  if (wait_ms > 0 && g_pending.load() == 0 && event_ != nullptr) WaitForSingleObject(event_, wait_ms);
  // The wait happens only when no request is pending yet.
  for (int n = g_pending.exchange(0); n > 0; --n) {
    if (on_request_) on_request_(SIGINT);
  }
}

}  // namespace lagunor::cli
