#include "shell/backup_command.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "package/first_items.h"
#include "package/validator.h"
#include "shell/instrument_blocks.h"
#include "shell/port_search.h"

namespace lagunor {

namespace fs = std::filesystem;

namespace {

std::string UtcStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // One thread: the C library's own copy is ours alone.
  const std::tm* utc = std::gmtime(&now);
  char text[32] = "unknown-time";
  if (utc != nullptr) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", utc);
  return text;
}

}  // namespace

std::string SaveBackupFile(const std::string& path, const std::string& text, std::int32_t product_id) {
  const fs::path target(path);
  const fs::path temporary(path + ".tmp");
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, ec);
      return "Cannot write " + temporary.string() + ".";
    }
  }
  // The file as the update will see it: its first items, then the whole
  // package.
  std::string problem;
  const package::FirstItemsResult first = package::CheckFirstItems(temporary.string(), product_id);
  if (!first.Ok()) {
    problem = "The written file does not start as a package of product " + std::to_string(product_id) + ".";
  } else {
    bool bad = false;
    std::string reason;
    package::PackageSummary summary;
    package::Validate(temporary.string(), bad, reason, &summary);
    if (bad) {
      problem = "The written file does not check as a package: " + reason + ".";
    } else if (summary.Type != package::PackageType::kSettingsBackup || summary.FormatVersion != 10) {
      problem = "The written file does not check as a settings backup.";
    }
  }
  if (problem.empty()) {
    fs::rename(temporary, target, ec);
    if (ec) problem = "Cannot name the backup " + target.string() + ": " + ec.message() + ".";
  }
  if (!problem.empty()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return problem;
}

std::string BackupCommand::DefaultPath() const {
  return app_.DataFolder + "backups/" + std::to_string(app_.ProductID) + "-" + std::to_string(pic_.SerialNumber) +
         "-" + UtcStamp() + ".pkg";
}

BackupResult BackupCommand::Read(const std::string& path, engine::SettingsBackup& backup) {
  BackupResult result;
  InstrumentBlocks blocks(link_);
  backup = engine::MakeSettingsBackup(pic_, blocks, app_.ProductID);
  result.path = path.empty() ? DefaultPath() : path;
  if (!backup.ok) {
    result.status = BackupStatus::NotReadable;
    result.reason = backup.reason;
    result.nothing_to_save = backup.nothing_to_save;
  }
  return result;
}

BackupResult BackupCommand::Save(BackupResult result, const engine::SettingsBackup& backup) {
  if (!backup.ok) return result;
  result.sections = backup.sections;
  result.reason = SaveBackupFile(result.path, backup.text, app_.ProductID);
  result.status = result.reason.empty() ? BackupStatus::Saved : BackupStatus::NotSaved;
  return result;
}

BackupResult BackupCommand::Backup(const std::string& path) {
  const PortSearch::Hold hold(search_);
  app_.ProgressWindowClosed = false;
  if (!connection_.ConnectToInstrument()) return BackupResult{};

  engine::SettingsBackup backup;
  BackupResult result = Read(path, backup);
  // The instrument is let go before the file is written.
  disconnection_.DisconnectAndReset();
  return Save(std::move(result), backup);
}

BackupResult BackupCommand::SaveConnected() {
  engine::SettingsBackup backup;
  BackupResult result = Read({}, backup);
  return Save(std::move(result), backup);
}

}  // namespace lagunor
