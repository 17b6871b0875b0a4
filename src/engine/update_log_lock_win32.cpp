// The update log's lock on Windows: LockFileEx on the ".lock" file. Like
// flock, a lock belongs to its handle: a second handle, in this process or
// another, is refused until the first lets go (or its process ends).
#include "platform/windows_api.h"

#include <string>

#include "engine/update_log.h"

namespace lagunor::engine {

namespace {

std::string SystemText(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace

bool UpdateLogLock::Acquire(const std::string& log_path, std::string& reason) {
  if (lock_ >= 0 && held_ == log_path) return true;
  Release();
  const std::string lock_path = log_path + ".lock";
  HANDLE h = CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = "Cannot create " + lock_path + ": " + SystemText(GetLastError());
    return false;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    reason = err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION
                 ? "Another update is using " + log_path + "."
                 : "Cannot lock " + lock_path + ": " + SystemText(err);
    return false;
  }
  lock_ = reinterpret_cast<std::intptr_t>(h);
  held_ = log_path;
  return true;
}

void UpdateLogLock::Release() {
  if (lock_ >= 0) {
    HANDLE h = reinterpret_cast<HANDLE>(lock_);
    OVERLAPPED whole{};
    UnlockFileEx(h, 0, 1, 0, &whole);
    CloseHandle(h);
  }
  lock_ = -1;
  held_.clear();
}

}  // namespace lagunor::engine
