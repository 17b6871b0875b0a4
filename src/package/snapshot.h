#pragma once
// A package read whole into memory, with a digest of its bytes: the update
// command checks a snapshot and records its digest, and the engine applies
// the package only if its own snapshot has the same digest, so what is
// written is exactly what was checked.
#include <cstdint>
#include <string>
#include <string_view>

namespace lagunor::package {

// Reads the whole file; false with a reason (one of FileSource's) when it
// cannot be read.
bool ReadSnapshot(const std::string& path, std::string& text, std::string& reason);

// A 64-bit digest of the bytes (not cryptographic: it tells a changed file
// from the one that was checked).
std::uint64_t Digest(std::string_view bytes);

}  // namespace lagunor::package
