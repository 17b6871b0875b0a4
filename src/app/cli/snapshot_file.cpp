/*
 * Turns instrument snapshots into JSON documents and back, and prints comparisons of two snapshots
 * as terminal text or as one JSON document. Writing goes through SnapshotDocument and RowDocument.
 * Reading goes ParseSnapshot, ParseRoot, ParseChip, ParseRow, and each typed reader throws a
 * Refusal at the first fault, with a path such as "chips[0].flash[2].hex". ParseSnapshot catches
 * it and returns it as the reason. RunDiffMode parses two files, hands them to DiffSnapshots, and
 * prints the result through DescribeDiff or DiffDocument. Chips are numbered from zero in memory
 * and from one in documents and text.
 */
#include "app/cli/snapshot_file.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "app/cli/json_output.h"
#include "platform/json_text.h"

namespace lagunor::cli {

using Json = nlohmann::json;

namespace {

Json RowDocument(const SnapshotRow& r) {
  // The CRC is written masked to 16 bits, so a stored -1 appears as 65535, within the 0..65535
  // range that ParseRow accepts on reading.
  Json row{{"id", r.ID},         {"name", r.Name},        {"version", r.Version},   {"start", r.Start},
           {"length", r.Length}, {"crc", r.Crc & 0xFFFF}, {"identity", r.Identity}, {"on_chip", r.OnChip}};
  // Rows with no computed CRC carry neither computed field. On reading, crc_matches is not taken
  // back; only crc_computed is.
  if (r.CrcComputed) {
    row["crc_computed"] = *r.CrcComputed;
    row["crc_matches"] = r.CrcMatches();
  }
  return row;
}

// Reading: the first problem ends it, with where it is.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An empty `where` is used for faults in the document as a whole, so the message then has no
// location prefix.
[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
  throw Refusal(where.empty() ? what : where + ": " + what);
}

// The object check comes first, so a row or chip that is, say, a number is reported as "must be an
// object" rather than as a missing key.
const Json& Field(const Json& object, const char* key, const std::string& where) {
  if (!object.is_object()) Refuse(where, "must be an object");
  const auto it = object.find(key);
  if (it == object.end()) Refuse(where, std::string("\"") + key + "\" is missing");
  return *it;
}

// Returns the value at `key` if it is an integer no greater than `hi`; the message path is `where`
// plus the key, e.g. "chips[0].blocks".
std::int64_t Integer(const Json& object, const char* key, const std::string& where, std::int64_t lo, std::int64_t hi) {
  const Json& v = Field(object, key, where);
  const std::string at = where + "." + key;
  if (!v.is_number_integer()) Refuse(at, "must be an integer");
  // Unsigned values are compared as 64-bit unsigned, so a value above the signed range is refused
  // instead of wrapping to a negative number before the comparison.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi) : v.get<std::int64_t>() > hi) {
    Refuse(at, "must be at most " + std::to_string(hi));
  }
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < lo) Refuse(at, "must be at least " + std::to_string(lo));
  return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
}

std::int32_t Int32(const Json& object, const char* key, const std::string& where) {
  return static_cast<std::int32_t>(Integer(object, key, where, INT32_MIN, INT32_MAX));
}

bool Boolean(const Json& object, const char* key, const std::string& where) {
  const Json& v = Field(object, key, where);
  if (!v.is_boolean()) Refuse(where + "." + key, "must be true or false");
  return v.get<bool>();
}

std::string Text(const Json& object, const char* key, const std::string& where) {
  const Json& v = Field(object, key, where);
  if (!v.is_string()) Refuse(where + "." + key, "must be a string");
  return v.get<std::string>();
}

const Json& Array(const Json& object, const char* key, const std::string& where) {
  const Json& v = Field(object, key, where);
  if (!v.is_array()) Refuse(where + "." + key, "must be an array");
  return v;
}

VersionTriple Version(const Json& object, const char* key, const std::string& where) {
  const std::string text = Text(object, key, where);
  VersionTriple v;
  char tail = 0;
  // The trailing %c catches extra text: "1.02.03" gives 3 and passes, "1.02.03x" gives 4 and
  // "1.02" gives 2, and both are refused.
  if (std::sscanf(text.c_str(), "%d.%d.%d%c", &v.Major, &v.Minor, &v.Build, &tail) != 3) {
    Refuse(where + "." + key, "\"" + text + "\" is not a version such as \"1.02.03\"");
  }
  return v;
}

