#include "host/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace lagunor {

namespace fs = std::filesystem;

namespace {

// The first folder of these that this user may make files in.
std::string LockFolder() {
  std::vector<std::string> candidates = {"/run/lock", "/var/lock"};
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) candidates.push_back(temp.string());
  for (const std::string& folder : candidates) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
      return folder;
    }
  }
  return {};
}

// Opens the lock file for writing, made when missing (writable by every
// user: whoever opens the device next takes it over); read-only when it is
// another user's and closed to this one (the lock works alike, but its
// holder's name cannot be written). -1 when it cannot be opened.
int OpenLockFile(const std::string& file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An existing file is opened without O_CREAT: a sticky folder refuses
    // O_CREAT on another user's file (fs.protected_regular).
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno == EACCES) return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (errno != ENOENT) return -1;
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      (void)::fchmod(fd, 0666);  // whatever the umask
      return fd;
    }
    if (errno != EEXIST) return -1;  // else made meanwhile: open it
  }
  return -1;
}

std::string FirstLine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string DeviceLock::LockFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  const std::string folder = LockFolder();
  if (folder.empty()) return {};
  return folder + "/lagunor-update-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev)) +
         ".lock";
}

int DeviceLock::Acquire(const std::string& path) {
  Release();
  const std::string file = LockFile(path);
  if (file.empty()) return 0;
  const int fd = OpenLockFile(file);
  if (fd < 0) return 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? EBUSY : 0;
  }
  // Who holds it, for the next program's refusal.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::string who = std::to_string(::getpid()) + " " + (ec ? path : absolute.string()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, who.data(), who.size(), 0);
  fd_ = fd;
  return 0;
}

void DeviceLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::optional<DeviceHolder> DeviceLock::Holder(const std::string& path, const std::string& proc_root) {
  const std::string file = LockFile(path);
  if (file.empty()) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A lock of our own that does not wait tells whether anyone holds it.
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  const int error = errno;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  if (free || error != EWOULDBLOCK) return std::nullopt;

  // "<pid> <path>"; a line that says otherwise names nobody in particular.
  DeviceHolder holder;
  const std::string line = FirstLine(file);
  std::size_t digits = 0;
  while (digits < line.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != ' ') return holder;
  holder.Pid = std::stoi(line.substr(0, digits));
  holder.Path = line.substr(digits + 1);
  holder.Name = ProcessName(holder.Pid, proc_root);
  return holder;
}

std::string ProcessName(int pid, const std::string& proc_root) {
  const fs::path process = fs::path(proc_root) / std::to_string(pid);
  std::string name = FirstLine((process / "comm").string());
  // The system keeps 15 characters of a name: the rest is in the command
  // line's first word.
  constexpr std::size_t kCommLength = 15;
  if (name.size() != kCommLength) return name;
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  const std::string program = fs::path(first).filename().string();
  return program.rfind(name, 0) == 0 ? program : name;
}

}  // namespace lagunor
