// The system's files on POSIX systems: a file is synced with fsync(2), a
// folder by opening it and syncing it (which is what makes a name made,
// renamed or removed in it last).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "package/files.h"

namespace lagunor {

namespace {

Done Failed(const char* what, const std::string& path, int error) {
  return Done::No(std::string("cannot ") + what + " " + path + ": " + std::strerror(error));
}

// Writes all of `text` to `fd`.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Done WriteFile(const std::string& path, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return Failed("write", path, errno);
  const bool written = WriteAll(fd, text);
  const int error = errno;
  if (::close(fd) != 0 && written) return Failed("write", path, errno);
  if (!written) return Failed("write", path, error);
  return Done::Yes();
}

Done Sync(const std::string& path, int flags, const char* what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Failed(what, path, errno);
  int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // A file system that cannot sync a folder (some network ones) keeps its
  // names as it keeps them: nothing more can be done about it here.
  if (synced != 0 && (flags & O_DIRECTORY) != 0 && (error == EINVAL || error == ENOTSUP)) synced = 0;
  if (synced != 0) return Failed(what, path, error);
  return Done::Yes();
}

class PosixFiles final : public FileStore {
 public:
  Done Write(const std::string& path, const std::string& text) override { return WriteFile(path, text, O_TRUNC); }
  Done Append(const std::string& path, const std::string& text) override {
    return WriteFile(path, text, O_APPEND);
  }
  Done Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Failed("rename", from + " to " + to, errno);
    return Done::Yes();
  }
  Done Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failed("remove", path, errno);
    return Done::Yes();
  }
  Done MakeFolder(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return Failed("make the folder", path, errno);
    return Done::Yes();
  }
  Done SyncFile(const std::string& path) override { return Sync(path, 0, "sync"); }
  Done SyncFolder(const std::string& folder) override { return Sync(folder, O_DIRECTORY, "sync the folder"); }
  FileContent Read(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {Done::No(std::strerror(errno)), {}};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {Done::No("read error"), {}};
    return {Done::Yes(), text.str()};
  }
};

}  // namespace

FileStore& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace lagunor
