// The preparation pass: takes the package as the validator read it, applies
// its type and merges every section into the picture of the instrument.
// Nothing is written here; blocks are only read where old contents are
// carried over.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/section.h"
#include "instrument/datamap_decode.h"
#include "link/hex.h"
#include "package/package.h"
#include "package/validator.h"

namespace lagunor::engine {

Outcome Outcome::ReadFailed() { return {false, msg::kReadError, false, true}; }

int FindEntry(const ChipRecord& chip, std::int32_t id) {
  const int n = std::min<int>(chip.EntryCount, static_cast<int>(chip.Entries.size()));
  for (int j = 0; j < n; ++j)
    if (chip.Entries[static_cast<std::size_t>(j)].SectionID == id) return j;
  return -1;
}

void RemoveEntry(ChipRecord& chip, std::int32_t id) {
  const int j = FindEntry(chip, id);
  if (j < 0) return;
  chip.Entries.erase(chip.Entries.begin() + j);
  --chip.EntryCount;
}

int AppendEntry(ChipRecord& chip, const DatamapEntry& entry) {
  // The table keeps one spare row after the last.
  chip.Entries.resize(static_cast<std::size_t>(chip.EntryCount) + 1);
  chip.Entries[static_cast<std::size_t>(chip.EntryCount)] = entry;
  ++chip.EntryCount;
  chip.Entries.emplace_back();
  return chip.EntryCount - 1;
}

bool IsBlockHex(std::string_view hex) { return hex.size() == 128 && package::IsHexText(hex); }

bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool StoreBlock(InstrumentPicture& pic, int chip, std::int64_t block, std::string hex, bool pending) {
  if (chip < 0 || static_cast<std::size_t>(chip) >= pic.Chips.size()) return false;
  ChipRecord& rec = pic.Chip(chip);
  if (block < 0 || block >= rec.BlockCount || static_cast<std::uint64_t>(block) >= rec.Blocks.size()) return false;
  BlockSlot& slot = rec.Blocks[static_cast<std::size_t>(block)];
  slot.Hex = std::move(hex);
  if (pending) slot.Pending = true;
  return true;
}

bool ListedBefore(const Pass& pass, int chip, std::int64_t block) {
  return block >= 0 && block <= INT32_MAX && pass.PreviousLog.count({chip, static_cast<std::int32_t>(block)}) != 0;
}

Outcome TakeBlock(Pass& pass, int from_chip, std::int64_t from_block, int to_chip, std::int64_t to_block,
                  bool pending) {
  std::optional<std::string> hex;
  if (ListedBefore(pass, to_chip, to_block)) {
    hex = pass.PreviousLog.at({to_chip, static_cast<std::int32_t>(to_block)});
  } else if (from_block >= 0 && from_block <= INT32_MAX) {
    hex = pass.Io.ReadBlock(from_chip, static_cast<std::int32_t>(from_block));
  }
  if (!hex) return Outcome::ReadFailed();
  if (!StoreBlock(pass.Pic, to_chip, to_block, std::move(*hex), pending)) return Outcome::ReadFailed();
  return Outcome::Ok();
}

std::string VersionText(const VersionTriple& v) {
  auto two = [](std::int32_t n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
  };
  return std::to_string(v.Major) + "." + two(v.Minor) + "." + two(v.Build);
}

int CompareVersions(const VersionTriple& a, const VersionTriple& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Build != b.Build) return a.Build < b.Build ? -1 : 1;
  return 0;
}

