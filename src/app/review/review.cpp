/*
 * Builds the release engineer's view of a package and of the change between two packages.
 * ReviewPackage walks the sections once, in file order. From each it takes a data CRC and notes,
 * and it gathers the code version, the Vexa version and the loaders. SummaryText, VersionLines and
 * RowsText render that review as text, and BringsJson and AddFactsToRows add it to the JSON
 * document. Compare pairs the records of two packages by ID and occurrence and lets Diff name the
 * fields that differ. ChangesText and ChangesJson render the result. Both index the two packages
 * by OldIndex and NewIndex, so they need the same packages that Compare was given.
 */
#include "app/review/review.h"

#include <cstdio>
#include <map>
#include <utility>

#include "engine/known_loaders.h"
#include "instrument/chip_table.h"
#include "link/hex.h"

namespace lagunor::review {

namespace {

using nlohmann::json;
using package::Section;

// Output longer than 511 characters is cut at the buffer's end, since snprintf writes at most
// sizeof buf bytes including the terminator.
template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Pads to at least two characters: 3 gives "03", 12 stays "12", 123 stays "123".
std::string TwoDigits(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// A version triple as the instrument shows it: "1.03.00".
std::string VersionText(std::int64_t major, std::int64_t minor, std::int64_t build) {
  // For example, (1, 3, 0) gives "1" + ".03" + ".00" = "1.03.00".
  return std::to_string(major) + "." + TwoDigits(minor) + "." + TwoDigits(build);
}

// Always at least four uppercase hex digits: 0x1A gives "001A".
std::string Hex4(std::uint16_t v) { return Format("%04X", static_cast<unsigned>(v)); }

// The bytes of a "W" section's data lines, block after block.
std::vector<std::uint8_t> DataBytes(const Section& s) {
  // Records of any kind other than "W" give no bytes, so their CRC is taken over empty data and
  // Diff counts them as having no blocks.
  std::vector<std::uint8_t> out;
  if (s.Kind != 'W') return out;
  // Room for 64 bytes per block of Length; Diff splits the result into blocks of the same size.
  out.reserve(static_cast<std::size_t>(s.Length) * 64);
  package::DataLines lines(s);
  // Reading stops at the first empty line that Next returns.
  for (std::string_view line = lines.Next(); !line.empty(); line = lines.Next()) {
    // Each pair of hex digits makes one byte: "A0" gives 10*16 + 0 = 160. A trailing odd digit is
    // dropped because the loop needs i + 1 < size.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(HexDigitValue(line[i]) * 16 + HexDigitValue(line[i + 1])));
  }
  return out;
}

std::uint16_t CrcOf(const std::vector<std::uint8_t>& bytes) { return ShiftInCrc(std::span<const std::uint8_t>(bytes)); }

// Clamps to the int32 range rather than wrapping: 5000000000 becomes INT32_MAX, so an out-of-range
// ID or chip reaches the int32 lookups as an extreme value.
std::int32_t Narrow(std::int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(v);
}

// The chip an index names in messages.
std::string ChipText(std::int64_t chip) { return "chip " + std::to_string(chip); }

// For example, a loader written as version 1 whose CRC marks the second version reads "NAME
// version 1 (stated as version 2) on chip 1".
std::string LoaderText(const LoaderBrought& l) {
  std::string out = l.Name + " version " + std::to_string(l.Version);
  if (l.DatamapVersion != l.Version) out += " (stated as version " + std::to_string(l.DatamapVersion) + ")";
  out += " on " + ChipText(l.Chip);
  if (l.UnknownCrc) out += " (CRC not known-good: the update refuses it)";
  return out;
}

}  // namespace

// Gives one SectionFacts per section in file order, so index i lines up with row i of the
// validator's detail (RowsText) and of the JSON "sections" array (AddFactsToRows).
Review ReviewPackage(const package::Package& package) {
  Review out;
  out.Sections.reserve(package.Sections.size());
  for (const Section& s : package.Sections) {
    SectionFacts f;
    const std::int32_t id = Narrow(s.Id);
    // The engine's chip index counts from 0: chip 1 gives 0.
    const int chip_index = static_cast<int>(Narrow(s.Chip - 1));
    // This test comes first, so an empty "W" or "M" record gets the removal note and no CRC. "N"
    // records never take this branch.
    if (s.Kind != 'N' && s.Length == 0) {
      f.Notes.push_back("no blocks: the section is removed from the instrument's datamap");
    } else if (s.Kind == 'W') {
      f.Crc = CrcOf(DataBytes(s));
      if (IsEeprom(id)) {
        f.Notes.push_back("the instrument's settings are merged into its records first: the datamap states the "
                          "CRC of the merged data");
      }
      if (IsLoaderRewriter(id)) f.Notes.push_back("a loader rewriter: its row leaves the datamap once it has run");
    } else if (s.Kind == 'N') {
      // The low 16 bits of the fourth value: 0x12345 gives 0x2345.
      f.Crc = static_cast<std::uint16_t>(s.Numbers[3] & 0xFFFF);
    } else {
      // "M" records, and any other kind that is not "N", get no CRC.
      f.Notes.push_back("its data is the instrument's, moved or kept: the datamap states the CRC of that data");
    }
    // Loaders are listed for "W" and "M" records. Only a "W" record that has a CRC is checked
    // against the engine's table; an empty "W" loader was given no CRC above.
    if ((s.Kind == 'W' || s.Kind == 'M') && IsLoader(id)) {
      LoaderBrought l;
      l.Id = s.Id;
      l.Name.assign(s.Name);
      l.Chip = s.Chip;
      l.Version = s.Version;
      l.DatamapVersion = s.Version;
      if (s.Kind == 'W' && f.Crc) {
        // kNotChecked and kVersion1 leave DatamapVersion equal to the written version.
        switch (engine::CheckLoader(chip_index, id, Narrow(s.Version), *f.Crc)) {
          case engine::LoaderVerdict::kNotChecked:
          case engine::LoaderVerdict::kVersion1:
            break;
          case engine::LoaderVerdict::kVersion2:
            l.DatamapVersion = 2;
            f.Notes.push_back("its CRC " + Hex4(*f.Crc) + " marks the second version: the datamap states version 2");
            break;
          case engine::LoaderVerdict::kBad:
            l.UnknownCrc = true;
            f.Notes.push_back("a first-version loader whose CRC " + Hex4(*f.Crc) +
                              " is not known-good on this chip: the update stops before it writes anything");
            break;
        }
      }
      out.Versions.Loaders.push_back(std::move(l));
    }
    // The first three values make the triple. If a package has two records of one of these IDs,
    // the later record's value and flag win.
    if (s.Kind == 'N' && (id == kCodeVersionSection || id == kVexaVersionSection)) {
      const std::string v = VersionText(s.Numbers[0], s.Numbers[1], s.Numbers[2]);
      if (id == kCodeVersionSection) {
        out.Versions.CodeVersion = v;
        out.Versions.CodeOnlyWhereMissing = !s.OverwriteExisting;
      } else {
        out.Versions.VexaVersion = v;
        out.Versions.VexaOnlyWhereMissing = !s.OverwriteExisting;
      }
    }
    out.Sections.push_back(std::move(f));
  }
  return out;
}

// An absent version names the record the package lacks. Loaders are joined with "; ", or shown as
// "none" when there are none.
std::string VersionLines(const Brings& b) {
  const auto value = [](const std::optional<std::string>& v, bool only_where_missing, const char* section) {
    if (!v) return std::string("not in the package (no \"") + section + "\" record)";
    return *v + (only_where_missing ? " (only on an instrument that has none: OverwriteExisting FALSE)" : "");
  };
  std::string out = "Code version: " + value(b.CodeVersion, b.CodeOnlyWhereMissing, "Ex Version Num") + "\n";
  out += "Vexa version: " + value(b.VexaVersion, b.VexaOnlyWhereMissing, "Vexa Version") + "\n";
  out += "Loaders: ";
  if (b.Loaders.empty()) out += "none";
  for (std::size_t i = 0; i < b.Loaders.size(); ++i) out += (i ? "; " : "") + LoaderText(b.Loaders[i]);
  return out + "\n";
}

// Facts are matched to rows by index. A row with no facts entry shows "-" for its CRC and adds no
// notes. The notes are gathered and printed after the table, numbered from 1 like the Record
// column.
std::string RowsText(const package::ValidationDetail& d, const Review& facts) {
  std::string out = Format("%6s %6s  %-4s %5s  %-24s %4s %6s %6s %8s %5s\n", "Record", "Line", "Kind", "ID", "Name",
                           "Chip", "Start", "Length", "Version", "CRC");
  std::string notes;
  for (std::size_t i = 0; i < d.Records.size(); ++i) {
    const package::RecordRow& r = d.Records[i];
    const SectionFacts* f = i < facts.Sections.size() ? &facts.Sections[i] : nullptr;
    const std::string crc = f != nullptr && f->Crc ? Hex4(*f->Crc) : "-";
    // The widths only set minimums, so a name longer than 24 characters pushes the rest of its row
    // to the right.
    out += Format("%6zu %6lld  %-4c %5lld  %-24s %4lld %6lld %6lld %8lld %5s\n", i + 1, static_cast<long long>(r.Line),
                  r.Kind, static_cast<long long>(r.Id), r.Name.c_str(), static_cast<long long>(r.Chip),
                  static_cast<long long>(r.Start), static_cast<long long>(r.Length),
                  static_cast<long long>(r.Version), crc.c_str());
    if (f == nullptr) continue;
    for (const std::string& n : f->Notes) notes += "Record " + std::to_string(i + 1) + " (" + r.Name + "): " + n + "\n";
  }
  return out + notes;
}

std::string SummaryText(const SummaryInput& in) {
  // Summary is dereferenced without a check, so callers must set it; Detail and Facts may be null.
  const package::PackageSummary& s = *in.Summary;
  // The total counts every kind, and the singular "record" is used only for exactly one.
  const auto records = s.WRecords + s.MRecords + s.NRecords;
  std::string out = in.FormatOnly ? "Package format OK\n" : "Package OK\n";
  out += "Format version " + std::to_string(s.FormatVersion) + ", type " +
         std::string(package::PackageTypeName(s.Type)) + ", " + std::to_string(records) +
         (records == 1 ? " record" : " records") + " (W " + std::to_string(s.WRecords) + ", M " +
         std::to_string(s.MRecords) + ", N " + std::to_string(s.NRecords) + "), " + std::to_string(s.DataBlocks) +
         (s.DataBlocks == 1 ? " data block" : " data blocks") + "\n";
  out += "SHA-256: " + in.Sha256 + "\n";
  out += "Product ID: " + in.Product + "\n";
  out += "Signature: " + in.Signature + "\n";
  if (!in.TrustedKeys.empty()) out += "Trusted keys: " + in.TrustedKeys + "\n";
  if (in.Facts != nullptr) out += VersionLines(in.Facts->Versions);
  // The record table needs both Detail and Facts, since RowsText reads the CRC column from Facts.
  if (in.Detail != nullptr && !in.Detail->Records.empty() && in.Facts != nullptr) out += RowsText(*in.Detail, *in.Facts);
  return out;
}

// "crc_known_good" is the negation of UnknownCrc, and an absent version becomes JSON null.
json BringsJson(const Brings& b) {
  json loaders = json::array();
  for (const LoaderBrought& l : b.Loaders) {
    loaders.push_back(json{{"id", l.Id},
                           {"name", l.Name},
                           {"chip", l.Chip},
                           {"version", l.Version},
                           {"datamap_version", l.DatamapVersion},
                           {"crc_known_good", !l.UnknownCrc}});
  }
  const auto version = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"code_version", version(b.CodeVersion)},
              {"code_version_only_where_missing", b.CodeOnlyWhereMissing},
              {"vexa_version", version(b.VexaVersion)},
              {"vexa_version_only_where_missing", b.VexaOnlyWhereMissing},
              {"loaders", std::move(loaders)}};
}

