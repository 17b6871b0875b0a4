#pragma once
// The package validator: checks a whole update package, in one pass, before
// anything is sent to the instrument. A package it passes is trusted by the
// update command and the upload engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/line_reader.h"

namespace lagunor::package {

// What the type line makes of the package.
enum class PackageType { kUpgrade, kOverwriteAll, kSettingsBackup };

std::string_view PackageTypeName(PackageType type);

// What a well-formed package holds; filled as far as the check got.
struct PackageSummary {
  std::int64_t FormatVersion = 0;
  PackageType Type = PackageType::kUpgrade;
  std::int64_t WRecords = 0;
  std::int64_t MRecords = 0;
  std::int64_t NRecords = 0;
  std::int64_t DataBlocks = 0;  // data lines of all "W" records
};

// One record as --check lists it; fields the record does not have are
// absent (kind "N": version, start and length are its datamap values).
struct RecordRow {
  char Kind = 0;           // 'W', 'M' or 'N'
  std::int64_t Line = 0;   // the kind line's number in the file
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t Chip = 0;   // as written (counted from 1); 0 when not numeric
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  std::int64_t Version = 0;
};

// Where the check stopped and what it read, for a reader of the package
// (the command line's --check); the update needs none of it.
struct ValidationDetail {
  std::optional<std::int64_t> ProductId;  // format 8 and later, when numeric
  std::vector<RecordRow> Records;         // every record read in full
  // Where the defect is: the last line read (1 = the file's first line; at
  // an unexpected end, the last line there is) and the record it belongs
  // to (1 = the first record; 0 = the header).
  std::int64_t ErrorLine = 0;
  std::int64_t ErrorRecord = 0;
  char ErrorKind = 0;  // the record's kind, when it was read
};

// Checks the package at `path`. Sets `bad` False and leaves `reason` alone
// when the package is well formed; otherwise sets `bad` True and `reason` to
// the defect. A package that cannot be read is reported the same way, with
// one of the FileSource reasons.
void Validate(const std::string& path, bool& bad, std::string& reason,
              PackageSummary* summary = nullptr);

// The same over a reader that is already open (tests, fuzzing).
void Validate(LineReader& reader, bool& bad, std::string& reason,
              PackageSummary* summary = nullptr, ValidationDetail* detail = nullptr);

// Whether `text` is only hexadecimal digits (either case).
bool IsHexText(std::string_view text);

}  // namespace lagunor::package