namespace {

constexpr std::int64_t kMaxField = 65535;
// Wide enough for every number the validator lets through, exact in a double.
constexpr std::int64_t kWide = std::int64_t{1} << 53;

// A value the validator passed that the pass cannot take.
const char* const kPackageUnreadable =
    "The update package no longer reads as it did when it was checked. Nothing was written to the "
    "instrument; check the package and start the update again.";

// Whether a number of the package is one the pass works with.
bool Wide(std::int64_t v) { return v >= -kWide && v <= kWide; }

std::string Quoted(const SectionRecord& s) { return "\"" + s.Name + "\" (section ID " + std::to_string(s.ID) + ")"; }

// Takes a section's header from the package. A refusal names the field.
Outcome ReadHeader(Pass& pass, const package::Section& in, SectionRecord& s) {
  s.Kind = in.Kind;
  if (!Wide(in.Id)) return Outcome::Cancel(kPackageUnreadable);
  s.ID = in.Id;
  s.Name.assign(in.Name);
  if (s.ID < 0 || s.ID > kMaxSectionID) {
    return Outcome::Cancel("Section " + Quoted(s) + " of the update package has an ID that a datamap cannot hold (0-" +
                           std::to_string(kMaxSectionID) + "). Nothing was written to the instrument.");
  }
  s.OverwriteExisting = s.Kind == 'M' || in.OverwriteExisting;
  s.Version = 0;
  if (s.Kind != 'N') {
    if (!Wide(in.Version)) return Outcome::Cancel(kPackageUnreadable);
    s.Version = in.Version;
    if (s.Version < -kMaxField || s.Version > kMaxField) {
      return Outcome::Cancel("Section " + Quoted(s) + " of the update package has the version " +
                             std::to_string(s.Version) +
                             ", which a datamap cannot hold. Nothing was written to the instrument.");
    }
  }
  const std::int64_t chip = in.Chip;
  if (!Wide(chip)) return Outcome::Cancel(kPackageUnreadable);
  s.Chip = chip - 1;
  if (s.Chip < 0 || s.Chip >= pass.Pic.PresentChips()) {
    return Outcome::Cancel("Section " + Quoted(s) + " of the update package is meant for chip " +
                           std::to_string(chip) + ", but the instrument has " + std::to_string(pass.Pic.ChipCount) +
                           (pass.Pic.ChipCount == 1 ? " chip" : " chips") +
                           ". Nothing was written to the instrument.");
  }
  s.Numbers = {};
  s.StartBlock = 0;
  s.Length = 0;
  s.NoTruncate = 0;
  if (s.Kind == 'N') {
    s.Numbers = in.Numbers;
    for (const auto n : s.Numbers)
      if (n < 0 || n > kMaxField) return Outcome::Cancel(kPackageUnreadable);
    return Outcome::Ok();
  }
  s.StartBlock = in.StartBlock;
  s.Length = in.Length;
  if (s.StartBlock < 0 || s.StartBlock > kMaxField || s.Length < 0 || s.Length > kMaxField)
    return Outcome::Cancel(kPackageUnreadable);
  if (s.Kind == 'M') s.NoTruncate = in.NoTruncate ? 1 : 0;
  return Outcome::Ok();
}

Outcome OutsideChip(const SectionRecord& s, const InstrumentPicture& pic, std::int64_t block) {
  const auto& chip = pic.Chip(s.Chip);
  return Outcome::Cancel("Section " + Quoted(s) + " of the update package does not fit chip " +
                         std::to_string(s.Chip + 1) + ": it needs block " + std::to_string(block) +
                         ", and the chip has " + std::to_string(chip.BlockCount) +
                         " blocks. Nothing was written to the instrument.");
}

// The data lines of the section being taken, as the package holds them.
using SectionLines = package::DataLines;

// The data lines of a "W" section that is neither kept nor deleted.
Outcome DataLines(Pass& pass, SectionLines& in, SectionRecord& s, const Placement& p) {
  ChipRecord& target = pass.Pic.Chip(s.Chip);
  const bool use = p.Write && target.Present;
  const bool eeprom = IsEeprom(static_cast<std::int32_t>(s.ID));
  if (use && eeprom) {
    if (Outcome o = CheckRestoreTarget(pass, s, p); !o.Succeeded) return o;
  }
  EepromMerge merge(pass, s, p);
  for (std::int64_t b = 0; b < s.Length; ++b) {
    const std::string_view line = in.Next();
    if (!use) continue;
    const std::int64_t block = s.StartBlock + b;
    if (block >= target.BlockCount) return OutsideChip(s, pass.Pic, block);
    if (eeprom) {
      if (Outcome o = merge.Block(b, line); !o.Succeeded) return o;
      continue;
    }
    BlockSlot& slot = target.Blocks[static_cast<std::size_t>(block)];
    if (p.RewriteLoader) {
      // The rewriter goes first, on its own; its slot is written again
      // afterwards with what the place holds now.
      pass.Deferred.push_back({static_cast<int>(s.Chip), false, static_cast<std::int32_t>(block), std::string(line), 0});
      ++pass.DeferredBlocks;
    } else {
      slot.Hex.assign(line);
    }
    slot.Pending = true;
  }
  if (use && eeprom) return merge.Finish();
  return Outcome::Ok();
}

// Identity values (the versions, the serial number and product, the
// configuration values) are numbers in their datamap rows, not blocks: only a
// bare entry sets them, through the downgrade and serial-number checks.
Outcome CheckIdentityKind(const SectionRecord& s) {
  if (s.Kind == 'N' || !IsIdentitySection(static_cast<std::int32_t>(s.ID))) return Outcome::Ok();
  return Outcome::Cancel("Section " + Quoted(s) + " of the update package is " + (s.Kind == 'M' ? "an" : "a") +
                         " \"" + std::string(1, s.Kind) +
                         "\" section, but identity values (versions, serial number, configuration) change only "
                         "through an \"N\" section. Nothing was written to the instrument.");
}

// Merges one section, whose header is read, into the picture.
Outcome TakeSection(Pass& pass, SectionRecord& s, SectionLines& in) {
  InstrumentPicture& pic = pass.Pic;
  pass.Io.SectionBegins(SectionSeen{s.Kind, s.ID, static_cast<int>(s.Chip), s.Version, s.OverwriteExisting});
  const ChipRecord& target = pic.Chip(s.Chip);

  if (s.Kind == 'N' && (FindEntry(target, static_cast<std::int32_t>(s.ID)) < 0 || s.OverwriteExisting)) {
    if (Outcome o = ApplyIdentity(pass, s); !o.Succeeded) return o;
    if (s.ID == kSerialNumberSection) {
      if (Outcome o = CheckSerialNumber(pass, s); !o.Succeeded) return o;
    }
  }

  Placement p;
  const Placed placed = Place(pass, s, p);
  pass.Io.SectionPlaced(placed == Placed::Keep     ? SectionFate::Keep
                        : placed == Placed::Delete ? SectionFate::Delete
                                                   : SectionFate::Go);
  switch (placed) {
    case Placed::Keep:
      return Outcome::Ok();
    case Placed::Delete:
      return Outcome::Ok();
    case Placed::Go:
      break;
  }

  if (p.RewriteLoader) {
    // One rewrite of a loader per update: each costs a restart of the chip.
    const auto loader = std::make_pair(static_cast<int>(s.Chip), LoaderServedBy(static_cast<std::int32_t>(s.ID)));
    if (!pass.RewrittenLoaders.insert(loader).second) {
      return Outcome::Cancel("Section " + Quoted(s) + " of the update package would rewrite the \"" +
                             SectionName(loader.second) + "\" (section ID " + std::to_string(loader.second) +
                             ") of chip " + std::to_string(s.Chip + 1) +
                             " a second time; an update rewrites a loader once at most. Nothing was written to the "
                             "instrument.");
    }
  }
  if (Outcome o = CheckEepromRecords(pass, s, p); !o.Succeeded) return o;
  if (p.Write) {
    if (Outcome o = CarryOver(pass, s, p); !o.Succeeded) return o;
  }
  if (s.Kind == 'W') {
    if (s.ID == 9 && p.Prior.Found()) AdjustOldEepromSize(pass, p);
    if (Outcome o = DataLines(pass, in, s, p); !o.Succeeded) return o;
  }
  UpdateEntry(pass, s, p);
  return Outcome::Ok();
}

// A loader rewriter's section, held until every other section is merged.
struct HeldSection {
  SectionRecord S;
  const package::Section* In;
};

bool SameRow(const DatamapEntry& a, const DatamapEntry& b) {
  return a.SectionID == b.SectionID && a.Version == b.Version && a.StartBlock == b.StartBlock &&
         a.Length == b.Length && a.CRC == b.CRC;
}

// A chip's datamap is written after every other block of the update, first
// block first. A run cut short between its blocks leaves the first as the
// run listed it and a later one as it was, and the rows that cross into the
// later blocks read half new, half old. Such a chip holds the earlier run's
// sections already: its datamap is taken as that run listed it, once the
// sections whose rows differ are found holding what that run listed for
// them (a datamap whose first block happens to be the same before and after
// the update, not written at all, stays as the instrument reads it). A row
// that reaches past the first block and carries a value rather than blocks
// (a version, a serial number) cannot be checked so: such a datamap stays as
// the instrument reads it.
Outcome MendHalfWrittenDatamaps(Pass& pass) {
  InstrumentPicture& pic = pass.Pic;
  if (pass.PreviousLog.empty()) return Outcome::Ok();
  // Whether the instrument holds block `b` as the log lists it; nothing when
  // the read fails.
  const auto matches = [&pass](int c, std::int64_t b) -> std::optional<bool> {
    const std::optional<std::string> hex = pass.Io.ReadBlock(c, static_cast<std::int32_t>(b));
    if (!hex) return std::nullopt;
    return SameHex(*hex, pass.PreviousLog.at({c, static_cast<std::int32_t>(b)}));
  };
  for (int c = 0; c < pic.PresentChips(); ++c) {
    ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    // The blocks the listed datamap takes (a datamap writes no more blocks
    // than its rows need).
    std::int64_t listed = 0;
    while (listed < chip.DatamapBlocks &&
           ListedBefore(pass, c, static_cast<std::int64_t>(chip.DatamapStart) + listed))
      ++listed;
    if (listed < 2) continue;
    std::string image;
    bool first_same = false;
    bool all_same = true;
    for (std::int64_t i = 0; i < listed; ++i) {
      const std::int64_t b = static_cast<std::int64_t>(chip.DatamapStart) + i;
      const std::optional<bool> matched = matches(c, b);
      if (!matched) return Outcome::ReadFailed();
      const bool same = *matched;
      if (i == 0) first_same = same;
      all_same = all_same && same;
      image += pass.PreviousLog.at({c, static_cast<std::int32_t>(b)});
    }
    if (!first_same || all_same) continue;
    DecodedDatamap listed_map = DecodeDatamap(image);
    if (listed_map.Invalid) continue;
    // The rows within the first block are what the instrument holds; those
    // that reach further are checked against their sections.
    constexpr std::size_t kCountBytes = 2;
    constexpr std::size_t kRowBytes = 10;
    constexpr std::size_t kBlockBytes = 64;
    bool verified = true;
    for (std::size_t k = 0; k < listed_map.Entries.size() && verified; ++k) {
      const DatamapEntry& e = listed_map.Entries[k];
      if (kCountBytes + kRowBytes * (k + 1) <= kBlockBytes) continue;
      if (static_cast<int>(k) < chip.EntryCount && k < chip.Entries.size() && SameRow(chip.Entries[k], e)) continue;
      verified = !IsIdentitySection(e.SectionID) && e.Length > 0 && ListedBefore(pass, c, e.StartBlock);
      if (verified) {
        const std::optional<bool> matched = matches(c, e.StartBlock);
        if (!matched) return Outcome::ReadFailed();
        verified = *matched;
      }
    }
    if (!verified) continue;
    chip.EntryCount = static_cast<std::int32_t>(listed_map.Entries.size());
    chip.Entries = std::move(listed_map.Entries);
    chip.Entries.emplace_back();  // the spare row after the last
    for (int k = 0; k < chip.EntryCount; ++k) TakeIdentity(pic, chip.Entries[static_cast<std::size_t>(k)]);
  }
  return Outcome::Ok();
}

}  // namespace

