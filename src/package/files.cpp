// The store in use and the steps built on it; the system's store is in
// files_posix.cpp and files_win32.cpp.
#include "package/files.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file_path.h"

namespace lagunor {

namespace fs = std::filesystem;

namespace {

// The store set by the innermost live UseFileStore; while it is null, Files() hands out the
// system's files.
FileStore* g_store = nullptr;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(FilePath(path), ec);
}

}  // namespace

FileStore& Files() { return g_store != nullptr ? *g_store : SystemFiles(); }

// Each UseFileStore puts back the store it replaced, so nested ones must end in the reverse order
// they began.
UseFileStore::UseFileStore(FileStore& store) : previous_(g_store) { g_store = &store; }
UseFileStore::~UseFileStore() { g_store = previous_; }

std::string FolderOf(const std::string& path) {
  const fs::path parent = FilePath(path).parent_path();
  // A bare name such as "data.log" has an empty parent, so "." is returned to give SyncFolder a
  // real folder.
  return parent.empty() ? std::string(".") : PathText(parent);
}

Done WriteWhole(const std::string& path, const std::string& text, const std::string& temporary) {
  FileStore& files = Files();
  const std::string fresh = temporary.empty() ? path + ".new" : temporary;
  // The temporary is removed on any failure up to the rename. The remove's own result is dropped
  // so that it cannot hide the first reason.
  const auto undone = [&](Done why) {
    (void)files.Remove(fresh);
    return why;
  };
  if (Done d = files.Write(fresh, text); !d) return undone(std::move(d));
  // Syncing before the rename means the name never points to content a power cut could lose.
  if (Done d = files.SyncFile(fresh); !d) return undone(std::move(d));
  if (Done d = files.Rename(fresh, path); !d) return undone(std::move(d));
  return files.SyncFolder(FolderOf(path));
}

Done AppendWhole(const std::string& path, const std::string& text) {
  FileStore& files = Files();
  // This is checked before appending, since afterwards the file exists either way. Only a newly
  // made name needs its folder synced.
  const bool made = !Exists(path);
  if (Done d = files.Append(path, text); !d) return d;
  if (Done d = files.SyncFile(path); !d) return d;
  return made ? files.SyncFolder(FolderOf(path)) : Done::Yes();
}

Done RemoveWhole(const std::string& path) {
  FileStore& files = Files();
  if (Done d = files.Remove(path); !d) return d;
  return files.SyncFolder(FolderOf(path));
}

Done MakeFolders(const std::string& path) {
  // The missing folders, outermost first.
  std::vector<fs::path> missing;
  // Walks up to the first folder that exists: for "a/b/c" with only "a" present, it collects
  // a/b/c, then a/b. A trailing separator has no filename and is skipped. A missing root is its
  // own parent and ends the walk.
  for (fs::path p = FilePath(path).lexically_normal(); !p.empty() && !Exists(PathText(p)); p = p.parent_path()) {
    if (p.has_filename()) {
      missing.push_back(p);
    } else if (p == p.parent_path()) {
      break;  // a root that is not there
    }
  }
  FileStore& files = Files();
  // Outermost first, because MakeFolder needs the parent. Each folder is synced into its parent
  // before the next is made inside it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Done d = files.MakeFolder(PathText(*it)); !d) return d;
    if (Done d = files.SyncFolder(FolderOf(PathText(*it))); !d) return d;
  }
  return Done::Yes();
}

}  // namespace lagunor
