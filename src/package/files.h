#pragma once
// The files of the data folder that must survive a power cut of the PC: the
// update log, its marker, the settings backups and the history. A file
// written is in the system's cache until it is synced, and a name made,
// renamed or removed in a folder until that folder is synced: a power cut
// before then may leave the file empty or missing, or bring an old name back.
//
// Every change to those files goes through the one FileStore in use, one
// step at a time, so that a test can stand a store of its own in (one that
// forgets what was not synced when it is told the power went) and see the
// program through a cut after any step.
#include <string>

#include "package/done.h"

namespace lagunor {

struct FileContent {
  Done Result;
  std::string Text;
};

class FileStore {
 public:
  virtual ~FileStore() = default;

  // Makes `path` hold `text` (a new file, or the old one emptied first).
  virtual Done Write(const std::string& path, const std::string& text) = 0;
  // Adds `text` at the end of `path` (made when missing) in one write.
  virtual Done Append(const std::string& path, const std::string& text) = 0;
  // Renames `from` to `to`, replacing a file `to`.
  virtual Done Rename(const std::string& from, const std::string& to) = 0;
  // Removes the file `path`; one that is not there is removed already.
  virtual Done Remove(const std::string& path) = 0;
  // Makes the folder `path`, which must not be there yet; its parent must.
  virtual Done MakeFolder(const std::string& path) = 0;
  // What `path` holds survives a power cut from here on.
  virtual Done SyncFile(const std::string& path) = 0;
  // The names in `folder` (files made, renamed or removed in it) survive a
  // power cut from here on.
  virtual Done SyncFolder(const std::string& folder) = 0;
  // The whole file.
  virtual FileContent Read(const std::string& path) = 0;
};

// The system's files.
FileStore& SystemFiles();
// The store in use: the system's, unless a UseFileStore stands another in.
FileStore& Files();

// Stands `store` in for the system's files while it lives (tests).
class UseFileStore {
 public:
  explicit UseFileStore(FileStore& store);
  ~UseFileStore();
  UseFileStore(const UseFileStore&) = delete;
  UseFileStore& operator=(const UseFileStore&) = delete;

 private:
  FileStore* previous_;
};

// The folder a path lies in ("." for a bare name).
std::string FolderOf(const std::string& path);

// Writes `path` whole, as a database writes its journal: `text` goes to
// `temporary` (path + ".new" when empty), which is synced, then renamed over
// `path`, and the folder is synced. After a power cut at any moment `path`
// holds either its old content or `text`, never a part of it; once this is
// done, `text`.
Done WriteWhole(const std::string& path, const std::string& text, const std::string& temporary = {});

// Appends `text` to `path` and syncs it (and its folder when the file is new).
Done AppendWhole(const std::string& path, const std::string& text);

// Removes `path` and syncs its folder.
Done RemoveWhole(const std::string& path);

// Makes the folder `path` and those above it that are missing, each synced
// into its parent.
Done MakeFolders(const std::string& path);

}  // namespace lagunor
