// Linked into the test programs that run whole updates by the hundred on the
// virtual host: their files are written, renamed and removed as the system
// does it, but not synced to the disk, which would cost them most of their
// time and tells them nothing (a sync shows only when the power goes:
// PowerCutFiles plays that). The programs themselves, run by the other
// tests, sync for real.
#include "package/files.h"

namespace lagunor::testing {
namespace {

class UnsyncedFiles final : public FileStore {
 public:
  Done Write(const std::string& path, const std::string& text) override { return SystemFiles().Write(path, text); }
  Done Append(const std::string& path, const std::string& text) override {
    return SystemFiles().Append(path, text);
  }
  Done Rename(const std::string& from, const std::string& to) override { return SystemFiles().Rename(from, to); }
  Done Remove(const std::string& path) override { return SystemFiles().Remove(path); }
  Done MakeFolder(const std::string& path) override { return SystemFiles().MakeFolder(path); }
  Done SyncFile(const std::string&) override { return Done::Yes(); }
  Done SyncFolder(const std::string&) override { return Done::Yes(); }
  FileContent Read(const std::string& path) override { return SystemFiles().Read(path); }
};

UnsyncedFiles g_files;
const UseFileStore g_use(g_files);

}  // namespace
}  // namespace lagunor::testing
