// The update log's lock on Windows: LockFileEx on the ".lock" file. Like
// flock, a lock belongs to its handle: a second handle, in this process or
// another, is refused until the first lets go (or its process ends).
#include "platform/windows_api.h"
#include "platform/windows_text.h"

#include <string>

#include "engine/update_log.h"

namespace lagunor::engine {

Done UpdateLogLock::Acquire(const std::string& log_path, Wait wait) {
  if (lock_ >= 0 && held_ == log_path) return Done::Yes();
  Release();
  const std::string lock_path = log_path + ".lock";
  HANDLE h = CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Done::No("Cannot create " + lock_path + ": " + SystemText(GetLastError(), true));
  }
  OVERLAPPED whole{};
  const DWORD flags = wait == Wait::kYes ? LOCKFILE_EXCLUSIVE_LOCK : LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  if (!LockFileEx(h, flags, 0, 1, 0, &whole)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Done::No(err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION
                    ? "Another update is using " + log_path + "."
                    : "Cannot lock " + lock_path + ": " + SystemText(err, true));
  }
  lock_ = reinterpret_cast<std::intptr_t>(h);
  held_ = log_path;
  return Done::Yes();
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