std::string At(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

SnapshotRow ParseRow(const Json& v, const std::string& where) {
  SnapshotRow r;
  // The ID and the datamap CRC are both limited to 16 bits, 0..65535.
  r.ID = static_cast<std::int32_t>(Integer(v, "id", where, 0, 65535));
  r.Name = Text(v, "name", where);
  r.Version = Int32(v, "version", where);
  r.Start = Int32(v, "start", where);
  r.Length = Int32(v, "length", where);
  r.Crc = static_cast<std::int32_t>(Integer(v, "crc", where, 0, 65535));
  r.Identity = Boolean(v, "identity", where);
  r.OnChip = Boolean(v, "on_chip", where);
  // crc_computed is optional: when it is absent, CrcComputed stays empty and the row later counts
  // as neither matching nor mismatching.
  if (v.contains("crc_computed")) {
    r.CrcComputed = static_cast<std::uint16_t>(Integer(v, "crc_computed", where, 0, 65535));
  }
  return r;
}

SnapshotChip ParseChip(const Json& v, const std::string& where) {
  SnapshotChip c;
  // Documents number chips from 1 to 255, and memory stores them minus one, so "chip": 1 becomes
  // 0.
  c.Chip = static_cast<int>(Integer(v, "chip", where, 1, 255)) - 1;
  c.Present = Boolean(v, "present", where);
  // An absent chip is written with only "chip" and "present", so none of the remaining keys are
  // read for it.
  if (!c.Present) return c;
  // BlockCount is read before the flash list because each block number below is checked against
  // it. A count of 65536 allows every block number from 0 to 65535.
  c.BlockCount = static_cast<std::int32_t>(Integer(v, "blocks", where, 0, 65536));
  c.DatamapStart = static_cast<std::int32_t>(Integer(v, "datamap_start", where, 0, 65535));
  c.DatamapBlocks = static_cast<std::int32_t>(Integer(v, "datamap_blocks", where, 0, 65535));
  c.TakesEot = Boolean(v, "takes_eot", where);
  c.HasEraseUnits = Boolean(v, "erase_units", where);
  const Json& units = Array(v, "erase_unit_bytes", where);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::string at = At(where + ".erase_unit_bytes", i);
    if (!units[i].is_number_integer() || units[i].get<std::int64_t>() < 1) Refuse(at, "must be a size in bytes");
    c.EraseUnitBytes.push_back(units[i].get<std::int64_t>());
  }
  const Json& rows = Array(v, "datamap", where);
  for (std::size_t i = 0; i < rows.size(); ++i) c.Rows.push_back(ParseRow(rows[i], At(where + ".datamap", i)));
  const Json& flash = Array(v, "flash", where);
  for (std::size_t i = 0; i < flash.size(); ++i) {
    const std::string at = At(where + ".flash", i);
    const auto block = static_cast<std::int32_t>(Integer(flash[i], "block", at, 0, 65535));
    // With "blocks": 112, block numbers 0..111 pass and 112 is refused.
    if (block >= c.BlockCount) {
      Refuse(at + ".block",
             std::to_string(block) + " lies outside the chip's " + std::to_string(c.BlockCount) + " blocks");
    }
    std::string hex = Text(flash[i], "hex", at);
    // Each block is 64 bytes, written as exactly 128 hexadecimal digits.
    if (hex.size() != 128) Refuse(at + ".hex", "must be 128 hexadecimal digits (64 bytes)");
    for (char& ch : hex) {
      if (!std::isxdigit(static_cast<unsigned char>(ch)))
        Refuse(at + ".hex", "holds a character that is no hexadecimal digit");
      // Digits are stored in upper case, so "ab" and "AB" in two files give the same stored text.
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Blocks are keyed by block number. A second entry for the same number fails to insert, and
    // the document is refused.
    if (!c.Blocks.emplace(block, std::move(hex)).second)
      Refuse(at + ".block", "block " + std::to_string(block) + " is given twice");
  }
  return c;
}

InstrumentSnapshot ParseRoot(const Json& root) {
  if (!root.is_object()) Refuse("", "the document is not a JSON object");
  const auto schema = root.find("schema");
  if (schema == root.end() || !schema->is_string()) Refuse("", "the document has no \"schema\"");
  const std::string name = schema->get<std::string>();
  const std::string family = "lagunor-update/snapshot/";
  // The family prefix is checked first, so a document of another kind ("lagunor-update/diff/1")
  // and a snapshot of another version ("lagunor-update/snapshot/2") get different messages.
  if (name.compare(0, family.size(), family) != 0) Refuse("", "it is a \"" + name + "\" document, not a snapshot");
  if (name != json::kSnapshotSchema) {
    Refuse("", "it is a snapshot of another version (\"" + name + "\"); this program reads \"" + json::kSnapshotSchema +
                   "\"");
  }
  InstrumentSnapshot s;
  const std::string top = "snapshot";
  s.Port = Text(root, "port", top);
  s.AllBlocks = Boolean(root, "all_blocks", top);
  s.ProductID = Int32(root, "product_id", top);
  s.SerialNumber = Int32(root, "serial_number", top);
  s.CodeVersion = Version(root, "code_version", top);
  s.VexaVersion = Version(root, "vexa_version", top);
  s.ChipCount = Int32(root, "chip_count", top);
  const Json& chips = Array(root, "chips", top);
  for (std::size_t i = 0; i < chips.size(); ++i) {
    // Paths inside chips start at "chips[i]", not at "snapshot". Each chip number may appear only
    // once across the list.
    SnapshotChip chip = ParseChip(chips[i], At("chips", i));
    for (const SnapshotChip& earlier : s.Chips) {
      if (earlier.Chip == chip.Chip)
        Refuse(At("chips", i), "chip " + std::to_string(chip.Chip + 1) + " is given twice");
    }
    s.Chips.push_back(std::move(chip));
  }
  return s;
}

// Block numbers as ranges: "16-111, 130".
std::string Ranges(const std::vector<std::int32_t>& blocks) {
  std::string out;
  // Runs of consecutive numbers collapse to "first-last": {16,17,18,130} gives "16-18, 130", a
  // single number stands alone, and an empty list gives "".
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(blocks[i]);
    if (j > i) out += "-" + std::to_string(blocks[j]);
    i = j + 1;
  }
  return out;
}

