#pragma once
// The manifest of a release: a JSON document ("schema":
// "lagunor-pack/manifest/1", docs/package-format.md) that names the
// package's header, the instrument's chips as far as the builder must know
// them, and each section with its data's image file. Reading it checks its
// form only: every field is known, of its type and of its kind of record;
// whether the package could be installed is the builder's check.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pack/images.h"
#include "package/done.h"
#include "package/package.h"

namespace lagunor::pack {

inline constexpr const char* kManifestSchema = "lagunor-pack/manifest/1";

// A chip as far as the builder checks sections against it.
struct ChipSpec {
  std::int64_t Chip = 0;  // from 1, as the package counts chips
  std::int64_t Blocks = 0;
  std::int64_t DatamapStart = 0;
  std::int64_t DatamapBlocks = 0;
};

struct ImageSpec {
  std::string Named;  // as the manifest names it
  std::string Path;   // taken from the manifest's folder
  ImageFormat Format = ImageFormat::kBinary;
  std::optional<std::uint64_t> Address;  // the file address of the section's first byte
};

struct SectionSpec {
  int Number = 0;  // its place in the manifest, from 1
  char Kind = 'W';
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t Chip = 0;
  bool Overwrite = true;        // "W" and "N"
  bool OverwriteGiven = false;  // the manifest states it
  std::int64_t Version = 0;     // "W" and "M"
  std::int64_t Start = 0;       // "W" and "M"
  std::optional<std::int64_t> Blocks;  // "M"; "W" when stated
  bool NoTruncate = false;      // "M"
  std::optional<ImageSpec> Image;      // "W"
  std::optional<std::uint8_t> Fill;    // "W": instead of the manifest's
  std::array<std::int64_t, 4> Values{};  // "N"
};

struct Manifest {
  std::int64_t FormatVersion = 10;
  std::optional<std::int64_t> ProductId;
  package::PackageType Type = package::PackageType::kUpgrade;
  std::uint8_t Fill = 0xFF;
  std::string Output;          // taken from the manifest's folder; empty when not named
  std::string TrustedComment;  // empty when not named
  std::vector<ChipSpec> Chips;
  std::vector<SectionSpec> Sections;
};

struct ManifestRead {
  Done Result;  // not done: what is wrong and where ("section 3: ...")
  Manifest Value;
};

// Reads a manifest's text; relative paths in it are taken from `folder`
// (empty: the current folder).
ManifestRead ParseManifest(std::string_view text, const std::string& folder);

// A section as messages name it: section 3 ("PSoC 1 Code", ID 1).
std::string SectionLabel(const SectionSpec& s);

}  // namespace lagunor::pack