// Pairs by index and stops at the shorter of the two lists. Rows beyond the facts, or a value that
// is not an array, are left as they are.
void AddFactsToRows(json& sections, const Review& facts) {
  if (!sections.is_array()) return;
  for (std::size_t i = 0; i < sections.size() && i < facts.Sections.size(); ++i) {
    const SectionFacts& f = facts.Sections[i];
    sections[i]["crc"] = f.Crc ? json(*f.Crc) : json(nullptr);
    sections[i]["notes"] = f.Notes;
  }
}

// --- comparing two releases ---------------------------------------------

bool ReleaseChanges::Identical() const { return Header.empty() && Sections.empty(); }

namespace {

// For example, chip 2 with StartBlock 10 and Length 3 gives "chip 2, blocks 10-12"; Length 0 gives
// "chip 2, no blocks at 10". "N" records show only the chip.
std::string PlaceText(const Section& s) {
  if (s.Kind == 'N') return ChipText(s.Chip);
  if (s.Length <= 0) return ChipText(s.Chip) + ", no blocks at " + std::to_string(s.StartBlock);
  if (s.Length == 1) return ChipText(s.Chip) + ", block " + std::to_string(s.StartBlock);
  return ChipText(s.Chip) + ", blocks " + std::to_string(s.StartBlock) + "-" +
         std::to_string(s.StartBlock + s.Length - 1);
}

std::string ValuesText(const Section& s) {
  return std::to_string(s.Numbers[0]) + " " + std::to_string(s.Numbers[1]) + " " + std::to_string(s.Numbers[2]) +
         " " + std::to_string(s.Numbers[3]);
}

// What a record is, in one line: kind, version or values, place.
std::string RecordText(const Section& s) {
  // For example: "W, chip 1, block 5, version 3", or for "N": "N, chip 1, values 1 3 0 0".
  std::string out = std::string(1, s.Kind) + ", " + PlaceText(s);
  if (s.Kind == 'N') return out + ", values " + ValuesText(s);
  return out + ", version " + std::to_string(s.Version);
}

// A field is compared only where both kinds carry it. Version is compared when neither record is
// "N", values only when both are "N", and start and length only when neither is "N", while chip is
// always compared. The result keeps the default kChanged; Compare decides whether to list it.
SectionChange Diff(const package::Package& a, int ia, const package::Package& b, int ib) {
  const Section& o = a.Sections[static_cast<std::size_t>(ia)];
  const Section& n = b.Sections[static_cast<std::size_t>(ib)];
  SectionChange c;
  c.Id = n.Id;
  c.Name.assign(n.Name);
  c.OldIndex = ia;
  c.NewIndex = ib;
  if (o.Kind != n.Kind) c.Fields.push_back("kind");
  if (o.Name != n.Name) c.Fields.push_back("name");
  if (o.Kind != 'N' && n.Kind != 'N' && o.Version != n.Version) c.Fields.push_back("version");
  if (o.Kind == 'N' && n.Kind == 'N' && o.Numbers != n.Numbers) c.Fields.push_back("values");
  if (o.Chip != n.Chip || (o.Kind != 'N' && n.Kind != 'N' && (o.StartBlock != n.StartBlock || o.Length != n.Length)))
    c.Fields.push_back("place");
  if (o.OverwriteExisting != n.OverwriteExisting) c.Fields.push_back("overwrite");
  if (o.Kind == 'M' && n.Kind == 'M' && o.NoTruncate != n.NoTruncate) c.Fields.push_back("no_truncate");
  if (o.Kind == 'W' || n.Kind == 'W') {
    const std::vector<std::uint8_t> od = DataBytes(o);
    const std::vector<std::uint8_t> nd = DataBytes(n);
    // Whole 64-byte blocks; a shorter tail is left out of the count.
    const std::size_t ob = od.size() / 64;
    const std::size_t nb = nd.size() / 64;
    // Blocks that only one side has all count as differing. For example, old 3 blocks and new 5
    // blocks, with one of the first three differing, gives 2 + 1 = 3. A non-"W" side has 0 blocks,
    // so every block of the other side counts.
    std::int64_t differ = static_cast<std::int64_t>(ob > nb ? ob - nb : nb - ob);
    for (std::size_t k = 0; k < std::min(ob, nb); ++k) {
      if (!std::equal(od.begin() + static_cast<std::ptrdiff_t>(64 * k), od.begin() + static_cast<std::ptrdiff_t>(64 * k + 64),
                      nd.begin() + static_cast<std::ptrdiff_t>(64 * k)))
        ++differ;
    }
    c.BlocksDiffer = differ;
    if (differ > 0) c.Fields.push_back("data");
  }
  return c;
}

std::string TypeText(const package::Package& p) { return std::string(package::PackageTypeName(p.Type)); }

std::string ProductText(const package::Package& p) {
  return p.ProductId ? std::to_string(*p.ProductId) : std::string("none");
}

}  // namespace