// For example, 1 gives "1 block", and 0 or 2 give "0 blocks" or "2 blocks".
std::string Plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// "blocks 16-20 differ; only in A: 30-31".
std::string BlocksText(const BlockChanges& b) {
  std::string out;
  // Empty lists are skipped, so a BlockChanges with nothing in it gives an empty string, and the
  // callers test for emptiness before printing.
  auto add = [&](const std::vector<std::int32_t>& v, const std::string& what) {
    if (v.empty()) return;
    if (!out.empty()) out += "; ";
    out += what + " " + Ranges(v) + " (" + Plural(v.size(), "block") + ")";
  };
  add(b.Differ, "bytes differ in");
  add(b.OnlyA, "read only in the first:");
  add(b.OnlyB, "read only in the second:");
  return out;
}

std::string Fields(const std::vector<FieldChange>& changes) {
  std::string out;
  // Gives, for example, "version 3 -> 4, length 96 -> 100".
  for (const FieldChange& f : changes) out += (out.empty() ? "" : ", ") + f.Field + " " + f.A + " -> " + f.B;
  return out;
}

std::string RowText(const SnapshotRow& r) {
  std::string out = "version " + std::to_string(r.Version);
  // Identity rows show start and length as such. Other rows show a block start plus count, for
  // example "blocks 16+96".
  if (r.Identity) return out + ", start " + std::to_string(r.Start) + ", length " + std::to_string(r.Length);
  return out + ", blocks " + std::to_string(r.Start) + "+" + std::to_string(r.Length);
}

Json BlocksDocument(const BlockChanges& b) {
  return Json{{"differ", b.Differ}, {"only_a", b.OnlyA}, {"only_b", b.OnlyB}};
}

Json FieldsDocument(const std::vector<FieldChange>& changes) {
  Json out = Json::array();
  for (const FieldChange& f : changes) out.push_back(Json{{"field", f.Field}, {"a", f.A}, {"b", f.B}});
  return out;
}

}  // namespace

