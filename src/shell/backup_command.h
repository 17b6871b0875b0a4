#pragma once
// The backup command: the instrument's EEPROM settings saved as a
// settings-backup package, which the ordinary update restores. Reads only;
// nothing is written to the instrument.
#include <string>
#include <vector>

#include "engine/settings_backup.h"
#include "instrument/chip_table.h"
#include "instrument/connection.h"
#include "link/link.h"
#include "shell/app_state.h"

namespace lagunor {

class PortSearch;

enum class BackupStatus {
  ConnectionFailed,  // not found, cancelled, wrong product, empty datamap
  NotReadable,       // the settings could not be read or cannot be restored exactly
  NotSaved,          // the file could not be written, or did not check as a package
  Saved,             // `path` holds the backup
};

struct BackupResult {
  BackupStatus status = BackupStatus::ConnectionFailed;
  std::string path;    // the backup file (Saved), or where it was to go
  std::string reason;  // NotReadable, NotSaved: why
  std::vector<engine::BackedUpSection> sections;
  bool nothing_to_save = false;  // NotReadable: the instrument holds no settings
};

class BackupCommand {
 public:
  BackupCommand(AppState& app, const InstrumentPicture& pic, Link& link, Connection& connection,
                Disconnection& disconnection, PortSearch& search)
      : app_(app), pic_(pic), link_(link), connection_(connection), disconnection_(disconnection), search_(search) {}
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

 private:
  // Reads the connected instrument's settings; `path` empty: the default.
  BackupResult Read(const std::string& path, engine::SettingsBackup& backup);
  BackupResult Save(BackupResult result, const engine::SettingsBackup& backup);

  AppState& app_;
  const InstrumentPicture& pic_;
  Link& link_;
  Connection& connection_;
  Disconnection& disconnection_;
  PortSearch& search_;
};

// Writes `text` to `path` through `path`.tmp: the file is checked as a
// settings backup of `product_id` (the package checks of the update) before
// it takes its name. Empty when saved; otherwise why not, and neither file
// is left behind.
std::string SaveBackupFile(const std::string& path, const std::string& text, std::int32_t product_id);

}  // namespace lagunor
