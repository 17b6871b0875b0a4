// The system's files on Windows. A file is synced with FlushFileBuffers; a
// rename waits until it is on the disk (MOVEFILE_WRITE_THROUGH), which on
// NTFS also commits the folder's change of names to its journal. A folder
// is flushed where Windows allows it (a handle to the folder opened for
// writing, FlushFileBuffers on it); where it refuses (FAT volumes, older
// systems, network shares) that step does nothing more: the renames it
// would make last were written through already, but a file made in place
// (an append that makes the history) may then lose its name in a power cut.
#include "platform/windows_api.h"
#include "platform/windows_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "package/files.h"

namespace lagunor {

namespace {

Done Failed(const char* what, const std::string& path, DWORD error) {
  return Done::No(std::string("cannot ") + what + " " + path + ": " + SystemText(error, true));
}

Done WriteFileWith(const std::string& path, const std::string& text, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed("write", path, GetLastError());
  std::size_t done = 0;
  bool written = true;
  DWORD error = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) {
      written = false;
      error = GetLastError();
      break;
    }
    done += n;
  }
  const bool closed = CloseHandle(h) != 0;
  if (!written) return Failed("write", path, error);
  if (!closed) return Failed("write", path, GetLastError());
  return Done::Yes();
}

Done Flush(const std::string& path, DWORD flags, const char* what) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(what, path, GetLastError());
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!flushed) return Failed(what, path, error);
  return Done::Yes();
}

class Win32Files final : public FileStore {
 public:
  Done Write(const std::string& path, const std::string& text) override {
    return WriteFileWith(path, text, GENERIC_WRITE, CREATE_ALWAYS);
  }
  Done Append(const std::string& path, const std::string& text) override {
    return WriteFileWith(path, text, FILE_APPEND_DATA, OPEN_ALWAYS);
  }
  Done Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Failed("rename", from + " to " + to, GetLastError());
    }
    return Done::Yes();
  }
  Done Remove(const std::string& path) override {
    if (!DeleteFileA(path.c_str())) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Failed("remove", path, error);
    }
    return Done::Yes();
  }
  Done MakeFolder(const std::string& path) override {
    if (!CreateDirectoryA(path.c_str(), nullptr)) return Failed("make the folder", path, GetLastError());
    return Done::Yes();
  }
  Done SyncFile(const std::string& path) override { return Flush(path, 0, "sync"); }
  Done SyncFolder(const std::string& folder) override {
    // Where Windows does not flush a folder, see above.
    (void)Flush(folder, FILE_FLAG_BACKUP_SEMANTICS, "sync the folder");
    return Done::Yes();
  }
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
  static Win32Files files;
  return files;
}

}  // namespace lagunor