Outcome Prepare(Pass& pass, const package::Package& package) {
  InstrumentPicture& pic = pass.Pic;
  const std::int64_t format = package.FormatVersion;
  if (format < -32768 || format > 32767) return Outcome::Cancel(kPackageUnreadable);
  pass.FormatVersion = format;
  pass.OverwriteAll = false;
  pass.SettingsBackup = false;
  if (format >= 4) {
    pass.OverwriteAll = package.Type == package::PackageType::kOverwriteAll;
    pass.SettingsBackup = format >= 10 && package.Type == package::PackageType::kSettingsBackup;
  }

  if (pass.SettingsBackup) {
    if (Outcome o = CheckBackupInstrument(pass, package); !o.Succeeded) return o;
  }
  if (Outcome o = MendHalfWrittenDatamaps(pass); !o.Succeeded) return o;
  if (pass.OverwriteAll) {
    // Only the loaders and the instrument's identity (its serial-number row)
    // stay; everything else comes from the package.
    const auto chips = static_cast<std::size_t>(pic.PresentChips());
    for (std::size_t c = 0; c < chips; ++c) {
      ChipRecord& chip = pic.Chips[c];
      for (int j = chip.EntryCount - 1; j >= 0; --j) {
        if (static_cast<std::size_t>(j) >= chip.Entries.size()) continue;
        const std::int32_t id = chip.Entries[static_cast<std::size_t>(j)].SectionID;
        if (!IsLoader(id) && id != kSerialNumberSection) RemoveEntry(chip, id);
      }
    }
  }
  pass.SavedCodeVersion = pic.CodeVersion;
  pass.SavedVexaVersion = pic.VexaVersion;
  // Where the instrument keeps its PSoC 2 calibration table, before any
  // section moves it.
  if (pic.PresentChips() > kPsoc2CalChip) {
    const ChipRecord& chip = pic.Chip(kPsoc2CalChip);
    const int j = FindEntry(chip, kPsoc2CalTable);
    if (j >= 0 && chip.Entries[static_cast<std::size_t>(j)].Length > 0) {
      pass.CalTableFound = true;
      pass.CalTableStart = chip.Entries[static_cast<std::size_t>(j)].StartBlock;
      pass.CalTableLength = chip.Entries[static_cast<std::size_t>(j)].Length;
    }
  }

  // Whether a loader gets its rewriter depends on whether this update
  // writes the loader, wherever the package places the loader's section:
  // rewriters are taken once every other section is merged.
  std::vector<HeldSection> rewriters;
  SectionRecord s;
  for (const package::Section& in : package.Sections) {
    if (Outcome o = ReadHeader(pass, in, s); !o.Succeeded) return o;
    if (Outcome o = CheckIdentityKind(s); !o.Succeeded) return o;
    if (IsLoaderRewriter(static_cast<std::int32_t>(s.ID))) {
      rewriters.push_back(HeldSection{s, &in});
      continue;
    }
    SectionLines lines(in);
    if (Outcome o = TakeSection(pass, s, lines); !o.Succeeded) return o;
  }
  for (HeldSection& held : rewriters) {
    SectionLines lines(*held.In);
    if (Outcome o = TakeSection(pass, held.S, lines); !o.Succeeded) return o;
  }
  if (Outcome o = CheckLayout(pass); !o.Succeeded) return o;
  if (Outcome o = ConvertCalibration(pass); !o.Succeeded) return o;
  // What an earlier run of this update listed is what its blocks are to
  // hold: data merged from what the instrument held then stays as it was
  // merged.
  for (const auto& [key, hex] : pass.PreviousLog) {
    const auto [c, b] = key;
    if (c < 0 || c >= pic.PresentChips() || !pic.Chip(c).Present) continue;
    ChipRecord& chip = pic.Chip(c);
    if (b < 0 || b >= chip.BlockCount || static_cast<std::size_t>(b) >= chip.Blocks.size()) continue;
    BlockSlot& slot = chip.Blocks[static_cast<std::size_t>(b)];
    if (slot.Pending) slot.Hex = hex;
  }
  return Outcome::Ok();
}

}  // namespace lagunor::engine
