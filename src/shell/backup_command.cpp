/*
 * Saves a connected instrument's settings as a settings-backup package. Backup and SaveConnected
 * both call Read, which builds the backup text through engine::MakeSettingsBackup over the link's
 * blocks, then Save, which hands the text to SaveBackupFile. SaveBackupFile writes a temporary
 * file, checks it as the update checks a package and only then gives it its name. After a save at
 * the default path, PruneBackups trims that instrument's default-named files in the backups
 * folder. Read must come before Save; Backup lets the instrument go between the two, while
 * SaveConnected leaves the connection as it found it.
 */
#include "shell/backup_command.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "package/backup_identity.h"
#include "package/files.h"
#include "package/first_items.h"
#include "package/validator.h"
#include "platform/file_path.h"
#include "shell/instrument_blocks.h"
#include "shell/instrument_session.h"
#include "shell/port_search.h"

namespace lagunor {

namespace fs = std::filesystem;

namespace {

std::time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// `t` in UTC as `format` writes it.
std::string UtcText(std::time_t t, const char* format) {
  // One thread: the C library's own copy is ours alone.
  const std::tm* utc = std::gmtime(&t);
  // When gmtime cannot convert `t`, the text stays "unknown-time". The 32 bytes hold both formats
  // used here: 16 and 20 characters plus the terminator.
  char text[32] = "unknown-time";
  if (utc != nullptr) std::strftime(text, sizeof text, format, utc);
  return text;
}

// The time in a backup's default name: "20261214T033454Z".
std::string UtcStamp(std::time_t t) { return UtcText(t, "%Y%m%dT%H%M%SZ"); }

}  // namespace

std::string SaveBackupFile(const std::string& path, const std::string& text, std::int32_t product_id,
                           const std::string& temporary_name) {
  const std::string& target = path;
  // Without a given name the temporary is the path plus ".tmp", e.g.
  // backups/12-345-20261214T033454Z.pkg.tmp. Shared saves pass a name of their own so that two
  // processes never write the same temporary file.
  const std::string temporary = temporary_name.empty() ? path + ".tmp" : temporary_name;
  FileStore& files = Files();
  // The backup is on the disk, under its name, before the update writes
  // anything: the file is synced before it is checked and renamed, and its
  // folder (made when missing) after.
  if (FilePath(target).has_parent_path()) (void)MakeFolders(FolderOf(target));
  // The bytes are synced before any check or rename, so nothing takes the final name before it is
  // on the disk. A failed write or sync removes the partial temporary file.
  if (!files.Write(temporary, text) || !files.SyncFile(temporary)) {
    (void)files.Remove(temporary);
    return "Cannot write " + temporary + ".";
  }
  // The file as the update will see it: its first items, then the whole
  // package.
  std::string problem;
  // The cheap check of the first items comes first: a file that does not start as a package of
  // `product_id` is refused without validating the whole package.
  const package::FirstItemsResult first = package::CheckFirstItems(temporary, product_id);
  if (!first.Ok()) {
    problem = "The written file does not start as a package of product " + std::to_string(product_id) + ".";
  } else {
    const package::Validation checked = package::Validate(temporary);
    if (checked.Refused) {
      problem = "The written file does not check as a package: " + checked.Reason +
                (checked.Defect.empty() ? "" : " (" + checked.Defect + ")") + ".";
    } else if (checked.Summary.Type != package::PackageType::kSettingsBackup || checked.Summary.FormatVersion != 10) {
      problem = "The written file does not check as a settings backup.";
    } else if (!checked.Checked || !package::ParseBackupIdentity(checked.Checked->Trailer)) {
      problem = "The written file does not name the instrument it was saved from on its last line.";
    }
  }
  if (problem.empty()) {
    // The rename happens only when every check passed. If the folder cannot be synced afterwards,
    // the renamed file is removed too, so the caller gets a reason and no backup that a power loss
    // could undo.
    if (const Done renamed = files.Rename(temporary, target); !renamed) {
      problem = "Cannot name the backup " + target + ": " + renamed.Reason + ".";
    } else if (const Done synced = files.SyncFolder(FolderOf(target)); !synced) {
      problem = "Cannot save the backup " + target + " for good: " + synced.Reason + ".";
      (void)files.Remove(target);
    }
  }
  // After a successful rename the temporary name no longer exists, so this removal only matters on
  // failure.
  if (!problem.empty()) (void)files.Remove(temporary);
  return problem;
}

std::vector<std::string> PruneBackups(const std::string& folder, std::int32_t product_id, std::int32_t serial_number,
                                      std::size_t keep) {
  // For product 12 and serial 345 the prefix is "12-345-". A matching name is the prefix, a
  // 16-character stamp and ".pkg", hence the prefix's length plus 20.
  const std::string prefix = std::to_string(product_id) + "-" + std::to_string(serial_number) + "-";
  // <prefix>YYYYMMDDTHHMMSSZ.pkg: the stamp sorts as the time does.
  auto is_stamp = [](const std::string& t) {
    // The stamp must be eight digits, 'T', six digits and 'Z', e.g. "20261214T033454Z".
    if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return false;
    for (std::size_t i = 0; i < 15; ++i)
      if (i != 8 && (t[i] < '0' || t[i] > '9')) return false;
    return true;
  };
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // An error opening or stepping the folder ends the listing quietly. A missing folder prunes
  // nothing; a listing cut short prunes only among the files found so far.
  for (fs::directory_iterator it(FilePath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    if (name.size() != prefix.size() + 20 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".pkg") != 0) continue;
    const std::string stamp = name.substr(prefix.size(), 16);
    std::error_code type_ec;
    // Entries whose type cannot be read are skipped, and so are folders.
    if (!is_stamp(stamp) || !it->is_regular_file(type_ec)) continue;
    found.emplace_back(stamp, it->path());
  }
  std::vector<std::string> removed;
  if (found.size() <= keep) return removed;
  // The pairs sort by stamp first. The stamp has a fixed width and runs from year to second, so
  // text order is time order and the oldest come first.
  std::sort(found.begin(), found.end());
  // This removes the first size − keep entries. With 23 found and keep 20, indexes 0, 1 and 2, the
  // three oldest, are removed.
  for (std::size_t i = 0; i + keep < found.size(); ++i) {
    std::error_code remove_ec;
    // A file that vanished since the listing, or that could not be removed, is left out of the
    // list returned.
    if (fs::exists(found[i].second, remove_ec) && Files().Remove(PathText(found[i].second))) {
      removed.push_back(PathText(found[i].second));
    }
  }
  return removed;
}

std::string BackupCommand::Folder() const { return app_.DataFolder + "backups/"; }

std::string BackupCommand::DefaultPath() const { return DefaultPathAt(Now()); }

std::string BackupCommand::DefaultPathAt(std::time_t t) const {
  // The serial number is the picture's current one, so the name is only right once the instrument
  // has been read.
  return Folder() + std::to_string(app_.ProductID) + "-" + std::to_string(pic_.SerialNumber) + "-" + UtcStamp(t) +
         ".pkg";
}

BackupResult BackupCommand::Read(const std::string& path, engine::SettingsBackup& backup) {
  BackupResult result;
  InstrumentBlocks blocks(link_);
  // One time for the name and for the instrument line inside.
  const std::time_t now = Now();
  backup = engine::MakeSettingsBackup(pic_, blocks, app_.ProductID, UtcText(now, "%Y-%m-%dT%H:%M:%SZ"));
  // The path is set even when reading fails, so the result still tells where the backup was to go.
  result.Path = path.empty() ? DefaultPathAt(now) : path;
  if (!backup.Ok) {
    result.Status = BackupStatus::NotReadable;
    result.Reason = backup.Reason;
    result.NothingToSave = backup.NothingToSave;
  }
  return result;
}

BackupResult BackupCommand::Save(BackupResult result, const engine::SettingsBackup& backup, bool shared) {
  // A failed read leaves the result exactly as Read filled it: NotReadable, with its reason.
  if (!backup.Ok) return result;
  result.Sections = backup.Sections;
  std::string temporary;
  // The random number keeps the temporary names of concurrent runs apart, even when their final
  // names would match.
  if (shared) temporary = result.Path + "." + std::to_string(std::random_device{}()) + ".tmp";
  result.Reason = SaveBackupFile(result.Path, backup.Text, app_.ProductID, temporary);
  result.Status = result.Reason.empty() ? BackupStatus::Saved : BackupStatus::NotSaved;
  return result;
}

BackupResult BackupCommand::Backup(const std::string& path) {
  const PortSearch::Hold hold(search_);
  app_.ProgressWindowClosed = false;
  // The default result's status is ConnectionFailed.
  if (!session_.Connect().Connected()) return BackupResult{};

  engine::SettingsBackup backup;
  BackupResult result = Read(path, backup);
  // The instrument is let go before the file is written.
  session_.DisconnectAndReset();
  // An empty path means the default path in the shared data folder.
  result = Save(std::move(result), backup, path.empty());
  // Backups kept in the data folder are kept to the newest of each instrument.
  if (result.Status == BackupStatus::Saved && path.empty()) {
    result.Pruned = PruneBackups(Folder(), app_.ProductID, pic_.SerialNumber, kBackupsKept);
  }
  return result;
}

BackupResult BackupCommand::SaveConnected() {
  engine::SettingsBackup backup;
  // No connect or disconnect happens here: the caller's connection is used and kept.
  BackupResult result = Save(Read({}, backup), backup, true);
  // The folder keeps the newest backups of this instrument.
  if (result.Status == BackupStatus::Saved) {
    result.Pruned = PruneBackups(Folder(), app_.ProductID, pic_.SerialNumber, kBackupsKept);
  }
  return result;
}

}  // namespace lagunor
