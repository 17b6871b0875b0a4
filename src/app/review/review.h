#pragma once
// A package reviewed as its maker's release engineer reads it: the versions
// it brings, each section's data CRC as the instrument's datamap will state
// it, and what changed since an earlier release. lagunor-update-cli --check
// and lagunor-pack print the same review of a package the validator passed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/package.h"
#include "package/validator.h"

namespace lagunor::review {

// A loader section of the package (a "W" or "M" record of a loader ID).
struct LoaderBrought {
  std::int64_t Id = 0;
  std::string Name;  // as the package writes it
  std::int64_t Chip = 0;  // from 1
  std::int64_t Version = 0;  // as written
  // What the datamap will state: a first-version loader whose CRC marks the
  // second version is stated as version 2.
  std::int64_t DatamapVersion = 0;
  // A first-version loader whose CRC is not a known-good one: the update
  // stops before it writes anything.
  bool UnknownCrc = false;
};

// The versions a package brings.
struct Brings {
  // "1.03.00": from the "N" record of the code version (section 12) and of
  // the Vexa version (section 34); nothing when the package has none.
  std::optional<std::string> CodeVersion;
  std::optional<std::string> VexaVersion;
  // The record's OverwriteExisting is FALSE: the value is set only on an
  // instrument that has none.
  bool CodeOnlyWhereMissing = false;
  bool VexaOnlyWhereMissing = false;
  std::vector<LoaderBrought> Loaders;
};

// One section as the datamap will state it.
struct SectionFacts {
  // "W": the CRC of its data; "N": its fourth value (the row's CRC); "M":
  // none, its data is the instrument's.
  std::optional<std::uint16_t> Crc;
  // Where the datamap will state something else than the package's record
  // shows, and why.
  std::vector<std::string> Notes;
};

struct Review {
  Brings Versions;
  std::vector<SectionFacts> Sections;  // one per section, in the order of the file
};

Review ReviewPackage(const package::Package& package);

// The summary of a package that passed the format check, as --check prints
// it: the verdict line, the counts, the digest, the product, the signature,
// where trusted keys were looked for (when given), the versions brought,
// then one row per record with its data CRC and the notes.
struct SummaryInput {
  // "Package OK"; "Package format OK" when the package is refused for
  // where it comes from (the refusal follows the summary).
  bool FormatOnly = false;
  const package::PackageSummary* Summary = nullptr;
  const package::ValidationDetail* Detail = nullptr;
  const Review* Facts = nullptr;
  std::string Sha256;
  std::string Product;     // after "Product ID: "
  std::string Signature;   // after "Signature: "
  std::string TrustedKeys; // after "Trusted keys: "; no line when empty
};
std::string SummaryText(const SummaryInput& in);

// "Code version: ...", "Vexa version: ...", "Loaders: ..." lines.
std::string VersionLines(const Brings& brings);

// The record table with the CRC column, and the notes after it.
std::string RowsText(const package::ValidationDetail& detail, const Review& facts);

// For the --check document: "brings", and each row of "sections" gets its
// "crc" (null: none) and "notes".
nlohmann::json BringsJson(const Brings& brings);
void AddFactsToRows(nlohmann::json& sections, const Review& facts);

// What changed from an earlier release to this one. Sections are matched by
// section ID (the n-th record of an ID in one package with the n-th in the
// other), whatever their kind, chip or place.
struct HeaderChange {
  std::string Field;  // "format_version", "product_id", "type"
  std::string Old;
  std::string New;
};

struct SectionChange {
  enum class Kind { kAdded, kRemoved, kChanged } What = Kind::kChanged;
  std::int64_t Id = 0;
  std::string Name;  // the new record's, or the old one's when removed
  // The records compared: index into each package's sections, -1 for none.
  int OldIndex = -1;
  int NewIndex = -1;
  // kChanged: which of kind, name, version, values, place, overwrite,
  // no_truncate and data differ.
  std::vector<std::string> Fields;
  // Blocks whose bytes differ, counting the blocks only one of them has
  // ("W" records, compared block by block from the section's start).
  std::int64_t BlocksDiffer = 0;
};

struct ReleaseChanges {
  std::vector<HeaderChange> Header;
  Brings Old;
  Brings New;
  std::vector<SectionChange> Sections;  // in the new package's order, removed ones last
  std::int64_t Unchanged = 0;
  bool Identical() const;
};

ReleaseChanges Compare(const package::Package& old_package, const package::Package& new_package);

// "Against OLD (SHA-256 ...):" and what changed, in words.
std::string ChangesText(const ReleaseChanges& changes, const package::Package& old_package,
                        const package::Package& new_package, const std::string& old_path,
                        const std::string& old_sha256);
nlohmann::json ChangesJson(const ReleaseChanges& changes, const package::Package& old_package,
                           const package::Package& new_package, const std::string& old_path,
                           const std::string& old_sha256);

}  // namespace lagunor::review
