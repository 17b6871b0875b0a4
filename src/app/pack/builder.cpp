/*
 * Turns a manifest into a package's text and checks that it can be installed. Build checks each
 * section's own fields and reads its image into whole blocks, then checks all the sections
 * together for repeated IDs, loader CRCs and where they sit on their chips, stopping at the first
 * fault with a message that names the section. Write lays the sections out as CR LF lines. Verify
 * then puts that text through the update's first checks and the validator, and compares the
 * validator's reading with what was built. Each PackedSection points into the manifest's Sections,
 * so the manifest must outlive the result.
 */
#include "app/pack/builder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "engine/known_loaders.h"
#include "instrument/chip_table.h"
#include "link/hex.h"
#include "package/first_items.h"

namespace lagunor::pack {

namespace {

// The top of the range the datamap's version, start and block fields take, as the refusals below
// give it (0-65535).
constexpr std::int64_t kMaxField = 65535;
// Text image files are larger than their data: two digits a byte and the
// records' own fields.
constexpr std::uint64_t kMaxBinaryImage = static_cast<std::uint64_t>(kMaxBlocks * kBlockBytes);
// A binary image is capped at the most bytes any section can hold; a text image maps to no exact
// byte count, so it gets a flat 64 MiB (64 << 20 bytes).
constexpr std::uint64_t kMaxTextImage = 64ull << 20;

// Pads a number to two digits for CodeVersionOf: 3 gives "03", and 12 stays "12".
std::string Two(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// An inclusive range for messages: start 4 and length 3 give "blocks 4-6"; length 1 gives "block
// 4".
std::string BlocksText(std::int64_t start, std::int64_t length) {
  return length == 1 ? "block " + std::to_string(start)
                     : "blocks " + std::to_string(start) + "-" + std::to_string(start + length - 1);
}

using Placed = PackedSection;

Done Fault(const SectionSpec& s, const std::string& what) { return Done::No(SectionLabel(s) + ": " + what); }

// The first chip spec with that number, or nullptr. CheckPlaces uses the result without a test,
// which holds because Build calls it only after CheckFields has found every section's chip.
const ChipSpec* FindChip(const Manifest& m, std::int64_t chip) {
  for (const ChipSpec& c : m.Chips)
    if (c.Chip == chip) return &c;
  return nullptr;
}

// The checks of one section's own fields.
Done CheckFields(const Manifest& m, const SectionSpec& s) {
  if (s.Name.empty()) return Fault(s, "its name is empty (the package's line reader skips a blank line)");
  if (s.Name.front() == ' ' || s.Name.back() == ' ')
    return Fault(s, "its name begins or ends with a space, which the package's line reader drops");
  // Bytes below 0x20 and DEL are refused; the cast keeps bytes above 0x7F from reading as negative
  // and so passing for control characters.
  for (const char c : s.Name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fault(s, "its name holds a control character");
  }
  if (s.Id < 0 || s.Id > kMaxSectionID) {
    return Fault(s, "section ID " + std::to_string(s.Id) + " is one a datamap cannot hold (0-" +
                        std::to_string(kMaxSectionID) + "); the update refuses it");
  }
  if (s.Kind != 'N' && IsIdentitySection(static_cast<std::int32_t>(s.Id))) {
    return Fault(s, "an identity row (versions, serial number, configuration) carries values, not data: give it as "
                    "an \"N\" section with its four values; the update refuses it as \"" +
                        std::string(1, s.Kind) + "\"");
  }
  if (s.Chip < 1) return Fault(s, "chip " + std::to_string(s.Chip) + ": chips are counted from 1");
  if (FindChip(m, s.Chip) == nullptr)
    return Fault(s, "chip " + std::to_string(s.Chip) + " is not one the manifest's \"chips\" describe");
  // Write puts out the overwrite flag only from format version 6, so a flag given for an older
  // format would be lost; it is refused instead.
  if (s.OverwriteGiven && m.FormatVersion < 6) {
    return Fault(s, "format version " + std::to_string(m.FormatVersion) +
                        " has no OverwriteExisting line (it comes with format version 6); leave \"overwrite\" out");
  }
  if (s.Kind != 'N') {
    const bool eeprom = IsEeprom(static_cast<std::int32_t>(s.Id));
    // An EEPROM section's version may go down to -65535, and any other's must be 0-65535: version
    // -12 passes on an EEPROM ID and is refused on any other.
    if (s.Version > kMaxField || s.Version < (eeprom ? -kMaxField : 0)) {
      return Fault(s, "version " + std::to_string(s.Version) + " does not fit the datamap (0-65535" +
                          std::string(eeprom ? "; an EEPROM section's may be negative, its record size written whole"
                                             : "") +
                          ")");
    }
    if (s.Start < 0 || s.Start > kMaxField) return Fault(s, "start block " + std::to_string(s.Start) + " is not 0-65535");
    // Blocks is optional and is range-checked only when given; without it, a 'W' section's length
    // comes from its image.
    if (s.Blocks && (*s.Blocks < 0 || *s.Blocks > kMaxField))
      return Fault(s, "number of blocks " + std::to_string(*s.Blocks) + " is not 0-65535");
  }
  return Done::Yes();
}

// Fills p with what the package carries for s. An 'M' section takes its length from the given
// block count and carries no data. A 'W' section takes its length and bytes from its image, or
// length 0 when it has none. Any other kind keeps length 0. A reader's failure is passed on with
// the image's name in front.
Done TakeData(const Manifest& m, const SectionSpec& s, const FileReader& files, Placed& p) {
  if (s.Kind == 'M') {
    p.Length = *s.Blocks;
    return Done::Yes();
  }
  if (s.Kind != 'W') return Done::Yes();
  if (!s.Image) {
    p.Length = 0;
    return Done::Yes();
  }
  const ImageSpec& image = *s.Image;
  std::string content;
  if (Done d = files(image.Path, content); !d) return Fault(s, "image " + image.Named + ": " + d.Reason);
  ImageLayout layout;
  // A binary image has no addresses: its first byte is the section's first.
  if (image.Format == ImageFormat::kBinary && image.Address)
    return Fault(s, "image " + image.Named + ": a binary image has no addresses; leave \"address\" out");
  // The file address of the section's first byte: 0 for a binary image, otherwise the manifest's
  // address or start block × kBlockBytes, so start block 4 with no address puts the base at 4 ×
  // kBlockBytes.
  layout.Base = image.Format == ImageFormat::kBinary
                    ? 0
                    : image.Address.value_or(static_cast<std::uint64_t>(s.Start) * kBlockBytes);
  layout.Blocks = s.Blocks;
  layout.Fill = s.Fill.value_or(m.Fill);
  SectionImage read = ReadImage(content, image.Format, layout);
  if (!read.Result) return Fault(s, "image " + image.Named + ": " + read.Result.Reason);
  p.Length = read.Blocks;
  p.Data = std::move(read.Bytes);
  return Done::Yes();
}

// Sections on their chips: inside the chip, off its datamap, off each other.
Done CheckPlaces(const Manifest& m, const std::vector<Placed>& placed) {
  for (const Placed& p : placed) {
    const SectionSpec& s = *p.Spec;
    if (s.Kind == 'N' || p.Length == 0) continue;
    const ChipSpec& chip = *FindChip(m, s.Chip);
    // A section covers blocks [Start, Start + Length): start 10 with 5 blocks ends at 15, which is
    // refused on a chip of 12 blocks.
    if (s.Start + p.Length > chip.Blocks) {
      return Fault(s, BlocksText(s.Start, p.Length) + " lie outside chip " + std::to_string(s.Chip) + ", which has " +
                          std::to_string(chip.Blocks) + " blocks; the update refuses it");
    }
    // Two half-open ranges overlap when each starts before the other ends. With the datamap at
    // blocks 0-1, a section from block 2 passes (2 < 2 fails) and one from block 1 is refused.
    if (s.Start < chip.DatamapStart + chip.DatamapBlocks && chip.DatamapStart < s.Start + p.Length) {
      return Fault(s, BlocksText(s.Start, p.Length) + " reach into chip " + std::to_string(s.Chip) +
                          "'s datamap (" + BlocksText(chip.DatamapStart, chip.DatamapBlocks) +
                          "); the update refuses it");
    }
  }
  // Each section is compared only with those before it, so each pair is tested once and the
  // refusal names the later section.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& a = placed[i];
    if (a.Spec->Kind == 'N' || a.Length == 0) continue;
    for (std::size_t j = 0; j < i; ++j) {
      const Placed& b = placed[j];
      if (b.Spec->Kind == 'N' || b.Length == 0 || b.Spec->Chip != a.Spec->Chip) continue;
      if (a.Spec->Start < b.Spec->Start + b.Length && b.Spec->Start < a.Spec->Start + a.Length) {
        // The blocks the two share: a at 4 with 4 blocks (4-7) and b at 6 with 4 (6-9) give from 6
        // and to 8, reported as "blocks 6-7".
        const std::int64_t from = std::max(a.Spec->Start, b.Spec->Start);
        const std::int64_t to = std::min(a.Spec->Start + a.Length, b.Spec->Start + b.Length);
        return Fault(*a.Spec, BlocksText(a.Spec->Start, a.Length) + " overlap " + SectionLabel(*b.Spec) + " at " +
                                  BlocksText(from, to - from) + " of chip " + std::to_string(a.Spec->Chip) +
                                  "; the update refuses a section written over another");
      }
    }
  }
  return Done::Yes();
}

// What the update would refuse of a section once it has its data: a
// first-version loader whose CRC is not a known-good one on its chip.
Done CheckLoaders(const std::vector<Placed>& placed) {
  for (const Placed& p : placed) {
    const SectionSpec& s = *p.Spec;
    if (s.Kind != 'W') continue;
    const auto id = static_cast<std::int32_t>(s.Id);
    // The CRC covers the whole padded data, fill included, and the engine gets the chip as a
    // 0-based index.
    const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(p.Data));
    if (engine::CheckLoader(static_cast<int>(s.Chip - 1), id, static_cast<std::int32_t>(s.Version), crc) ==
        engine::LoaderVerdict::kBad) {
      // The refusal lists the known-good CRCs: Version1 always, and Version2 only when it is not
      // negative.
      const engine::KnownLoader* k = engine::FindKnownLoader(static_cast<int>(s.Chip - 1), id);
      return Fault(s, "a first-version loader must have a known-good CRC on chip " + std::to_string(s.Chip) +
                          " (" + ToHexBytes(k->Version1, 2) +
                          (k->Version2 >= 0 ? ", or " + ToHexBytes(k->Version2, 2) + " for the second version" : "") +
                          "); its data's CRC is " + ToHexBytes(crc, 2) + ", which the update refuses");
    }
  }
  return Done::Yes();
}

// The first section given for an ID is kept, and a later one with the same ID is refused; the
// message names the earlier one by its label.
Done CheckDuplicates(const std::vector<Placed>& placed) {
  std::map<std::int64_t, const SectionSpec*> seen;
  for (const Placed& p : placed) {
    const auto [it, fresh] = seen.emplace(p.Spec->Id, p.Spec);
    if (!fresh) {
      return Fault(*p.Spec, "section ID " + std::to_string(p.Spec->Id) + " is " + SectionLabel(*it->second) +
                                " already; a package gives each section once");
    }
  }
  return Done::Yes();
}

std::string Flag(bool v) { return v ? "TRUE" : "FALSE"; }

// From format version 10 the type is written by name. Before that, the line says only whether the
// package overwrites all, so any other type is written as OVERWRITEALL=FALSE.
std::string TypeLine(const Manifest& m) {
  if (m.FormatVersion >= 10) {
    switch (m.Type) {
      case package::PackageType::kUpgrade: return "TYPE=UPGRADE";
      case package::PackageType::kOverwriteAll: return "TYPE=OVERWRITEALL";
      case package::PackageType::kSettingsBackup: return "TYPE=SETTINGSBACKUP";
    }
  }
  return m.Type == package::PackageType::kOverwriteAll ? "OVERWRITEALL=TRUE" : "OVERWRITEALL=FALSE";
}

// Line order: format version; product ID from format 8 (0 when none); type from format 4. Then,
// for each section: kind, ID, name, the overwrite flag (not for 'M', from format 6), version (not
// for 'N') and chip. After these come an 'N' section's values, or else start and length followed
// by the truncate flag of an 'M' section or one hex line per block of a 'W' section's data.
std::string Write(const Manifest& m, const std::vector<Placed>& placed) {
  std::string out;
  const auto line = [&out](const std::string& l) {
    out += l;
    out += "\r\n";
  };
  line(std::to_string(m.FormatVersion));
  if (m.FormatVersion >= 8) line(std::to_string(m.ProductId.value_or(0)));
  if (m.FormatVersion >= 4) line(TypeLine(m));
  for (const Placed& p : placed) {
    const SectionSpec& s = *p.Spec;
    line(std::string(1, s.Kind));
    line(std::to_string(s.Id));
    line(s.Name);
    if (s.Kind != 'M' && m.FormatVersion >= 6) line(Flag(s.Overwrite));
    if (s.Kind != 'N') line(std::to_string(s.Version));
    line(std::to_string(s.Chip));
    if (s.Kind == 'N') {
      for (const std::int64_t v : s.Values) line(std::to_string(v));
      continue;
    }
    line(std::to_string(s.Start));
    line(std::to_string(p.Length));
    if (s.Kind == 'M') {
      line(s.NoTruncate ? "1" : "0");
      continue;
    }
    std::string hex;
    // Data holds Length whole blocks, so each inner pass stays inside it.
    for (std::size_t b = 0; b < p.Data.size(); b += kBlockBytes) {
      hex.clear();
      for (std::size_t i = b; i < b + kBlockBytes; ++i) hex += ByteToHex(p.Data[i]);
      line(hex);
    }
  }
  return out;
}

// Whether the validator's reading gives back every section as built.
Done ReadsBack(const Manifest& m, const std::vector<Placed>& placed, const package::Package& read) {
  if (read.FormatVersion != m.FormatVersion || read.Type != m.Type ||
      (m.FormatVersion >= 8 && read.ProductId != m.ProductId))
    return Done::No("the package's header does not read back as written");
  if (read.Sections.size() != placed.size()) return Done::No("the package does not read back with every section");
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const SectionSpec& s = *placed[i].Spec;
    const package::Section& r = read.Sections[i];
    // Where no flag is written ('M' sections, or formats before 6), the reading is expected to
    // give OverwriteExisting as true.
    bool same = r.Kind == s.Kind && r.Id == s.Id && r.Name == s.Name && r.Chip == s.Chip &&
                r.OverwriteExisting == (s.Kind == 'M' || m.FormatVersion < 6 || s.Overwrite);
    if (s.Kind == 'N') {
      same = same && r.Numbers == s.Values;
    } else {
      same = same && r.Version == s.Version && r.StartBlock == s.Start && r.Length == placed[i].Length;
    }
    if (s.Kind == 'M') same = same && r.NoTruncate == s.NoTruncate;
    if (same && s.Kind == 'W') {
      package::DataLines lines(r);
      std::size_t at = 0;
      // Each line's hex pairs are compared in order with the built bytes, so "0AFF" must match
      // 0x0A and then 0xFF. The number of bytes read must equal the data's size, so neither side
      // may hold more than the other.
      for (std::string_view l = lines.Next(); !l.empty() && same; l = lines.Next()) {
        for (std::size_t k = 0; k + 1 < l.size() && same; k += 2, ++at) {
          same = at < placed[i].Data.size() &&
                 placed[i].Data[at] == HexDigitValue(l[k]) * 16 + HexDigitValue(l[k + 1]);
        }
      }
      same = same && at == placed[i].Data.size();
    }
    if (!same) return Done::No(SectionLabel(s) + " does not read back as written");
  }
  return Done::Yes();
}

}  // namespace

