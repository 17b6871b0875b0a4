/*
 * Turns a manifest's JSON text into a Manifest and checks only its form. ParseManifest parses the
 * text with nlohmann::json, then reads the top-level object, each chip entry and each section
 * (through ReadSection) with Fields readers. All the readers share one optional Fault, so the
 * first fault found is the one reported and later faults are dropped. Reading goes on after a
 * fault with default values, but a section is added only while no fault is set. The result carries
 * the fault as "where: what". Image paths and the output path are resolved against the manifest's
 * folder.
 */
#include "app/pack/manifest.h"

#include <filesystem>
#include <initializer_list>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "instrument/chip_table.h"

namespace lagunor::pack {

namespace {

using nlohmann::json;

// A refusal: where, then what.
struct Fault {
  // Where names the object, such as "section 2, \"image\"". What is the field in quotes followed
  // by the complaint.
  std::string Where;
  std::string What;
};

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Gives the JSON type in the words the fault messages use. Unsigned numbers also count as integers
// here, so both read as "a whole number".
std::string TypeName(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "true or false";
  if (v.is_number_integer() || v.is_number_unsigned()) return "a whole number";
  if (v.is_number()) return "a number with a fraction";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  return "an object";
}

// The fields of one object of the manifest, read with their checks. The
// first fault found stands.
class Fields {
 public:
  // A value that is not an object records a fault at once. After that, Has is false for every
  // name, so later reads find each field missing, but that second fault is dropped.
  Fields(const json& object, std::string where, std::optional<Fault>& fault)
      : o_(object), where_(std::move(where)), fault_(fault) {
    if (!o_.is_object()) Fail("", "must be an object, not " + TypeName(o_));
  }

  // False for a non-object, which keeps `at` from being called on one.
  bool Has(const char* name) const { return o_.is_object() && o_.contains(name); }

  // Every field is one of `known` (and "comment", a note of the maker's).
  void OnlyKnown(std::initializer_list<const char*> known, const std::string& for_what = "") {
    if (!o_.is_object()) return;
    for (const auto& [key, value] : o_.items()) {
      if (key == "comment") continue;
      bool ok = false;
      for (const char* k : known) ok = ok || key == k;
      if (!ok) Fail(key, "is not a field" + (for_what.empty() ? std::string() : " of " + for_what));
    }
  }

  // Takes both signed and unsigned JSON integers. An unsigned value above INT64_MAX leaves n empty
  // and gets the range message. Example: "chip": 300 with hi 255 gives "\"chip\" must be from 1 to
  // 255", while "chip": 2.5 gives "must be a whole number, not a number with a fraction". An
  // optional field that is absent returns nothing and records no fault.
  std::optional<std::int64_t> Integer(const char* name, std::int64_t lo, std::int64_t hi, bool required = true) {
    if (!Has(name)) {
      if (required) Fail(name, "is missing");
      return std::nullopt;
    }
    const json& v = o_.at(name);
    std::optional<std::int64_t> n;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      n = v.get<std::int64_t>();
    } else {
      Fail(name, "must be a whole number, not " + TypeName(v));
      return std::nullopt;
    }
    if (!n || *n < lo || *n > hi) {
      Fail(name, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
      return std::nullopt;
    }
    return n;
  }

  std::optional<std::string> Text(const char* name, bool required = true) {
    if (!Has(name)) {
      if (required) Fail(name, "is missing");
      return std::nullopt;
    }
    const json& v = o_.at(name);
    if (!v.is_string()) {
      Fail(name, "must be a text, not " + TypeName(v));
      return std::nullopt;
    }
    return v.get<std::string>();
  }

  // Only JSON true or false is taken. The texts "true" and 1 are refused with the type message.
  std::optional<bool> Flag(const char* name, bool required) {
    if (!Has(name)) {
      if (required) Fail(name, "is missing");
      return std::nullopt;
    }
    const json& v = o_.at(name);
    if (!v.is_boolean()) {
      Fail(name, "must be true or false, not " + TypeName(v));
      return std::nullopt;
    }
    return v.get<bool>();
  }

  // A fill byte: "0xFF" or "0x00" (also "FF", "00", 255 or 0).
  std::optional<std::uint8_t> Fill(const char* name, bool required) {
    if (!Has(name)) {
      if (required) Fail(name, "is missing: the byte that pads the data to whole blocks, \"0xFF\" or \"0x00\"");
      return std::nullopt;
    }
    const json& v = o_.at(name);
    if (v.is_string()) {
      const std::string t = v.get<std::string>();
      if (t == "0xFF" || t == "0xff" || t == "FF" || t == "ff") return 0xFF;
      if (t == "0x00" || t == "00") return 0x00;
    } else if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 255)) {
      return static_cast<std::uint8_t>(v.get<std::int64_t>());
    }
    Fail(name, "must be \"0xFF\" or \"0x00\"");
    return std::nullopt;
  }

