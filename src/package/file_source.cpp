/*
 * Reads a package sequentially, from a file descriptor or from text held in memory, and turns each
 * system error into one of FileSource's fixed reasons. Open and OpenText both begin with Close and
 * clear the last reason, so a source can be reused without leaking a descriptor. memory_ then
 * picks which way Read goes. Open refuses anything but a regular file.
 */
#include "package/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file_path.h"

namespace lagunor::package {

namespace {

// A missing file and a missing folder on the path read the same. An error with no reason of its
// own gets the fixed prefix followed by the system's text.
std::string ReasonFor(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return std::string(FileSource::kNotFound);
    case EISDIR:
      return std::string(FileSource::kIsFolder);
    case EACCES:
    case EPERM:
      return std::string(FileSource::kNoPermission);
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
      return std::string(FileSource::kLocked);
    default:
      return std::string(FileSource::kCannotRead) + std::generic_category().message(error);
  }
}

}  // namespace

#ifdef _WIN32
bool FileSource::Open(const std::string& path) {
  Close();
  error_.clear();
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
  if (fd < 0) {
    // A folder cannot be opened at all; the run-time library then says only
    // "access denied".
    const int err = errno;
    std::error_code ec;
    // The folder test runs only on EACCES. Its own error is ignored, so if the test fails, the
    // plain access reason stands.
    error_ =
        err == EACCES && std::filesystem::is_directory(FilePath(path), ec) ? std::string(kIsFolder) : ReasonFor(err);
    return false;
  }
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    error_ = ReasonFor(errno);
    ::_close(fd);
    return false;
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    error_ = std::string((st.st_mode & _S_IFMT) == _S_IFDIR ? kIsFolder : kNotRegular);
    ::_close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}
#else
bool FileSource::Open(const std::string& path) {
  Close();
  error_.clear();
  int fd;
  do {
    // Only an interrupted open is retried. Any other failure goes straight to its reason.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = ReasonFor(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = ReasonFor(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder, a pipe or a device: none is a package, and a device may
    // never end.
    error_ = std::string(S_ISDIR(st.st_mode) ? kIsFolder : kNotRegular);
    ::close(fd);
    return false;
  }
  // O_NONBLOCK only kept the open itself from waiting; reads of a regular
  // file do not block anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  fd_ = fd;
  return true;
}
#endif

void FileSource::OpenText(std::string_view text) {
  Close();
  error_.clear();
  memory_ = true;
  text_ = text;
  text_pos_ = 0;
}

void FileSource::Close() {
#ifdef _WIN32
  if (fd_ >= 0) ::_close(fd_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
  fd_ = -1;
  memory_ = false;
  text_ = {};
  text_pos_ = 0;
}

std::ptrdiff_t FileSource::Read(char* out, std::size_t size) {
  if (memory_) {
    // text_pos_ never passes text_.size(), so this subtraction cannot wrap. At the end n is 0,
    // which reads as the end of the data.
    const std::size_t n = std::min(size, text_.size() - text_pos_);
    if (n > 0) std::memcpy(out, text_.data() + text_pos_, n);
    text_pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  // A closed source, or one whose Open failed, reads as empty rather than as an error.
  if (fd_ < 0) return 0;
  for (;;) {
#ifdef _WIN32
    // _read takes an unsigned count, so one call asks for at most 2^30 bytes. A bigger request
    // simply returns fewer bytes, which Read allows.
    const int n = ::_read(fd_, out, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
#else
    const ssize_t n = ::read(fd_, out, size);
#endif
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // -1 sends the caller to Error(), which now holds the reason.
    error_ = ReasonFor(errno);
    return -1;
  }
}

}  // namespace lagunor::package
