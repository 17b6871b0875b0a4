#pragma once
// An update package the validator passed, held in memory: the bytes that
// were checked, read once, and what the check read from them. Every text in
// it (section names, data lines) is a view into those bytes, so the package
// is never copied or read again; what is applied is what was checked.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/snapshot.h"

namespace lagunor::package {

// What the type line makes of the package.
enum class PackageType { kUpgrade, kOverwriteAll, kSettingsBackup };

std::string_view PackageTypeName(PackageType type);

// One section as the package writes it. Numbers are the values written,
// rounded half to even (one beyond +-9.2e18 is held at that bound); fields
// the kind does not have stay at their defaults.
struct Section {
  char Kind = 'W';          // 'W', 'M' or 'N'
  std::int64_t Line = 0;    // the kind line's number in the file
  std::int64_t Id = 0;
  std::string_view Name;    // any text
  // "W" and "N" of format 6 and later: the flag reads TRUE (either case).
  bool OverwriteExisting = true;
  std::int64_t Version = 0;  // "W" and "M"
  std::int64_t Chip = 0;     // as written: the first chip is 1
  std::array<std::int64_t, 4> Numbers{};  // "N": its datamap values, 0-65535
  std::int64_t StartBlock = 0;  // "W" and "M"
  std::int64_t Length = 0;      // "W" and "M": blocks
  // "M": anything but a zero on its last line (unreadable text included)
  // forbids shortening the section.
  bool NoTruncate = false;
  // "W": the stretch of the file that holds its Length data lines.
  std::string_view Data;
};

// The data lines of a "W" section, in order: each 128 hexadecimal digits.
class DataLines {
 public:
  explicit DataLines(const Section& section) : rest_(section.Data) {}
  // The next line; empty after the last.
  std::string_view Next();

 private:
  std::string_view rest_;
};

class Package {
 public:
  // Takes over the package's bytes; the validator fills in the rest.
  explicit Package(std::string bytes) : bytes_(std::move(bytes)) {}
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // The bytes that were checked.
  std::string_view Bytes() const { return bytes_; }
  std::uint64_t Size() const { return bytes_.size(); }
  // Their SHA-256, worked out when first asked.
  const DigestValue& Digest() const;

  std::int64_t FormatVersion = 0;
  std::optional<std::int64_t> ProductId;  // format 8 and later
  PackageType Type = PackageType::kUpgrade;
  std::vector<Section> Sections;  // in the order of the file
  // The file's last line when it stands after the last record, where the
  // format lets a lone line stand and ignores it (a settings backup names
  // its instrument there); empty when there is none.
  std::string_view Trailer;

 private:
  const std::string bytes_;
  mutable std::once_flag digest_once_;
  mutable DigestValue digest_;
};

}  // namespace lagunor::package