  // The pointer points into the document, which Fields does not own. It is valid only while that
  // json lives, and it is null when the field is absent.
  const json* Get(const char* name) const { return Has(name) ? &o_.at(name) : nullptr; }

  // A field-less fault, as the constructor records, is only `what`. Otherwise the quoted field
  // comes first. Example: where "section 2", field "blocks" ends up as: section 2: "blocks" must
  // be from ...
  void Fail(const std::string& field, const std::string& what) {
    if (fault_) return;
    fault_ = Fault{where_, (field.empty() ? std::string() : Quoted(field) + " ") + what};
  }

 private:
  // References: the json object and the shared fault must outlive this reader.
  const json& o_;
  std::string where_;
  std::optional<Fault>& fault_;
};

// Rooted or absolute names, and any name when folder is empty, are kept as written. Others are
// joined to the folder and normalized lexically. Example: folder "rel", named "../img/a.hex" gives
// "img/a.hex".
std::string Resolve(const std::string& folder, const std::string& named) {
  namespace fs = std::filesystem;
  const fs::path p(named);
  if (folder.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return named;
  return (fs::path(folder) / p).lexically_normal().string();
}

// A file address: a whole number, or a text of hexadecimal digits after "0x".
std::optional<std::uint64_t> Address(const json& v, Fields& f) {
  // Numbers must lie in 0 to 0xFFFFFFFF, and negative values are refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 0xFFFFFFFFu ? std::optional(v.get<std::uint64_t>()) : std::nullopt;
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFF)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    // "0x" plus at most eight digits keeps the value within 32 bits. "0x" alone, or a longer text,
    // skips to the fault. Example: "0x8000" gives 32768.
    if (t.size() > 2 && t.size() <= 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      std::uint64_t a = 0;
      bool ok = true;
      for (std::size_t i = 2; i < t.size(); ++i) {
        const char c = t[i];
        // A non-hex digit marks ok false. The loop still runs to the end, adding 0 for that digit,
        // and the result is discarded.
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        ok = ok && d >= 0;
        a = a * 16 + static_cast<std::uint64_t>(d < 0 ? 0 : d);
      }
      if (ok) return a;
    }
  }
  f.Fail("address", "must be a file address from 0 to 0xFFFFFFFF (a whole number or a text such as \"0x8000\")");
  return std::nullopt;
}

// The image is either a bare file name or an object with "file", an optional "format" and an
// optional "address". Only the object form can set Address. Faults inside the object are reported
// under the section's where plus ", \"image\"".
std::optional<ImageSpec> Image(const json& v, const std::string& folder, Fields& section,
                               std::optional<Fault>& fault, const std::string& where) {
  ImageSpec out;
  std::optional<std::string> format_text;
  if (v.is_string()) {
    out.Named = v.get<std::string>();
  } else {
    Fields f(v, where + ", \"image\"", fault);
    f.OnlyKnown({"file", "format", "address"}, "an image");
    out.Named = f.Text("file").value_or("");
    format_text = f.Text("format", false);
    if (const json* a = f.Get("address")) out.Address = Address(*a, f);
    // A fault from the object's own fields ends here, before the format is worked out.
    if (fault) return std::nullopt;
  }
  // Reached with an empty name only from "" or "file": "". A missing "file" has already failed
  // above.
  if (out.Named.empty()) {
    section.Fail("image", "names no file");
    return std::nullopt;
  }
  // A stated "format" wins over the file name's extension.
  std::optional<ImageFormat> format = format_text ? FormatFromText(*format_text) : FormatFromName(out.Named);
  if (!format) {
    section.Fail("image", format_text ? "has the format " + Quoted(*format_text) + "; formats are \"binary\", \"ihex\" and \"srec\""
                                      : "has no format: name it (\"format\": \"binary\", \"ihex\" or \"srec\") or end the "
                                        "file's name in .bin, .hex or .srec (.s19, .s28, .s37)");
    return std::nullopt;
  }
  out.Format = *format;
  out.Path = Resolve(folder, out.Named);
  return out;
}

