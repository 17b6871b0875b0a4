#pragma once
// The instrument a settings backup was saved from. A backup names it on its
// last line, after its last record, where the package format lets a lone
// line stand and ignores it: any program that reads packages still takes
// the backup, and a person reading the file sees whose settings it holds:
//
//   INSTRUMENT product 16 serial 12345 code 1.02.03 saved 2026-12-14T03:34:54Z
//
// Backups saved by older versions of this program end with their last
// record: they name no instrument.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lagunor::package {

struct BackupIdentity {
  std::int32_t ProductID = 0;
  std::int32_t SerialNumber = 0;
  // The code version: major, minor, build.
  std::int32_t CodeMajor = 0;
  std::int32_t CodeMinor = 0;
  std::int32_t CodeBuild = 0;
  std::string SavedAt;  // UTC, "2026-12-14T03:34:54Z"
  bool operator==(const BackupIdentity&) const = default;
};

// The line that names the instrument, without its line end.
std::string FormatBackupIdentity(const BackupIdentity& identity);

// The instrument a line names; nothing when the line is not one that
// FormatBackupIdentity writes (numbers out of range included).
std::optional<BackupIdentity> ParseBackupIdentity(std::string_view line);

// "product 16, serial number 12345, code 1.02.03, saved 2026-12-14T03:34:54Z".
std::string DescribeBackupIdentity(const BackupIdentity& identity);

}  // namespace lagunor::package
