#pragma once
// The package validator: checks a whole update package, in one pass, before
// anything is sent to the instrument. A package it passes is trusted by the
// update command and the upload engine.
#include <cstdint>
#include <string>
#include <string_view>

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

// Checks the package at `path`. Sets `bad` False and leaves `reason` alone
// when the package is well formed; otherwise sets `bad` True and `reason` to
// the defect. A package that cannot be read is reported the same way, with
// one of the FileSource reasons.
void Validate(const std::string& path, bool& bad, std::string& reason,
              PackageSummary* summary = nullptr);

// The same over a reader that is already open (tests, fuzzing).
void Validate(LineReader& reader, bool& bad, std::string& reason,
              PackageSummary* summary = nullptr);

// Whether `text` is only hexadecimal digits (either case).
bool IsHexText(std::string_view text);

}  // namespace lagunor::package