// `number` is the section's place in the list, from 1. It names the section in faults and in
// SectionLabel.
void ReadSection(const json& v, int number, const std::string& folder, Manifest& m, std::optional<Fault>& fault) {
  const std::string where = "section " + std::to_string(number);
  Fields f(v, where, fault);
  // A non-object section has already failed in the constructor, so nothing of it is read.
  if (fault) return;
  SectionSpec s;
  s.Number = number;
  const std::optional<std::string> kind = f.Text("kind");
  if (!kind) return;
  if (*kind != "W" && *kind != "M" && *kind != "N") {
    f.Fail("kind", "must be \"W\" (data), \"M\" (moved) or \"N\" (datamap values)");
    return;
  }
  // Kind is one of the three texts checked just above, so its first character identifies it.
  s.Kind = (*kind)[0];
  // Each kind has its own set of allowed fields. An "M" section refuses "image" and "fill", and an
  // "N" section refuses "start" and "blocks".
  switch (s.Kind) {
    case 'W':
      f.OnlyKnown({"kind", "id", "name", "chip", "overwrite", "version", "start", "blocks", "image", "fill"},
                  "a \"W\" section");
      break;
    case 'M':
      f.OnlyKnown({"kind", "id", "name", "chip", "version", "start", "blocks", "no_truncate"}, "an \"M\" section");
      break;
    default:
      f.OnlyKnown({"kind", "id", "name", "chip", "overwrite", "values"}, "an \"N\" section");
      break;
  }
  constexpr std::int64_t kWide = std::int64_t{1} << 40;  // ranges are the builder's to check
  s.Id = f.Integer("id", -kWide, kWide).value_or(0);
  s.Chip = f.Integer("chip", -kWide, kWide).value_or(0);
  // Without "name", the chip table's name for the ID is used. "Unknown" there means no name, which
  // is a fault.
  if (const auto name = f.Text("name", false)) {
    s.Name = *name;
  } else if (!fault) {
    // An ID outside the 32-bit range is looked up as 0.
    const std::string known = SectionName(static_cast<std::int32_t>(s.Id >= INT32_MIN && s.Id <= INT32_MAX ? s.Id : 0));
    if (known == "Unknown") {
      f.Fail("name", "is missing: section ID " + std::to_string(s.Id) + " has no name of its own");
    } else {
      s.Name = known;
    }
  }
  // "overwrite" is optional for "W" and "N". OverwriteGiven records that it was written, so the
  // default true stays apart from a stated true.
  if (s.Kind != 'M') {
    if (const auto o = f.Flag("overwrite", false)) {
      s.Overwrite = *o;
      s.OverwriteGiven = true;
    }
  }
  if (s.Kind != 'N') {
    s.Version = f.Integer("version", -kWide, kWide).value_or(0);
    s.Start = f.Integer("start", -kWide, kWide).value_or(0);
    // "blocks" is required only for "M". For "W" it stays empty when not stated.
    s.Blocks = f.Integer("blocks", -kWide, kWide, s.Kind == 'M');
  }
  // "no_truncate" must be stated for every "M" section.
  if (s.Kind == 'M') s.NoTruncate = f.Flag("no_truncate", true).value_or(false);
  if (s.Kind == 'W') {
    s.Fill = f.Fill("fill", false);
    if (const json* image = f.Get("image")) {
      s.Image = Image(*image, folder, f, fault, where);
    } else if (!s.Blocks || *s.Blocks != 0) {
      f.Fail("image", "is missing: a \"W\" section takes its data from an image (only one of \"blocks\": 0 has none)");
    }
  }
  if (s.Kind == 'N') {
    const json* values = f.Get("values");
    // Each of the four values must be an integer from 0 to 65535. The first bad one records the
    // fault and stops the loop.
    if (values == nullptr || !values->is_array() || values->size() != 4) {
      f.Fail("values", "must be a list of four whole numbers: the row's version, start, length and CRC");
    } else {
      for (std::size_t i = 0; i < 4; ++i) {
        const json& x = (*values)[i];
        if (!x.is_number_integer() || x.get<std::int64_t>() < 0 || x.get<std::int64_t>() > 65535) {
          f.Fail("values", "must be four whole numbers from 0 to 65535");
          break;
        }
        s.Values[i] = x.get<std::int64_t>();
      }
    }
  }
  // A section with any fault, even one recorded by an earlier reader, is not added.
  if (!fault) m.Sections.push_back(std::move(s));
}

}  // namespace

std::string SectionLabel(const SectionSpec& s) {
  return "section " + std::to_string(s.Number) + " (" + Quoted(s.Name) + ", ID " + std::to_string(s.Id) + ")";
}

