#include "package/package.h"

#include <cstring>

namespace lagunor::package {

std::string_view PackageTypeName(PackageType type) {
  switch (type) {
    case PackageType::kUpgrade: return "upgrade";
    case PackageType::kOverwriteAll: return "overwrite-all";
    case PackageType::kSettingsBackup: return "settings backup";
  }
  return "?";
}

std::string_view DataLines::Next() {
  // The package's line rules: a line ends at a line feed, a carriage return
  // before it belongs to the line end, spaces around it are not part of it,
  // and blank lines do not count.
  while (!rest_.empty()) {
    const void* lf = std::memchr(rest_.data(), '\n', rest_.size());
    const std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest_.data())
                                        : rest_.size();
    std::string_view line = rest_.substr(0, n);
    rest_.remove_prefix(lf != nullptr ? n + 1 : n);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!line.empty()) return line;
  }
  return {};
}

const DigestValue& Package::Digest() const {
  std::call_once(digest_once_, [this] { digest_ = package::Digest(bytes_); });
  return digest_;
}

}  // namespace lagunor::package