// Chips go out numbered from one. A chip that is not present gets only its number and "present":
// false, which matches what ParseChip reads back.
Json SnapshotDocument(const InstrumentSnapshot& s) {
  Json chips = Json::array();
  for (const SnapshotChip& c : s.Chips) {
    Json chip{{"chip", c.Chip + 1}, {"present", c.Present}};
    if (c.Present) {
      Json rows = Json::array();
      for (const SnapshotRow& r : c.Rows) rows.push_back(RowDocument(r));
      Json flash = Json::array();
      for (const auto& [block, hex] : c.Blocks) flash.push_back(Json{{"block", block}, {"hex", hex}});
      chip["blocks"] = c.BlockCount;
      chip["datamap_start"] = c.DatamapStart;
      chip["datamap_blocks"] = c.DatamapBlocks;
      chip["takes_eot"] = c.TakesEot;
      chip["erase_units"] = c.HasEraseUnits;
      chip["erase_unit_bytes"] = c.EraseUnitBytes;
      chip["datamap"] = std::move(rows);
      chip["flash"] = std::move(flash);
    }
    chips.push_back(std::move(chip));
  }
  return Json{{"schema", json::kSnapshotSchema},
              {"program", std::string("lagunor-update-cli ") + LAGUNOR_VERSION},
              {"port", s.Port},
              {"all_blocks", s.AllBlocks},
              {"product_id", s.ProductID},
              {"serial_number", s.SerialNumber},
              {"code_version", json::Version(s.CodeVersion)},
              {"vexa_version", json::Version(s.VexaVersion)},
              {"chip_count", s.ChipCount},
              {"chips", std::move(chips)}};
}

// A row whose blocks run off the chip is noted whatever its CRC. Only rows on the chip with a
// computed CRC can count as mismatched. Rows without a computed CRC are counted but never noted.
std::string DescribeSnapshot(const InstrumentSnapshot& s, const std::string& path) {
  std::size_t blocks = 0, rows = 0, mismatched = 0;
  std::string notes;
  for (const SnapshotChip& c : s.Chips) {
    blocks += c.Blocks.size();
    rows += c.Rows.size();
    for (const SnapshotRow& r : c.Rows) {
      const std::string name =
          "chip " + std::to_string(c.Chip + 1) + ": " + r.Name + " (ID " + std::to_string(r.ID) + ")";
      if (!r.OnChip) {
        notes += "  " + name + ": blocks " + std::to_string(r.Start) + "+" + std::to_string(r.Length) +
                 " run off the chip's " + std::to_string(c.BlockCount) + " blocks\n";
      } else if (r.CrcComputed && !r.CrcMatches()) {
        ++mismatched;
        char crcs[64];
        // Both CRCs print as four hexadecimal digits, e.g. "CRC 1A2B in the datamap, 1A2C over its
        // blocks"; the datamap CRC is masked to 16 bits first.
        std::snprintf(crcs, sizeof crcs, "CRC %04X in the datamap, %04X over its blocks",
                      static_cast<unsigned>(r.Crc) & 0xFFFFu, static_cast<unsigned>(*r.CrcComputed));
        notes += "  " + name + ": " + crcs + "\n";
      }
    }
  }
  return "Snapshot written to " + path + ": " + Plural(s.Chips.size(), "chip") + ", " + Plural(rows, "datamap row") +
         ", " + Plural(blocks, "block") + "; " + std::to_string(mismatched) +
         (mismatched == 1 ? " section whose CRC does not" : " sections whose CRCs do not") + " match the datamap\n" +
         notes;
}

bool ParseSnapshot(const std::string& text, InstrumentSnapshot& out, std::string& reason) {
  const ParsedJson parsed = ParseJson(text);
  if (!parsed.Ok()) {
    // Only a document nested too deeply gets the parser's own error; any other parse failure gets
    // the general message.
    reason = parsed.TooDeep ? "not a snapshot (" + parsed.Error + ")" : "not a JSON document (cut short or damaged?)";
    return false;
  }
  const Json& root = parsed.Value;
  try {
    out = ParseRoot(root);
    return true;
  } catch (const Refusal& e) {
    reason = e.what();
  } catch (const nlohmann::json::exception& e) {
    reason = e.what();
  }
  return false;
}