// Returns Value even when Result is not done. The fields read before the fault, and defaults for
// the rest, stay in it.
ManifestRead ParseManifest(std::string_view text, const std::string& folder) {
  ManifestRead out;
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The byte offset comes from nlohmann::json's parse error.
    out.Result = Done::No("not JSON (at byte " + std::to_string(e.byte) + ")");
    return out;
  }
  std::optional<Fault> fault;
  Manifest& m = out.Value;
  {
    Fields f(doc, "the manifest", fault);
    f.OnlyKnown({"schema", "format_version", "product_id", "type", "fill", "output", "trusted_comment", "chips",
                 "sections"});
    const std::optional<std::string> schema = f.Text("schema");
    if (schema && *schema != kManifestSchema) f.Fail("schema", "must be " + Quoted(kManifestSchema));
    // A missing or out-of-range version falls back to 10. The fault is already recorded, so the
    // other checks only run on with that value.
    m.FormatVersion = f.Integer("format_version", 1, 10).value_or(10);
    // From format version 8 on, product_id is required. Below 8, stating it is a fault.
    if (m.FormatVersion >= 8) {
      m.ProductId = f.Integer("product_id", INT32_MIN, INT32_MAX);
    } else if (f.Has("product_id")) {
      f.Fail("product_id", "is not written by format version " + std::to_string(m.FormatVersion) +
                               " (a product ID line comes with format version 8)");
    }
    if (const auto type = f.Text("type")) {
      if (*type == "upgrade") {
        m.Type = package::PackageType::kUpgrade;
      } else if (*type == "overwrite-all") {
        m.Type = package::PackageType::kOverwriteAll;
      } else if (*type == "settings-backup") {
        m.Type = package::PackageType::kSettingsBackup;
      } else {
        f.Fail("type", "must be \"upgrade\", \"overwrite-all\" or \"settings-backup\"");
      }
      // An unknown type text leaves Type at kUpgrade, so these version checks see an upgrade.
      // Below version 4 only "upgrade" is allowed, and "settings-backup" needs version 10.
      if (m.FormatVersion < 4 && m.Type != package::PackageType::kUpgrade) {
        f.Fail("type", "must be \"upgrade\": format version " + std::to_string(m.FormatVersion) + " has no type line");
      } else if (m.FormatVersion < 10 && m.Type == package::PackageType::kSettingsBackup) {
        f.Fail("type", "\"settings-backup\" needs format version 10");
      }
    }
    m.Fill = f.Fill("fill", true).value_or(0xFF);
    // "output": "" counts as not named. Run then needs -o, unless it is a dry run.
    if (const auto o = f.Text("output", false)) m.Output = o->empty() ? std::string() : Resolve(folder, *o);
    if (const auto c = f.Text("trusted_comment", false)) {
      // The trusted comment must hold no CR or LF.
      if (c->find_first_of("\r\n") != std::string::npos) f.Fail("trusted_comment", "must be one line");
      m.TrustedComment = *c;
    }
    const json* chips = f.Get("chips");
    if (chips == nullptr || !chips->is_array() || chips->empty()) {
      f.Fail("chips", "must list the instrument's chips: chip, blocks, datamap_start and datamap_blocks of each");
    }
    const json* sections = f.Get("sections");
    if (sections == nullptr || !sections->is_array()) f.Fail("sections", "must be a list of the package's sections");
    // This early return makes sure chips and sections point to arrays (chips non-empty) before the
    // loops below use them.
    if (fault) {
      out.Result = Done::No(fault->Where + ": " + fault->What);
      return out;
    }
    // The chip numbers seen so far, for finding a chip described twice.
    std::set<std::int64_t> numbers;
    for (std::size_t i = 0; i < chips->size() && !fault; ++i) {
      Fields c((*chips)[i], "chip entry " + std::to_string(i + 1), fault);
      c.OnlyKnown({"chip", "blocks", "datamap_start", "datamap_blocks"}, "a chip");
      ChipSpec spec;
      spec.Chip = c.Integer("chip", 1, 255).value_or(1);
      spec.Blocks = c.Integer("blocks", 1, 65536).value_or(1);
      spec.DatamapStart = c.Integer("datamap_start", 0, 65535).value_or(0);
      spec.DatamapBlocks = c.Integer("datamap_blocks", 1, 65536).value_or(1);
      // Example: blocks 256, datamap_start 250 and datamap_blocks 8 make 258 > 256, which is
      // refused. The check runs only while no range fault is set, because defaults stand in for
      // bad values.
      if (!fault && spec.DatamapStart + spec.DatamapBlocks > spec.Blocks)
        c.Fail("", "the datamap (datamap_start, datamap_blocks) runs past the chip's last block");
      if (!fault && !numbers.insert(spec.Chip).second) c.Fail("chip", "is described twice");
      // The entry is stored even after a fault. The Result then marks the whole read as refused.
      m.Chips.push_back(spec);
    }
    // Sections are read in order and reading stops after the first fault.
    for (std::size_t i = 0; i < sections->size() && !fault; ++i)
      ReadSection((*sections)[i], static_cast<int>(i + 1), folder, m, fault);
  }
  if (fault) out.Result = Done::No(fault->Where + ": " + fault->What);
  return out;
}

}  // namespace lagunor::pack