// Header differences are listed first. The versions come from a full ReviewPackage of each
// package, keeping only its Versions.
ReleaseChanges Compare(const package::Package& a, const package::Package& b) {
  ReleaseChanges out;
  if (a.FormatVersion != b.FormatVersion)
    out.Header.push_back({"format_version", std::to_string(a.FormatVersion), std::to_string(b.FormatVersion)});
  if (a.ProductId != b.ProductId) out.Header.push_back({"product_id", ProductText(a), ProductText(b)});
  if (a.Type != b.Type) out.Header.push_back({"type", TypeText(a), TypeText(b)});
  out.Old = ReviewPackage(a).Versions;
  out.New = ReviewPackage(b).Versions;

  // The old package's records of each ID, in order; each new record takes
  // the next one of its ID.
  std::map<std::int64_t, std::vector<int>> old_of_id;
  // Indices are pushed in ascending order, so each ID's list keeps the old package's record order.
  for (std::size_t i = 0; i < a.Sections.size(); ++i) old_of_id[a.Sections[i].Id].push_back(static_cast<int>(i));
  std::map<std::int64_t, std::size_t> taken;
  std::vector<bool> matched(a.Sections.size(), false);
  for (std::size_t i = 0; i < b.Sections.size(); ++i) {
    const Section& n = b.Sections[i];
    const auto it = old_of_id.find(n.Id);
    // operator[] creates a zero counter the first time an ID is seen in the new package.
    std::size_t& next = taken[n.Id];
    // For example, if the old package has ID 7 at records 2 and 5 and the new one has three ID-7
    // records, the first two are matched with 2 and 5 and the third is added.
    if (it == old_of_id.end() || next >= it->second.size()) {
      SectionChange c;
      c.What = SectionChange::Kind::kAdded;
      c.Id = n.Id;
      c.Name.assign(n.Name);
      c.NewIndex = static_cast<int>(i);
      out.Sections.push_back(std::move(c));
      continue;
    }
    const int oi = it->second[next++];
    matched[static_cast<std::size_t>(oi)] = true;
    SectionChange c = Diff(a, oi, b, static_cast<int>(i));
    // Matched pairs with no differing field are only counted, not listed, so
    // ReleaseChanges::Identical can hold while Unchanged is nonzero.
    if (c.Fields.empty()) {
      ++out.Unchanged;
    } else {
      out.Sections.push_back(std::move(c));
    }
  }
  // Old records never claimed are appended last as removed, after every entry in new-package
  // order.
  for (std::size_t i = 0; i < a.Sections.size(); ++i) {
    if (matched[i]) continue;
    SectionChange c;
    c.What = SectionChange::Kind::kRemoved;
    c.Id = a.Sections[i].Id;
    c.Name.assign(a.Sections[i].Name);
    c.OldIndex = static_cast<int>(i);
    out.Sections.push_back(std::move(c));
  }
  return out;
}