// The file's kind and size are checked with error codes, not exceptions, before it is opened, so a
// missing file, a folder or an oversized file is refused unread.
Done ReadFileWhole(const std::string& path, std::string& content, std::uint64_t max_bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return Done::No("no such file (" + path + ")");
  if (fs::is_directory(st)) return Done::No(path + " is a folder, not a file");
  if (!fs::is_regular_file(st)) return Done::No(path + " is not a regular file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Done::No("cannot read " + path + " (" + ec.message() + ")");
  if (size > max_bytes) {
    return Done::No(path + " is " + std::to_string(size) + " bytes long; at most " + std::to_string(max_bytes) +
                    " are read");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Done::No("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Done::No("cannot read " + path);
  content = std::move(ss).str();
  // The size is checked again after reading, since the file may have grown after file_size was
  // taken.
  if (content.size() > max_bytes) return Done::No(path + " grew while it was read");
  return Done::Yes();
}

// The cap goes by the file's extension: a name FormatFromName reads as binary gets the binary cap,
// and any other name the text one.
FileReader DiskFiles() {
  return [](const std::string& path, std::string& content) {
    const auto format = FormatFromName(path);
    return ReadFileWhole(path, content, format && *format == ImageFormat::kBinary ? kMaxBinaryImage : kMaxTextImage);
  };
}

// The first 'N' section with the code-version ID gives the version, its values 1, 3 and 0 making
// "1.03.00"; the result is empty when there is none.
std::string CodeVersionOf(const Manifest& m) {
  for (const SectionSpec& s : m.Sections) {
    if (s.Kind == 'N' && s.Id == kCodeVersionSection)
      return std::to_string(s.Values[0]) + "." + Two(s.Values[1]) + "." + Two(s.Values[2]);
  }
  return "";
}

Built Build(const Manifest& m, const FileReader& files) {
  Built out;
  std::vector<Placed> placed;
  placed.reserve(m.Sections.size());
  for (const SectionSpec& s : m.Sections) {
    if (Done d = CheckFields(m, s); !d) {
      out.Result = std::move(d);
      return out;
    }
    Placed p;
    p.Spec = &s;
    if (Done d = TakeData(m, s, files, p); !d) {
      out.Result = std::move(d);
      return out;
    }
    placed.push_back(std::move(p));
  }
  // The checks across sections run once all are read, in this order, and the first refusal is
  // returned; placement follows because it uses each 'W' section's length as read.
  for (const auto& check : {CheckDuplicates, CheckLoaders}) {
    if (Done d = check(placed); !d) {
      out.Result = std::move(d);
      return out;
    }
  }
  if (Done d = CheckPlaces(m, placed); !d) {
    out.Result = std::move(d);
    return out;
  }

  // Verify returns a new Built holding the text; the sections are moved in afterwards, so they are
  // there whether or not it passed.
  Built built = Verify(Write(m, placed), m, placed);
  built.Sections = std::move(placed);
  return built;
}

Built Verify(std::string text, const Manifest& m, const std::vector<PackedSection>& placed) {
  Built out;
  out.Text = std::move(text);
  // The checks the update makes of a package, before anything else.
  const std::optional<std::int32_t> product =
      m.ProductId ? std::optional<std::int32_t>(static_cast<std::int32_t>(*m.ProductId)) : std::nullopt;
  const package::FirstItemsResult first = package::CheckFirstItemsText(out.Text, product);
  if (!first.Ok()) {
    out.Result = Done::No(package::MessageFor(first, "").Text);
    return out;
  }
  out.Checked = package::ValidateText(out.Text, package::WithDetail::kYes);
  if (out.Checked.Refused) {
    const package::ValidationDetail& d = out.Checked.Detail;
    if (d.ErrorLine > 0) {
      out.Where = "At line " + std::to_string(d.ErrorLine) + ", " +
                  (d.ErrorRecord <= 0 ? std::string("in the header")
                                      : "in record " + std::to_string(d.ErrorRecord) +
                                            (d.ErrorKind != 0 ? std::string(" (") + d.ErrorKind + ")" : ""));
    }
    out.Result = Done::No(package::ValidationFailedText(out.Checked.Reason, "\n"));
    return out;
  }
  // Passing the validator is not enough: its reading must also match every built section, field by
  // field and byte by byte.
  if (Done d = ReadsBack(m, placed, *out.Checked.Checked); !d) {
    out.Result = std::move(d);
    return out;
  }
  return out;
}

}  // namespace lagunor::pack
