#pragma once
// A package read whole into memory, with a digest of its bytes: the update
// command checks a snapshot and records its digest, and the engine applies
// the package only if its own snapshot has the same digest, so what is
// written is exactly what was checked.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/done.h"

namespace lagunor::package {

// A package's bytes as read whole, or why they could not be (one of
// FileSource's reasons; then no bytes).
struct Snapshot {
  Done Result;
  std::string Text;
};
Snapshot ReadSnapshot(const std::string& path);

// The SHA-256 of a package's bytes: a package signed and checked cannot be
// swapped for another with the same digest.
struct DigestValue {
  std::array<std::uint8_t, 32> Bytes{};
  bool operator==(const DigestValue&) const = default;
};
DigestValue Digest(std::string_view bytes);

}  // namespace lagunor::package
