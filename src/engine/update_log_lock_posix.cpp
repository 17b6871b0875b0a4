// The update log's lock on POSIX systems: flock(2) on the ".lock" file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/update_log.h"

namespace lagunor::engine {

Done UpdateLogLock::Acquire(const std::string& log_path, Wait wait) {
  // Asking again for the log already held succeeds at once; any other held lock is released first,
  // so one object holds at most one log's lock.
  if (lock_ >= 0 && held_ == log_path) return Done::Yes();
  Release();
  const std::string lock_path = log_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Done::No("Cannot create " + lock_path + ": " + std::strerror(errno));
  }
  int locked = 0;
  do {
    // A waiting lock interrupted by a signal (EINTR) is tried again; a non-waiting one returns at
    // once, with EWOULDBLOCK when another descriptor holds it.
    locked = ::flock(fd, wait == Wait::kYes ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR && wait == Wait::kYes);
  if (locked != 0) {
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    return Done::No(err == EWOULDBLOCK ? "Another update is using " + log_path + "."
                                      : "Cannot lock " + lock_path + ": " + std::strerror(err));
  }
  lock_ = fd;
  held_ = log_path;
  return Done::Yes();
}

void UpdateLogLock::Release() {
  if (lock_ >= 0) {
    const int fd = static_cast<int>(lock_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  // -1 marks nothing held, which Acquire's first check relies on.
  lock_ = -1;
  held_.clear();
}

}  // namespace lagunor::engine
