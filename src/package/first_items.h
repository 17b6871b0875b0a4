#pragma once
// The quick check the update command makes before it validates a package:
// the package must exist, and its first two items (format version, product
// identifier) must suit this updater.
//
// Items are read as the package's writer wrote them: an item ends at a comma
// or at the end of a line (a blank line is an empty item); leading spaces are
// skipped; an item in double quotes loses the quotes (and may then hold
// commas and spaces); trailing spaces of an unquoted item are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lagunor::package {

enum class FirstItemsVerdict {
  kOk,
  kNotFound,        // no file at the path
  kUnreadable,      // there is something at the path, but it cannot be read
  kNoFileVersion,
  kNoProductId,
  kVersionTooNew,
  kWrongProductId,
};

// The newest format version this updater reads.
constexpr int kNewestFormatVersion = 10;

struct FirstItemsResult {
  FirstItemsVerdict Verdict = FirstItemsVerdict::kOk;
  std::string Reason;       // kUnreadable: why (a FileSource reason)
  std::string FileVersion;  // item 1 as read
  std::string ProductId;    // item 2 as read
  // What is wrong, for the line after the message: the item as it reads,
  // and what was expected of it. Empty when nothing is.
  std::string Detail;
  bool Ok() const { return Verdict == FirstItemsVerdict::kOk; }
};

// A message box: text, caption, critical icon or none; OK button only.
struct PackageMessage {
  std::string Text;
  std::string Caption;
  bool Critical = false;
};

// Checks the package at `path`. With `product_id`, item 2 must be exactly its
// decimal text; without, item 2 is only checked for being numeric (format
// versions 8 and later).
FirstItemsResult CheckFirstItems(const std::string& path, std::optional<std::int32_t> product_id);
// The same over a text in memory (tests, fuzzing); the text is the whole file.
FirstItemsResult CheckFirstItemsText(std::string_view text, std::optional<std::int32_t> product_id);

// The message box for a refused package (Verdict other than kOk): the
// fixed text, then `line_break` and the result's detail. An unreadable
// package gets the validation-failed message, captioned with `app_title`.
PackageMessage MessageFor(const FirstItemsResult& result, std::string_view app_title,
                          std::string_view line_break = "\r\n");

// The message box for a package the validator refused, with the defect
// (Validation::Defect) on a line of its own when there is one.
PackageMessage ValidationFailedMessage(std::string_view reason, std::string_view app_title,
                                       std::string_view defect = {});

// "Firmware update file is corrupted!" + `line_break` + "Reason: " + reason,
// then `line_break` + defect when there is one.
std::string ValidationFailedText(std::string_view reason, std::string_view line_break = "\r\n",
                                 std::string_view defect = {});

}  // namespace lagunor::package
