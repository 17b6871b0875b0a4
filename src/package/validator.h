#pragma once
// The package validator: checks a whole update package, in one pass, before
// anything is sent to the instrument. A package it passes is trusted by the
// update command and the upload engine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/line_reader.h"
#include "package/package.h"

namespace lagunor::package {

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

// What the validator made of a package.
struct Validation {
  // The package is not well formed, or cannot be read: Reason says why (a
  // package that cannot be read gets one of the FileSource reasons).
  bool Refused = false;
  std::string Reason;
  // What is wrong and where, in one line, for the line after the reason: the
  // line and the record, what the line reads, and for a record whose data
  // lines run out or over, the blocks it states against the lines found.
  // Empty when the package could not be read.
  std::string Defect;
  PackageSummary Summary;   // filled as far as the check got
  ValidationDetail Detail;  // only when asked for
  // The package as checked, when it passed and was read whole (Validate and
  // ValidateText); what the update applies.
  std::shared_ptr<const Package> Checked;
};

// Whether the result carries the detail --check shows.
enum class WithDetail { kNo, kYes };

// Reads the package at `path` whole and checks it.
Validation Validate(const std::string& path, WithDetail detail = WithDetail::kNo);

// Checks `text`, the whole package, which the result's package takes over.
Validation ValidateText(std::string text, WithDetail detail = WithDetail::kNo);

// Checks the lines of a reader that is already open (tests over small
// buffers, fuzzing); the result holds no package.
Validation Validate(LineReader& reader, WithDetail detail = WithDetail::kNo);

// Whether `text` is only hexadecimal digits (either case).
bool IsHexText(std::string_view text);

}  // namespace lagunor::package