std::string DescribeDiff(const SnapshotDiff& diff, const std::string& a_name, const std::string& b_name) {
  std::string out = "Comparing " + a_name + " (first) with " + b_name + " (second)\n";
  // Identical snapshots print only the heading line and "No differences.".
  if (diff.identical()) return out + "No differences.\n";
  for (const FieldChange& f : diff.Instrument) out += f.Field + ": " + f.A + " -> " + f.B + "\n";
  std::size_t sections = 0;
  for (const ChipChanges& c : diff.Chips) {
    out += "Chip " + std::to_string(c.Chip + 1) + "\n";
    if (!c.Description.empty()) out += "  description: " + Fields(c.Description) + "\n";
    for (const SectionChange& s : c.Sections) {
      ++sections;
      std::string line = "  " + s.Name + " (ID " + std::to_string(s.ID) + "): " + s.Kind();
      // A section present only in the second snapshot shows its new row. One present only in the
      // first shows the row it had.
      if (!s.A) line += ", " + RowText(*s.B);
      if (!s.B) line += ", was " + RowText(*s.A);
      if (!s.Row.empty()) line += ": " + Fields(s.Row);
      if (!s.Blocks.empty()) line += "; " + BlocksText(s.Blocks);
      out += line + "\n";
    }
    if (!c.Datamap.empty()) out += "  datamap: " + BlocksText(c.Datamap) + "\n";
    if (!c.Other.empty()) out += "  outside every section: " + BlocksText(c.Other) + "\n";
  }
  // The closing count covers sections changed across all chips, e.g. "3 sections changed on 2
  // chips.".
  out += Plural(sections, "section") + " changed on " + Plural(diff.Chips.size(), "chip") + ".\n";
  return out;
}

Json DiffDocument(const SnapshotDiff& diff, const std::string& a_name, const std::string& b_name) {
  Json chips = Json::array();
  for (const ChipChanges& c : diff.Chips) {
    Json sections = Json::array();
    for (const SectionChange& s : c.Sections) {
      sections.push_back(Json{{"id", s.ID},
                              {"name", s.Name},
                              {"change", s.Kind()},
                              {"a", s.A ? RowDocument(*s.A) : Json(nullptr)},
                              {"b", s.B ? RowDocument(*s.B) : Json(nullptr)},
                              {"row", FieldsDocument(s.Row)},
                              {"blocks", BlocksDocument(s.Blocks)}});
    }
    chips.push_back(Json{{"chip", c.Chip + 1},
                         {"description", FieldsDocument(c.Description)},
                         {"sections", std::move(sections)},
                         {"datamap", BlocksDocument(c.Datamap)},
                         {"other", BlocksDocument(c.Other)}});
  }
  return Json{{"schema", json::kDiffSchema},
              {"a", a_name},
              {"b", b_name},
              {"identical", diff.identical()},
              {"instrument", FieldsDocument(diff.Instrument)},
              {"chips", std::move(chips)}};
}

int RunDiffMode(const CliOptions& options, std::ostream& out, std::ostream& err) {
  const std::string& a = options.DiffPaths.first;
  const std::string& b = options.DiffPaths.second;
  InstrumentSnapshot snapshots[2];
  // The first file that cannot be read or parsed ends the run, and the second is then not
  // examined.
  for (int i = 0; i < 2; ++i) {
    const std::string& path = i == 0 ? a : b;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in) {
      err << "lagunor-update-cli: cannot read the snapshot " << path << '\n';
      return kExitSnapshotUnreadable;
    }
    std::string reason;
    if (!ParseSnapshot(text.str(), snapshots[i], reason)) {
      err << "lagunor-update-cli: " << path << " is not a snapshot this program can read: " << reason << '\n';
      return kExitSnapshotUnreadable;
    }
  }
  const SnapshotDiff diff = DiffSnapshots(snapshots[0], snapshots[1]);
  // With --json the whole comparison goes out as one JSON line, otherwise as terminal text. Either
  // way the exit code is success, whether or not the snapshots differ.
  if (options.Json) {
    out << json::Line(DiffDocument(diff, a, b)) << std::flush;
  } else {
    out << TerminalText(DescribeDiff(diff, a, b)) << std::flush;
  }
  return kExitSuccess;
}

}  // namespace lagunor::cli
