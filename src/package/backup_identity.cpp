/*
 * Writes and reads the one line that names the instrument a backup came from, and renders the same
 * fields as a phrase for people. FormatBackupIdentity and DescribeBackupIdentity share Code, which
 * prints the version as major.minor.build. ParseBackupIdentity splits the line into words, checks
 * each keyword at its place and the time's shape, then reads each number through Number with its
 * own range. A line is taken only whole: any wrong word, range or stray dot gives nothing.
 */
#include "package/backup_identity.h"

#include <vector>

namespace lagunor::package {

namespace {

constexpr std::string_view kKeyword = "INSTRUMENT";

// Pads only when shorter than two characters: 3 gives "03" and 12 stays "12".
std::string TwoDigits(std::int32_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

std::string Code(const BackupIdentity& b) {
  return std::to_string(b.CodeMajor) + "." + TwoDigits(b.CodeMinor) + "." + TwoDigits(b.CodeBuild);
}

// A whole number of at most 10 digits within lo..hi (an optional minus).
std::optional<std::int32_t> Number(std::string_view text, std::int64_t lo, std::int64_t hi) {
  // The minus is stripped before the length test, so "-2147483648" passes with its ten digits; an
  // int64 holds any ten digits without overflow before the range check.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    // Runs of spaces collapse, and leading or trailing spaces yield no empty word; only the space
    // character splits, so a tab stays inside a word.
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

// "2026-12-14T03:34:54Z": digits where the digits stand.
bool IsUtcTime(std::string_view t) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string FormatBackupIdentity(const BackupIdentity& b) {
  return std::string(kKeyword) + " product " + std::to_string(b.ProductID) + " serial " +
         std::to_string(b.SerialNumber) + " code " + Code(b) + " saved " + b.SavedAt;
}

std::optional<BackupIdentity> ParseBackupIdentity(std::string_view line) {
  const std::vector<std::string_view> w = Words(line);
  if (w.size() != 9 || w[0] != kKeyword || w[1] != "product" || w[3] != "serial" || w[5] != "code" ||
      w[7] != "saved" || !IsUtcTime(w[8])) {
    return std::nullopt;
  }
  BackupIdentity b;
  // A garbled datamap field reads -1: an instrument may state one.
  const auto product = Number(w[2], -1, INT32_MAX);
  const auto serial = Number(w[4], -1, INT32_MAX);
  if (!product || !serial) return std::nullopt;
  b.ProductID = *product;
  b.SerialNumber = *serial;
  std::string_view code = w[6];
  std::optional<std::int32_t> parts[3];
  for (auto& part : parts) {
    const std::size_t dot = code.find('.');
    // Each part runs up to the next dot, and the last takes the rest; "1.2" fails here because its
    // third part is empty.
    part = Number(code.substr(0, dot), -32768, 65535);
    code.remove_prefix(dot == std::string_view::npos ? code.size() : dot + 1);
    if (!part) return std::nullopt;
  }
  if (!code.empty() || w[6].back() == '.') return std::nullopt;
  b.CodeMajor = *parts[0];
  b.CodeMinor = *parts[1];
  b.CodeBuild = *parts[2];
  b.SavedAt = std::string(w[8]);
  return b;
}

std::string DescribeBackupIdentity(const BackupIdentity& b) {
  return "product " + std::to_string(b.ProductID) + ", serial number " + std::to_string(b.SerialNumber) + ", code " +
         Code(b) + ", saved " + b.SavedAt;
}

}  // namespace lagunor::package
