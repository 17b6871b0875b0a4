#pragma once
// The backup command: the instrument's EEPROM settings saved as a
// settings-backup package, which the ordinary update restores. Reads only;
// nothing is written to the instrument.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/settings_backup.h"
#include "instrument/chip_table.h"
#include "instrument/connection.h"
#include "link/link.h"
#include "shell/app_state.h"

namespace lagunor {

class InstrumentSession;
class PortSearch;

enum class BackupStatus {
  ConnectionFailed,  // not found, cancelled, wrong product, empty datamap
  NotReadable,       // the settings could not be read or cannot be restored exactly
  NotSaved,          // the file could not be written, or did not check as a package
  Saved,             // `path` holds the backup
};

struct BackupResult {
  BackupStatus Status = BackupStatus::ConnectionFailed;
  std::string Path;    // the backup file (Saved), or where it was to go
  std::string Reason;  // NotReadable, NotSaved: why
  std::vector<engine::BackedUpSection> Sections;
  bool NothingToSave = false;  // NotReadable: the instrument holds no settings
  std::vector<std::string> Pruned;  // Saved: older backups of this instrument removed
};

// How many backups of one instrument the backups folder keeps.
inline constexpr std::size_t kBackupsKept = 20;

class BackupCommand {
 public:
  BackupCommand(AppState& app, const InstrumentPicture& pic, Link& link, InstrumentSession& session,
                PortSearch& search)
      : app_(app), pic_(pic), link_(link), session_(session), search_(search) {}
  // Connects, reads the settings, lets the instrument go and saves them at
  // `path`, or, when it is empty, at the default path (DefaultPath). The
  // file is written under a temporary name, checked as the update checks a
  // package, and only then given its name.
  BackupResult Backup(const std::string& path);

  // The same for the instrument connected already (the update's backup
  // first): reads and saves, at the default path; the connection stays.
  BackupResult SaveConnected();

  // backups/<product ID>-<serial number>-<UTC time>.pkg in the data folder.
  std::string DefaultPath() const;
  std::string DefaultPathAt(std::time_t t) const;
  // The data folder's backups/.
  std::string Folder() const;

 private:
  // Reads the connected instrument's settings; `path` empty: the default.
  BackupResult Read(const std::string& path, engine::SettingsBackup& backup);
  // `shared`: the file goes to the data folder, where runs side by side on
  // instruments of one serial number could pick the same name in the same
  // second: each writes its own temporary file.
  BackupResult Save(BackupResult result, const engine::SettingsBackup& backup, bool shared);

  AppState& app_;
  const InstrumentPicture& pic_;
  Link& link_;
  InstrumentSession& session_;
  PortSearch& search_;
};

// Writes `text` to `path` through `path`.tmp (`temporary` when given): the
// file is checked as a settings backup of `product_id` (the package checks
// of the update) before it takes its name. Empty when saved; otherwise why
// not, and neither file is left behind.
std::string SaveBackupFile(const std::string& path, const std::string& text, std::int32_t product_id,
                           const std::string& temporary = {});

// Removes from `folder` the backups of one instrument (files named
// <product>-<serial>-<UTC time>.pkg, as DefaultPath names them) but the
// newest `keep`, newest by the time in the name. No other file is touched:
// other instruments' backups, files named otherwise, folders. The paths
// removed, oldest first.
std::vector<std::string> PruneBackups(const std::string& folder, std::int32_t product_id, std::int32_t serial_number,
                                      std::size_t keep);

}  // namespace lagunor