namespace {

// Equal optionals, including two absent ones, print as unchanged.
std::string VersionChange(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("not in the package"); };
  if (a == b) return text(b) + " (unchanged)";
  return text(a) + " -> " + text(b);
}

// Compares the stated DatamapVersion, not the written version, so a change in a loader's CRC alone
// can show here. If one side has two loaders with the same ID and chip, the later one is the one
// compared.
std::string LoaderChanges(const Brings& a, const Brings& b) {
  // Loaders matched by ID and chip.
  std::vector<std::string> parts;
  for (const LoaderBrought& n : b.Loaders) {
    const LoaderBrought* o = nullptr;
    for (const LoaderBrought& x : a.Loaders)
      if (x.Id == n.Id && x.Chip == n.Chip) o = &x;
    if (o == nullptr) {
      parts.push_back(n.Name + " on " + ChipText(n.Chip) + ": new, version " + std::to_string(n.DatamapVersion));
    } else if (o->DatamapVersion != n.DatamapVersion) {
      parts.push_back(n.Name + " on " + ChipText(n.Chip) + ": version " + std::to_string(o->DatamapVersion) + " -> " +
                      std::to_string(n.DatamapVersion));
    }
  }
  for (const LoaderBrought& o : a.Loaders) {
    bool kept = false;
    for (const LoaderBrought& x : b.Loaders) kept = kept || (x.Id == o.Id && x.Chip == o.Chip);
    if (!kept) parts.push_back(o.Name + " on " + ChipText(o.Chip) + ": no longer in the package");
  }
  if (parts.empty()) return "unchanged";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

const char* KindWord(SectionChange::Kind k) {
  switch (k) {
    case SectionChange::Kind::kAdded: return "added";
    case SectionChange::Kind::kRemoved: return "removed";
    case SectionChange::Kind::kChanged: return "changed";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::uint16_t SectionCrc(const Section& s) { return CrcOf(DataBytes(s)); }

// What changed in a matched section, in words.
std::string ChangeDetail(const SectionChange& c, const Section& o, const Section& n) {
  std::vector<std::string> parts;
  for (const std::string& f : c.Fields) {
    if (f == "kind") {
      parts.push_back("kind " + std::string(1, o.Kind) + " -> " + std::string(1, n.Kind));
    } else if (f == "name") {
      parts.push_back("name \"" + std::string(o.Name) + "\" -> \"" + std::string(n.Name) + "\"");
    } else if (f == "version") {
      parts.push_back("version " + std::to_string(o.Version) + " -> " + std::to_string(n.Version));
    } else if (f == "values") {
      parts.push_back("values " + ValuesText(o) + " -> " + ValuesText(n));
    } else if (f == "place") {
      parts.push_back("place " + PlaceText(o) + " -> " + PlaceText(n));
    } else if (f == "overwrite") {
      parts.push_back(std::string("OverwriteExisting ") + (o.OverwriteExisting ? "TRUE" : "FALSE") + " -> " +
                      (n.OverwriteExisting ? "TRUE" : "FALSE"));
    } else if (f == "no_truncate") {
      parts.push_back(std::string("NoTruncate ") + (o.NoTruncate ? "1" : "0") + " -> " + (n.NoTruncate ? "1" : "0"));
    } else if (f == "data") {
      std::string d = "data: " + std::to_string(c.BlocksDiffer) + " of " + std::to_string(std::max(o.Length, n.Length)) +
                      (std::max(o.Length, n.Length) == 1 ? " block differs" : " blocks differ");
      if (o.Kind == 'W' && n.Kind == 'W') d += ", CRC " + Hex4(SectionCrc(o)) + " -> " + Hex4(SectionCrc(n));
      parts.push_back(d);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

}  // namespace

// a and b must be the packages that Compare was given, because OldIndex and NewIndex index their
// section lists. An identical comparison prints only the "Against" line and the no-change line.
std::string ChangesText(const ReleaseChanges& c, const package::Package& a, const package::Package& b,
                        const std::string& old_path, const std::string& old_sha256) {
  std::string out = "Against " + old_path + " (SHA-256 " + old_sha256 + "):\n";
  if (c.Identical()) return out + "No change: every record is the same\n";
  out += "Code version: " + VersionChange(c.Old.CodeVersion, c.New.CodeVersion) + "\n";
  out += "Vexa version: " + VersionChange(c.Old.VexaVersion, c.New.VexaVersion) + "\n";
  out += "Loaders: " + LoaderChanges(c.Old, c.New) + "\n";
  for (const HeaderChange& h : c.Header) out += "Header: " + h.Field + " " + h.Old + " -> " + h.New + "\n";
  std::int64_t added = 0;
  std::int64_t removed = 0;
  std::int64_t changed = 0;
  for (const SectionChange& s : c.Sections) {
    // Each comparison adds 1 when true and 0 otherwise.
    added += s.What == SectionChange::Kind::kAdded;
    removed += s.What == SectionChange::Kind::kRemoved;
    changed += s.What == SectionChange::Kind::kChanged;
  }
  out += "Sections: " + std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
         std::to_string(changed) + " changed, " + std::to_string(c.Unchanged) + " unchanged\n";
  for (const SectionChange& s : c.Sections) {
    out += Format("  %-8s %5lld  ", KindWord(s.What), static_cast<long long>(s.Id)) + s.Name + ": ";
    switch (s.What) {
      case SectionChange::Kind::kAdded:
        out += RecordText(b.Sections[static_cast<std::size_t>(s.NewIndex)]);
        break;
      case SectionChange::Kind::kRemoved:
        out += RecordText(a.Sections[static_cast<std::size_t>(s.OldIndex)]);
        break;
      case SectionChange::Kind::kChanged:
        out += ChangeDetail(s, a.Sections[static_cast<std::size_t>(s.OldIndex)],
                            b.Sections[static_cast<std::size_t>(s.NewIndex)]);
        break;
    }
    out += "\n";
  }
  return out;
}

namespace {

json RowJson(const Section& s) {
  json row{{"kind", std::string(1, s.Kind)}, {"line", s.Line}, {"id", s.Id}, {"name", std::string(s.Name)},
           {"chip", s.Chip}};
  if (s.Kind == 'N') {
    row["values"] = json::array({s.Numbers[0], s.Numbers[1], s.Numbers[2], s.Numbers[3]});
  } else {
    row["start"] = s.StartBlock;
    row["length"] = s.Length;
    row["version"] = s.Version;
  }
  row["overwrite_existing"] = s.OverwriteExisting;
  if (s.Kind == 'M') row["no_truncate"] = s.NoTruncate;
  // "W" computes the CRC from the decoded data. "N" gives the whole fourth value, not the low 16
  // bits that ReviewPackage keeps. "M" gives null.
  row["crc"] = s.Kind == 'W' ? json(SectionCrc(s)) : s.Kind == 'N' ? json(s.Numbers[3]) : json(nullptr);
  return row;
}

// The loader arrays are taken from BringsJson, so they have the same fields as the --check
// "brings" document.
json VersionsJson(const Brings& a, const Brings& b) {
  const auto v = [](const std::optional<std::string>& x) { return x ? json(*x) : json(nullptr); };
  return json{{"code_version", {{"old", v(a.CodeVersion)}, {"new", v(b.CodeVersion)}}},
              {"vexa_version", {{"old", v(a.VexaVersion)}, {"new", v(b.VexaVersion)}}},
              {"old_loaders", BringsJson(a)["loaders"]},
              {"new_loaders", BringsJson(b)["loaders"]}};
}

}  // namespace

// An added change has only "new" and a removed change has only "old", with the other side null
// because its index is -1.
json ChangesJson(const ReleaseChanges& c, const package::Package& a, const package::Package& b,
                 const std::string& old_path, const std::string& old_sha256) {
  json header = json::array();
  for (const HeaderChange& h : c.Header) header.push_back(json{{"field", h.Field}, {"old", h.Old}, {"new", h.New}});
  json sections = json::array();
  for (const SectionChange& s : c.Sections) {
    json one{{"change", KindWord(s.What)},
             {"id", s.Id},
             {"name", s.Name},
             {"old", s.OldIndex >= 0 ? RowJson(a.Sections[static_cast<std::size_t>(s.OldIndex)]) : json(nullptr)},
             {"new", s.NewIndex >= 0 ? RowJson(b.Sections[static_cast<std::size_t>(s.NewIndex)]) : json(nullptr)},
             {"fields", s.Fields},
             {"blocks_differ", s.BlocksDiffer}};
    sections.push_back(std::move(one));
  }
  return json{{"path", old_path},
              {"sha256", old_sha256},
              {"identical", c.Identical()},
              {"header", std::move(header)},
              {"versions", VersionsJson(c.Old, c.New)},
              {"sections", std::move(sections)},
              {"unchanged", c.Unchanged}};
}

}  // namespace lagunor::review
