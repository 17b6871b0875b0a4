/*
 * Reads the simulator's configuration from JSON and turns it into a `Config`, from either a
 * hand-written config or a snapshot file, and also renders configs back as help text, fault text
 * and a JSON summary. `ParseConfig` and `ParseSnapshot` both go through `ParseWith`. `ParseWith`
 * parses the text and hands the tree to `ParseRoot` or `ParseSnapshotRoot`. Those walk the tree
 * with the `Get*` helpers, which throw `ParseError` at the first problem, carrying a dotted path
 * such as "chips[1].flash[0].start". `ParseWith` catches that error, then runs `Validate` on the
 * finished `Config`, which returns the first error text or an empty one. Fault modes in every form
 * (command-line text, JSON objects, names and printed text) are looked up in the single `kFaults`
 * table.
 */
#include "sim/config.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "sim/wire.h"

namespace lagunor::sim {
namespace {

using json = nlohmann::json;

// One row per fault mode: the enum value, the name used in text and JSON, and the argument it
// takes (none, a probability P, or a count N). `Arg` selects `ParseFault`'s switch case, decides
// which of "p" and "n" `ParseFaultJson` requires or rejects, and decides how `FaultText` writes
// the fault back.
struct FaultInfo {
  FaultMode Mode;
  const char* Name;
  enum { kNone, kProbability, kCount } Arg;
};
// `FindFault`, `KnownFaults`, `FaultName` and `FaultText` all scan this table in order. A mode
// listed here becomes accepted both as "name:arg" text and as a JSON object.
constexpr FaultInfo kFaults[] = {
    {FaultMode::kCorruptRx, "corrupt-rx", FaultInfo::kProbability},
    {FaultMode::kCorruptTx, "corrupt-tx", FaultInfo::kProbability},
    {FaultMode::kNak, "nak", FaultInfo::kProbability},
    {FaultMode::kSilent, "silent", FaultInfo::kNone},
    {FaultMode::kSilentAfterWrites, "silent-after-writes", FaultInfo::kCount},
    {FaultMode::kStrayControl, "stray-control", FaultInfo::kProbability},
    {FaultMode::kErrorReport, "error-report", FaultInfo::kProbability},
    {FaultMode::kDropAck, "drop-ack", FaultInfo::kProbability},
    {FaultMode::kBadWrite, "bad-write", FaultInfo::kProbability},
    {FaultMode::kBadWriteAt, "bad-write-at", FaultInfo::kCount},
};

// Exact, case-sensitive match on the name. It returns nullptr for an unknown name, and both
// callers turn that into an error listing `KnownFaults()`.
const FaultInfo* FindFault(const std::string& name) {
  for (const FaultInfo& info : kFaults) {
    if (name == info.Name) return &info;
  }
  return nullptr;
}

// Gives "corrupt-rx, corrupt-tx, nak, ..." in table order, for the unknown-mode error texts.
std::string KnownFaults() {
  std::string known;
  for (const FaultInfo& info : kFaults) known += (known.empty() ? "" : ", ") + std::string(info.Name);
  return known;
}

// Parsing reports its first problem by throwing this; the public functions
// turn it into an error text.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing stops parsing at the first problem. The message is "path: what", for example
// "chips[1].flash[0].start: must be a block number 0..65535". `ParseWith` catches it and returns
// it as the error text.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw ParseError(path + ": " + what);
}

// Comma-separated list of the allowed keys, used in the unknown-key message.
std::string Join(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Rejects a value that is not an object, and rejects any key outside `keys`, so a misspelt key
// fails instead of being ignored. An empty path means the root: the object error then names "the
// configuration", and an unknown key is reported bare, as in "sedd: unknown key (known keys: seed,
// ...)". Required keys are not checked here; each caller checks its own.
void CheckObject(const json& v, const std::string& path, std::initializer_list<const char*> keys) {
  if (!v.is_object()) Fail(path.empty() ? "the configuration" : path, "must be an object");
  for (const auto& item : v.items()) {
    bool known = false;
    for (const char* k : keys) known = known || item.key() == k;
    if (!known) Fail((path.empty() ? "" : path + ".") + item.key(), "unknown key (known keys: " + Join(keys) + ")");
  }
}

// Integers are JSON integers or strings holding a decimal or 0x-prefixed
// hexadecimal number ("0x0100"), which reads better for 16-bit fields.
std::int64_t GetInt(const json& v, const std::string& path) {
  // Unsigned JSON numbers above INT64_MAX are rejected rather than wrapped into negative values.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) Fail(path, "number too large");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Exactly "0x" is too short to count as hex, so it is read as decimal and fails on 'x'. A
    // string carries no sign, so "-5" is rejected while the JSON number -5 is accepted.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    // Capping at 15 digits keeps `stoll` within range: 15 hex digits stay below 2^60, and 15
    // decimal digits stay below 10^15. An empty string fails here.
    bool ok = !digits.empty() && digits.size() <= 15;
    for (char c : digits) ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                          : std::isdigit(static_cast<unsigned char>(c)) != 0);
    if (ok) return std::stoll(digits, nullptr, hex ? 16 : 10);
  }
  // Non-integral JSON numbers such as 1.5 also end up here, as do booleans and null.
  Fail(path, "must be an integer (a number, or a string such as \"0x1F\")");
}

// Unsigned JSON numbers keep their full 64-bit range. Other forms go through `GetInt` and must not
// be negative, so a seed of "0xFF" is accepted.
std::uint64_t GetSeed(const json& v, const std::string& path) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const std::int64_t i = GetInt(v, path);
  if (i < 0) Fail(path, "must not be negative");
  return static_cast<std::uint64_t>(i);
}

// Accepts JSON integers and floats alike and returns them as a double.
double GetNumber(const json& v, const std::string& path) {
  if (!v.is_number()) Fail(path, "must be a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) Fail(path, "must be a finite number");
  return d;
}

bool GetBool(const json& v, const std::string& path) {
  if (!v.is_boolean()) Fail(path, "must be true or false");
  return v.get<bool>();
}

std::string GetString(const json& v, const std::string& path) {
  if (!v.is_string()) Fail(path, "must be a string");
  return v.get<std::string>();
}

// Hex text: pairs of hexadecimal digits, either case; blanks are ignored.
std::vector<std::uint8_t> GetHex(const json& v, const std::string& path) {
  // Blanks are skipped anywhere, even inside a pair, so "A 5" gives the byte 0xA5. An empty string
  // gives an empty vector, and the caller decides whether that is allowed.
  const std::string s = GetString(v, path);
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(path, std::string("'") + c + "' is not a hexadecimal digit");
    digits += c;
  }
  if (digits.size() % 2 != 0) Fail(path, "odd number of hexadecimal digits");
  std::vector<std::uint8_t> out;
  // Each pair is read in base 16, so "a55A" gives {0xA5, 0x5A}.
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Returns the same value it was given, so the caller can index it once it is known to be an array.
const json& GetArray(const json& v, const std::string& path) {
  if (!v.is_array()) Fail(path, "must be an array");
  return v;
}

// Builds element paths such as "chips[2]" or "chips[0].flash[3]".
std::string At(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Both keys are required. The smallest exponent, 6, is 64 bytes, which the error text calls one
// block. The count is limited to 1..2047.
EraseRun ParseEraseRun(const json& v, const std::string& path) {
  CheckObject(v, path, {"size_exp", "count"});
  if (!v.contains("size_exp")) Fail(path, "missing \"size_exp\"");
  if (!v.contains("count")) Fail(path, "missing \"count\"");
  EraseRun r;
  const std::int64_t k = GetInt(v["size_exp"], path + ".size_exp");
  const std::int64_t n = GetInt(v["count"], path + ".count");
  if (k < 6 || k > 31) Fail(path + ".size_exp", "must be 6..31 (a unit is 2^size_exp bytes, at least one block)");
  if (n < 1 || n > 2047) Fail(path + ".count", "must be 1..2047");
  r.SizeExp = static_cast<int>(k);
  r.Count = static_cast<int>(n);
  return r;
}

// Exactly one of "hex", "fill" or "random" must be given. Only the start block (0..65535) is
// checked here; whether start+count fits the chip is left to `ValidateChip`, which knows the
// chip's size.
FlashFill ParseFlashFill(const json& v, const std::string& path) {
  CheckObject(v, path, {"start", "count", "hex", "fill", "random"});
  if (!v.contains("start")) Fail(path, "missing \"start\" (first block)");
  // Counts which of the three kind keys are present, so both zero and two or more are rejected.
  const int kinds = static_cast<int>(v.contains("hex")) + static_cast<int>(v.contains("fill")) +
                    static_cast<int>(v.contains("random"));
  if (kinds != 1) Fail(path, "needs exactly one of \"hex\", \"fill\", \"random\"");
  FlashFill f;
  const std::int64_t start = GetInt(v["start"], path + ".start");
  if (start < 0 || start > 65535) Fail(path + ".start", "must be a block number 0..65535");
  f.Start = static_cast<std::uint32_t>(start);
  if (v.contains("hex")) {
    f.Kind = FlashFill::Kind::kHex;
    f.Bytes = GetHex(v["hex"], path + ".hex");
    if (f.Bytes.empty() || f.Bytes.size() % kBlockSize != 0) {
      Fail(path + ".hex", "must hold whole blocks (a multiple of 128 hexadecimal digits)");
    }
    // With hex, the count comes from the data length: 2 * kBlockSize bytes give Count 2. A "count"
    // given as well must match it.
    f.Count = static_cast<std::uint32_t>(f.Bytes.size() / kBlockSize);
    if (v.contains("count") && GetInt(v["count"], path + ".count") != f.Count) {
      Fail(path + ".count", "does not match the length of \"hex\"");
    }
    return f;
  }
  // "fill" and "random" cover `count` blocks, 1..65536, so they need the key.
  if (!v.contains("count")) Fail(path, "missing \"count\" (number of blocks)");
  const std::int64_t count = GetInt(v["count"], path + ".count");
  if (count < 1 || count > 65536) Fail(path + ".count", "must be 1..65536");
  f.Count = static_cast<std::uint32_t>(count);
  if (v.contains("fill")) {
    f.Kind = FlashFill::Kind::kPattern;
    f.Bytes = GetHex(v["fill"], path + ".fill");
    // The pattern is 1..kBlockSize bytes; the help text says it repeats per block.
    if (f.Bytes.empty() || f.Bytes.size() > kBlockSize) Fail(path + ".fill", "must be 1 to 64 bytes of hex");
  } else {
    f.Kind = FlashFill::Kind::kRandom;
    f.Seed = GetSeed(v["random"], path + ".random");
  }
  return f;
}

// Only "id" is required. An omitted "version", "start" or "length" keeps the `EntryConfig`
// default. Each value must fit 16 bits.
EntryConfig ParseEntry(const json& v, const std::string& path) {
  CheckObject(v, path, {"id", "version", "start", "length", "crc"});
  EntryConfig e;
  // Shared reader for the four 16-bit fields. A missing optional key leaves `out` untouched.
  auto field = [&](const char* key, bool required, int& out) {
    if (!v.contains(key)) {
      if (required) Fail(path, std::string("missing \"") + key + "\"");
      return;
    }
    const std::int64_t x = GetInt(v[key], path + "." + key);
    if (x < 0 || x > 65535) Fail(path + "." + key, "must be 0..65535 (a 16-bit field)");
    out = static_cast<int>(x);
  };
  field("id", true, e.ID);
  field("version", false, e.Version);
  field("start", false, e.Start);
  field("length", false, e.Length);
  // An absent "crc", or exactly "auto", leaves `e.Crc` empty, which means computed. Any other
  // string goes through `GetInt`, so "0x1F" is accepted and "Auto" fails as not an integer.
  if (v.contains("crc") && !(v["crc"].is_string() && v["crc"].get<std::string>() == "auto")) {
    const std::int64_t c = GetInt(v["crc"], path + ".crc");
    if (c < 0 || c > 65535) Fail(path + ".crc", "must be 0..65535 or \"auto\"");
    e.Crc = static_cast<int>(c);
  }
  return e;
}

// Every key is optional. The order matters: the default for `EraseFlag` is derived from the parsed
// erase units, and only after that does an explicit "erase_flag" override it.
ChipConfig ParseChip(const json& v, const std::string& path) {
  CheckObject(v, path, {"takes_eot", "big", "erase_units", "erase_flag", "datamap_start", "datamap_blocks",
                        "absent", "flash", "datamap", "datamap_hex"});
  ChipConfig c;
  if (v.contains("takes_eot")) c.TakesEot = GetBool(v["takes_eot"], path + ".takes_eot");
  if (v.contains("big")) c.Big = GetBool(v["big"], path + ".big");
  if (v.contains("absent")) c.Absent = GetBool(v["absent"], path + ".absent");
  if (v.contains("erase_units")) {
    const json& a = GetArray(v["erase_units"], path + ".erase_units");
    // The same 28-run limit is enforced again by `ValidateChip` for configs built in code.
    if (a.size() > 28) Fail(path + ".erase_units", "at most 28 runs fit in the chip description");
    for (std::size_t i = 0; i < a.size(); ++i) c.EraseUnits.push_back(ParseEraseRun(a[i], At(path + ".erase_units", i)));
  }
  // A chip with erase units gets flag bit 2 by default. For example, "erase_units": [] with no
  // "erase_flag" gives false.
  c.EraseFlag = !c.EraseUnits.empty();
  if (v.contains("erase_flag")) c.EraseFlag = GetBool(v["erase_flag"], path + ".erase_flag");
  // The conditional picks which field receives the value, so both keys share one range check.
  for (const char* key : {"datamap_start", "datamap_blocks"}) {
    if (!v.contains(key)) continue;
    const std::int64_t x = GetInt(v[key], path + "." + key);
    if (x < 0 || x > 65535) Fail(path + "." + key, "must be 0..65535");
    (std::string(key) == "datamap_start" ? c.DatamapStart : c.DatamapBlocks) = static_cast<int>(x);
  }
  if (v.contains("flash")) {
    const json& a = GetArray(v["flash"], path + ".flash");
    for (std::size_t i = 0; i < a.size(); ++i) c.Flash.push_back(ParseFlashFill(a[i], At(path + ".flash", i)));
  }
  // An entry list and a raw image both describe the datamap blocks, so only one may be given.
  if (v.contains("datamap") && v.contains("datamap_hex")) {
    Fail(path, "give either \"datamap\" (entries) or \"datamap_hex\" (a raw image), not both");
  }
  if (v.contains("datamap")) {
    const json& a = GetArray(v["datamap"], path + ".datamap");
    // `emplace` makes even "datamap": [] a present, empty entry list. That differs from leaving
    // the key out, where the datamap blocks keep what "flash" put there.
    c.Datamap.emplace();
    for (std::size_t i = 0; i < a.size(); ++i) c.Datamap->push_back(ParseEntry(a[i], At(path + ".datamap", i)));
  }
  if (v.contains("datamap_hex")) c.DatamapImage = GetHex(v["datamap_hex"], path + ".datamap_hex");
  return c;
}

// The string form goes through `ParseFault`, exactly like the command line. The object form needs
// "mode" plus exactly the argument its row takes. For example, {"mode": "nak"} fails with "nak
// needs "p"", and {"mode": "silent", "n": 1} fails at ".n".
Fault ParseFaultJson(const json& v, const std::string& path) {
  if (v.is_string()) {
    FaultResult r = ParseFault(v.get<std::string>());
    if (!r.Fault) Fail(path, r.Error);
    return *r.Fault;
  }
  CheckObject(v, path, {"mode", "p", "n"});
  if (!v.contains("mode")) Fail(path, "missing \"mode\"");
  const std::string name = GetString(v["mode"], path + ".mode");
  const FaultInfo* info = FindFault(name);
  if (!info) Fail(path + ".mode", "unknown fault mode \"" + name + "\" (known: " + KnownFaults() + ")");
  Fault f;
  f.Mode = info->Mode;
  const bool takes_p = info->Arg == FaultInfo::kProbability;
  const bool takes_n = info->Arg == FaultInfo::kCount;
  if (v.contains("p")) {
    if (!takes_p) Fail(path + ".p", FaultName(f.Mode) + " takes no probability");
    f.P = GetNumber(v["p"], path + ".p");
    if (f.P < 0 || f.P > 1) Fail(path + ".p", "must be a probability between 0 and 1");
  } else if (takes_p) {
    Fail(path, FaultName(f.Mode) + " needs \"p\" (a probability)");
  }
  if (v.contains("n")) {
    if (!takes_n) Fail(path + ".n", FaultName(f.Mode) + " takes no count");
    const std::int64_t n = GetInt(v["n"], path + ".n");
    // Capping at INT32_MAX keeps the value intact when it is cast to `int`.
    if (n < 0 || n > INT32_MAX) Fail(path + ".n", "must be a count of writes, 0 or more");
    f.N = static_cast<int>(n);
  } else if (takes_n) {
    Fail(path, FaultName(f.Mode) + " needs \"n\" (a count of writes)");
  }
  return f;
}

// Keys that are left out keep the `Config` defaults. `int_field` writes only when the key is
// present, and only after its range check.
Config ParseRoot(const json& root) {
  CheckObject(root, "", {"seed", "baud", "block_program_ms", "restart_ms", "idle_text", "idle_interval_ms",
                               "wake_min_ms", "wake_max_ms", "master_eot", "chips", "faults"});
  Config c;
  if (root.contains("seed")) c.Seed = GetSeed(root["seed"], "seed");
  auto int_field = [&](const char* key, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    if (!root.contains(key)) return;
    const std::int64_t x = GetInt(root[key], key);
    if (x < lo || x > hi) Fail(key, "must be " + std::to_string(lo) + ".." + std::to_string(hi));
    out = x;
  };
  // `baud` goes through an int64 temporary because `int_field` takes `std::int64_t&`. The other
  // `int_field` targets bind to that reference directly, so those `Config` fields are int64.
  std::int64_t baud = c.Baud;
  int_field("baud", 0, 4000000, baud);
  c.Baud = static_cast<int>(baud);
  if (root.contains("block_program_ms")) {
    const double ms = GetNumber(root["block_program_ms"], "block_program_ms");
    if (ms < 0 || ms > 60000) Fail("block_program_ms", "must be 0..60000");
    // Fractional milliseconds are allowed and stored as rounded microseconds, so 2.5 becomes 2500
    // µs.
    c.BlockProgramUs = std::llround(ms * 1000);
  }
  int_field("restart_ms", 0, 600000, c.RestartMs);
  if (root.contains("idle_text")) c.IdleText = GetString(root["idle_text"], "idle_text");
  int_field("idle_interval_ms", 1, 60000, c.IdleIntervalMs);
  int_field("wake_min_ms", 0, 60000, c.WakeMinMs);
  int_field("wake_max_ms", 0, 60000, c.WakeMaxMs);
  if (root.contains("master_eot")) {
    const std::string m = GetString(root["master_eot"], "master_eot");
    if (!ParseMasterEot(m, c.MasterEot)) Fail("master_eot", "must be \"session-ends\" or \"session-stays\"");
  }
  // An empty "chips" array passes here, but `Validate` then rejects a chip count of 0.
  if (!root.contains("chips")) Fail("chips", "missing: the instrument needs at least one chip");
  const json& chips = GetArray(root["chips"], "chips");
  for (std::size_t i = 0; i < chips.size(); ++i) c.Chips.push_back(ParseChip(chips[i], At("chips", i)));
  if (root.contains("faults")) {
    const json& faults = GetArray(root["faults"], "faults");
    for (std::size_t i = 0; i < faults.size(); ++i) c.Faults.push_back(ParseFaultJson(faults[i], At("faults", i)));
  }
  return c;
}

// A snapshot's chip: its description and the blocks it holds, as
// consecutive runs of hex fills.
ChipConfig ParseSnapshotChip(const json& v, const std::string& path) {
  // A snapshot chip is strict: when "present" is false, the chip becomes absent and every other
  // key is ignored. Otherwise all seven keys below are required. Unknown keys are not rejected, so
  // the "chip" number that `ParseSnapshotRoot` reads can sit in the same object.
  if (!v.is_object()) Fail(path, "must be an object");
  ChipConfig c;
  if (!v.contains("present")) Fail(path, "missing \"present\"");
  if (!GetBool(v["present"], path + ".present")) {
    c.Absent = true;
    return c;
  }
  for (const char* key : {"blocks", "datamap_start", "datamap_blocks", "takes_eot", "erase_units", "erase_unit_bytes",
                          "flash"}) {
    if (!v.contains(key)) Fail(path, std::string("missing \"") + key + "\"");
  }
  const std::int64_t blocks = GetInt(v["blocks"], path + ".blocks");
  // Only the two chip sizes the config form knows are accepted, and 65536 sets `Big`.
  if (blocks != 256 && blocks != 65536) Fail(path + ".blocks", "must be 256 or 65536");
  c.Big = blocks == 65536;
  c.TakesEot = GetBool(v["takes_eot"], path + ".takes_eot");
  for (const char* key : {"datamap_start", "datamap_blocks"}) {
    const std::int64_t x = GetInt(v[key], path + "." + key);
    if (x < 0 || x > 65535) Fail(path + "." + key, "must be 0..65535");
    (std::string(key) == "datamap_start" ? c.DatamapStart : c.DatamapBlocks) = static_cast<int>(x);
  }
  // Unit sizes in bytes, as the chip listed them, become runs of 2^k.
  const json& units = GetArray(v["erase_unit_bytes"], path + ".erase_unit_bytes");
  // The exponent k is found by scanning 6..31. Consecutive equal sizes extend the last run until
  // it holds 2047 units, and then a new run starts. For example, [1024, 1024, 8192] gives {10, 2}
  // and {13, 1}.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::int64_t bytes = GetInt(units[i], At(path + ".erase_unit_bytes", i));
    int k = 6;
    while (k <= 31 && (std::int64_t{1} << k) != bytes) ++k;
    if (k > 31) Fail(At(path + ".erase_unit_bytes", i), "must be a power of two from 64 to 2^31 bytes");
    if (!c.EraseUnits.empty() && c.EraseUnits.back().SizeExp == k && c.EraseUnits.back().Count < 2047) {
      ++c.EraseUnits.back().Count;
    } else {
      c.EraseUnits.push_back(EraseRun{k, 1});
    }
  }
  // In a snapshot, "erase_units" is the boolean flag bit, while the unit sizes come from
  // "erase_unit_bytes".
  c.EraseFlag = GetBool(v["erase_units"], path + ".erase_units");
  const json& flash = GetArray(v["flash"], path + ".flash");
  // `previous` starting at -1 lets block 0 come first. After that, block numbers must strictly
  // ascend and stay below the chip's block count.
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < flash.size(); ++i) {
    const std::string p = At(path + ".flash", i);
    CheckObject(flash[i], p, {"block", "hex"});
    if (!flash[i].contains("block") || !flash[i].contains("hex")) Fail(p, "needs \"block\" and \"hex\"");
    const std::int64_t block = GetInt(flash[i]["block"], p + ".block");
    if (block <= previous || block >= blocks) {
      Fail(p + ".block", std::to_string(block) + ": blocks must ascend and lie on the chip's " +
                             std::to_string(blocks) + " blocks");
    }
    std::vector<std::uint8_t> bytes = GetHex(flash[i]["hex"], p + ".hex");
    if (bytes.size() != kBlockSize) Fail(p + ".hex", "must be one block (128 hexadecimal digits)");
    // Adjacent blocks join one hex run, so blocks 5, 6, 7 and 9 give a run starting at 5 with
    // Count 3 and another starting at 9 with Count 1.
    if (!c.Flash.empty() && block == previous + 1) {
      FlashFill& run = c.Flash.back();
      run.Bytes.insert(run.Bytes.end(), bytes.begin(), bytes.end());
      ++run.Count;
    } else {
      FlashFill f;
      f.Kind = FlashFill::Kind::kHex;
      f.Start = static_cast<std::uint32_t>(block);
      f.Count = 1;
      f.Bytes = std::move(bytes);
      c.Flash.push_back(std::move(f));
    }
    previous = block;
  }
  return c;
}

// Only the chips are read from a snapshot. Every other `Config` field keeps its default.
Config ParseSnapshotRoot(const json& root) {
  if (!root.is_object()) Fail("the snapshot", "must be an object");
  // A "schema" that is absent or not a string counts as missing, which gives the "not a snapshot"
  // message.
  const std::string schema =
      root.contains("schema") && root["schema"].is_string() ? root["schema"].get<std::string>() : std::string();
  if (schema != "lagunor-update/snapshot/1") {
    Fail("schema", schema.empty() ? "missing: not a snapshot of lagunor-update-cli --snapshot"
                                  : "\"" + schema + "\" is not \"lagunor-update/snapshot/1\"");
  }
  if (!root.contains("chips")) Fail("chips", "missing");
  const json& chips = GetArray(root["chips"], "chips");
  Config c;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const std::string path = At("chips", i);
    if (!chips[i].is_object() || !chips[i].contains("chip")) Fail(path, "missing \"chip\"");
    // Snapshot chips are numbered from 1, while paths stay 0-based: chips[0] must carry "chip": 1.
    if (GetInt(chips[i]["chip"], path + ".chip") != static_cast<std::int64_t>(i) + 1) {
      Fail(path + ".chip", "chips must be numbered 1, 2, ... in order");
    }
    c.Chips.push_back(ParseSnapshotChip(chips[i], path));
  }
  return c;
}

// Formats a message such as "baud: -1 is out of range 0..4000000".
std::string RangeError(const std::string& where, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return where + ": " + std::to_string(value) + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
}

// Checks one chip once its block count is known, and also repeats the parse-time limits for
// configs built in code. It returns the first error text, or an empty string.
std::string ValidateChip(const ChipConfig& c, const std::string& path) {
  const std::int64_t blocks = c.BlockCount();
  if (c.EraseUnits.size() > 28) return path + ".erase_units: at most 28 runs fit in the chip description";
  for (std::size_t i = 0; i < c.EraseUnits.size(); ++i) {
    const EraseRun& r = c.EraseUnits[i];
    const std::string p = At(path + ".erase_units", i);
    if (r.SizeExp < 6 || r.SizeExp > 31) return RangeError(p + ".size_exp", r.SizeExp, 6, 31);
    if (r.Count < 1 || r.Count > 2047) return RangeError(p + ".count", r.Count, 1, 2047);
  }
  // The sum is taken in int64 so large fields cannot overflow. For example, start 248 with 2
  // blocks ends at block 249, which fits a 256-block chip.
  if (c.DatamapStart < 0 || c.DatamapBlocks < 0 || c.DatamapStart + std::int64_t{c.DatamapBlocks} > blocks) {
    return path + ": datamap blocks " + std::to_string(c.DatamapStart) + ".." +
           std::to_string(std::int64_t{c.DatamapStart} + c.DatamapBlocks - 1) + " do not fit in the chip's " +
           std::to_string(blocks) + " blocks";
  }
  for (std::size_t i = 0; i < c.Flash.size(); ++i) {
    const FlashFill& f = c.Flash[i];
    const std::string p = At(path + ".flash", i);
    // A fill must cover at least one block and end within the chip. Start 65535 with Count 2 on a
    // 65536-block chip fails.
    if (f.Count < 1 || std::int64_t{f.Start} + f.Count > blocks) {
      return p + ": blocks " + std::to_string(f.Start) + ".." + std::to_string(std::int64_t{f.Start} + f.Count - 1) +
             " do not fit in the chip's " + std::to_string(blocks) + " blocks";
    }
    // A hex fill must hold exactly Count whole blocks.
    if (f.Kind == FlashFill::Kind::kHex && f.Bytes.size() != std::size_t{f.Count} * kBlockSize) {
      return p + ".hex: must hold exactly " + std::to_string(f.Count) + " blocks";
    }
    if (f.Kind == FlashFill::Kind::kPattern && (f.Bytes.empty() || f.Bytes.size() > kBlockSize)) {
      return p + ".fill: must be 1 to 64 bytes";
    }
  }
  // The bytes available to the datamap image.
  const std::int64_t room = std::int64_t{c.DatamapBlocks} * static_cast<std::int64_t>(kBlockSize);
  if (c.Datamap && c.DatamapImage) return path + ": give either datamap entries or a raw datamap image, not both";
  if (c.Datamap) {
    // The image is an entry count followed by 10 bytes per entry, so `need` is 2 + 10 per entry.
    // The sample's chip 0 has six entries, which need 62 bytes.
    const std::int64_t need = 2 + 10 * static_cast<std::int64_t>(c.Datamap->size());
    if (need > room) {
      return path + ".datamap: " + std::to_string(c.Datamap->size()) + " entries need " + std::to_string(need) +
             " bytes but the " + std::to_string(c.DatamapBlocks) + " datamap blocks hold " + std::to_string(room);
    }
    for (std::size_t i = 0; i < c.Datamap->size(); ++i) {
      const EntryConfig& e = (*c.Datamap)[i];
      const std::string p = At(path + ".datamap", i);
      for (int x : {e.ID, e.Version, e.Start, e.Length}) {
        if (x < 0 || x > 65535) return p + ": fields must be 0..65535";
      }
      if (e.Crc && (*e.Crc < 0 || *e.Crc > 65535)) return RangeError(p + ".crc", *e.Crc, 0, 65535);
      // Only a computed CRC must read blocks on the chip. An entry with a fixed CRC may point
      // anywhere, like the sample's start 12345 on a 256-block chip.
      if (!e.Crc && std::int64_t{e.Start} + e.Length > blocks) {
        return p + ": \"auto\" CRC over blocks " + std::to_string(e.Start) + ".." +
               std::to_string(std::int64_t{e.Start} + e.Length - 1) + " outside the chip's " +
               std::to_string(blocks) + " blocks";
      }
    }
  }
  // A raw image may be shorter than the room; it must not be longer.
  if (c.DatamapImage && static_cast<std::int64_t>(c.DatamapImage->size()) > room) {
    return path + ".datamap_hex: " + std::to_string(c.DatamapImage->size()) + " bytes do not fit in the " +
           std::to_string(c.DatamapBlocks) + " datamap blocks (" + std::to_string(room) + " bytes)";
  }
  return {};
}

}  // namespace

// Checks a whole `Config` against the same limits the parsers apply, so a config built in code is
// held to the same rules. It returns the first error text, or an empty string when the config is
// acceptable.
std::string Validate(const Config& c) {
  if (c.Baud < 0 || c.Baud > 4000000) return RangeError("baud", c.Baud, 0, 4000000);
  if (c.BlockProgramUs < 0 || c.BlockProgramUs > 60000000) return "block_program_ms: must be 0..60000";
  if (c.RestartMs < 0 || c.RestartMs > 600000) return RangeError("restart_ms", c.RestartMs, 0, 600000);
  if (c.IdleIntervalMs < 1 || c.IdleIntervalMs > 60000) {
    return RangeError("idle_interval_ms", c.IdleIntervalMs, 1, 60000);
  }
  if (c.WakeMinMs < 0 || c.WakeMaxMs > 60000 || c.WakeMinMs > c.WakeMaxMs) {
    return "wake_min_ms, wake_max_ms: need 0 <= wake_min_ms <= wake_max_ms <= 60000";
  }
  // 1..255 chips, as the text says the chip count is a single byte.
  if (c.Chips.empty() || c.Chips.size() > 255) {
    return "chips: " + std::to_string(c.Chips.size()) + " chips; the chip count byte allows 1..255";
  }
  for (std::size_t i = 0; i < c.Chips.size(); ++i) {
    std::string e = ValidateChip(c.Chips[i], At("chips", i));
    if (!e.empty()) return e;
  }
  for (std::size_t i = 0; i < c.Faults.size(); ++i) {
    const Fault& f = c.Faults[i];
    // NaN fails both range comparisons, so it needs the explicit `isnan` check.
    if (f.P < 0 || f.P > 1 || std::isnan(f.P)) return At("faults", i) + ": probability must be between 0 and 1";
    if (f.N < 0) return At("faults", i) + ": count must be 0 or more";
  }
  return {};
}

namespace {

// Parses `json_text` with `parse_root` and validates what it made.
ConfigResult ParseWith(const std::string& json_text, Config (*parse_root)(const json&)) {
  // The result carries either a `Config` or an `Error`. Invalid JSON gets the prefix "not valid
  // JSON: ". The first `ParseError` becomes the error text. The `Config` is set only when
  // `Validate` finds nothing.
  ConfigResult r;
  const ParsedJson parsed = ParseJson(json_text);
  if (!parsed.Ok()) {
    r.Error = "not valid JSON: " + parsed.Error;
    return r;
  }
  const json& root = parsed.Value;
  try {
    Config c = parse_root(root);
    r.Error = Validate(c);
    if (r.Error.empty()) r.Config = std::move(c);
  } catch (const ParseError& e) {
    r.Error = e.what();
  }
  return r;
}

}  // namespace

ConfigResult ParseConfig(const std::string& json_text) { return ParseWith(json_text, ParseRoot); }

ConfigResult ParseSnapshot(const std::string& json_text) { return ParseWith(json_text, ParseSnapshotRoot); }

// Reads the whole file as bytes. A parse or validation error is prefixed with the file path; the
// cannot-read message names the path already.
ConfigResult ParseSnapshotFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigResult{std::nullopt, "cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  ConfigResult r = ParseSnapshot(text.str());
  if (!r.Config) r.Error = path + ": " + r.Error;
  return r;
}

// Same as `ParseSnapshotFile`, but with the config format.
ConfigResult ParseConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigResult{std::nullopt, "cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  ConfigResult r = ParseConfig(text.str());
  if (!r.Config) r.Error = path + ": " + r.Error;
  return r;
}

// On an unknown text, it returns false and leaves `out` unchanged.
bool ParseMasterEot(const std::string& text, MasterEot& out) {
  if (text == "session-ends") out = MasterEot::kSessionEnds;
  else if (text == "session-stays") out = MasterEot::kSessionStays;
  else return false;
  return true;
}

// Every value other than kSessionStays is printed as "session-ends".
std::string MasterEotName(MasterEot m) { return m == MasterEot::kSessionStays ? "session-stays" : "session-ends"; }

// The name is the text before the first colon and the argument is everything after it. "nak" has
// no argument, while "nak:" has an empty one, which is rejected. Likewise "silent:" counts as
// having an argument and fails with "takes no argument".
FaultResult ParseFault(const std::string& text) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const bool has_arg = colon != std::string::npos;
  const std::string arg = has_arg ? text.substr(colon + 1) : std::string();
  const FaultInfo* info = FindFault(name);
  if (!info) return {std::nullopt, "unknown fault mode \"" + name + "\" (known: " + KnownFaults() + ")"};
  Fault f;
  f.Mode = info->Mode;
  switch (info->Arg) {
    case FaultInfo::kNone:
      if (has_arg) return {std::nullopt, name + " takes no argument"};
      return {f, {}};
    case FaultInfo::kProbability: {
      char* end = nullptr;
      const double p = std::strtod(arg.c_str(), &end);
      // `strtod` must consume the whole argument, so "0.1x" fails. The negated range test also
      // rejects NaN.
      if (arg.empty() || *end != '\0' || !(p >= 0 && p <= 1)) {
        return {std::nullopt, name + " needs a probability between 0 and 1, as in " + name + ":0.1"};
      }
      f.P = p;
      return {f, {}};
    }
    case FaultInfo::kCount: {
      // Digits only, at most nine, so `stoi` cannot overflow and no sign is accepted. For example,
      // "silent-after-writes:3" gives N = 3.
      bool ok = !arg.empty() && arg.size() <= 9;
      for (char c : arg) ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
      if (!ok) return {std::nullopt, name + " needs a count of writes, as in " + name + ":3"};
      f.N = std::stoi(arg);
      return {f, {}};
    }
  }
  // Reached only if a row's `Arg` holds none of the three cases.
  return {std::nullopt, "unknown fault mode \"" + name + "\""};
}

// Returns "?" for a mode that is not in the table.
std::string FaultName(FaultMode mode) {
  for (const FaultInfo& info : kFaults) {
    if (info.Mode == mode) return info.Name;
  }
  return "?";
}

std::string FaultText(const Fault& f) {
  for (const FaultInfo& info : kFaults) {
    if (info.Mode != f.Mode) continue;
    if (info.Arg == FaultInfo::kProbability) {
      std::ostringstream s;
      s << info.Name << ':' << f.P;
      return s.str();
    }
    if (info.Arg == FaultInfo::kCount) return std::string(info.Name) + ":" + std::to_string(f.N);
    return info.Name;
  }
  return "?";
}

// The text is built once, on the first call, and the returned reference stays valid afterwards.
// The entry version "0x0100" shows the string form of an integer.
const std::string& SampleConfigJson() {
  // Chip 0: the master, 256 blocks, no erase units. Chip 1: 65536 blocks in
  // erase units of 1 KiB (8), 8 KiB (7) and 64 KiB (63), boot-block style.
  // Serial number 12345 of product 16; code version 1.02.03; Vexa 2.01.00.
  static const std::string text = R"({
  "seed": 1,
  "baud": 115200,
  "block_program_ms": 2,
  "restart_ms": 1000,
  "idle_text": "LAGUNOR IDLE {n}",
  "idle_interval_ms": 250,
  "wake_min_ms": 50,
  "wake_max_ms": 100,
  "chips": [
    {
      "takes_eot": true,
      "big": false,
      "datamap_start": 248,
      "datamap_blocks": 2,
      "flash": [
        { "start": 0, "count": 16, "random": 19 },
        { "start": 16, "count": 96, "random": 1 },
        { "start": 224, "count": 4, "random": 5 },
        { "start": 232, "count": 4, "random": 9 }
      ],
      "datamap": [
        { "id": 19, "version": 3, "start": 0, "length": 16, "crc": "auto" },
        { "id": 1, "version": 102, "start": 16, "length": 96, "crc": "auto" },
        { "id": 5, "version": 1, "start": 224, "length": 4, "crc": "auto" },
        { "id": 9, "version": 2, "start": 232, "length": 4, "crc": "auto" },
        { "id": 12, "version": 1, "start": 2, "length": 3, "crc": 0 },
        { "id": 17, "version": "0x0100", "start": 12345, "length": 0, "crc": 0 }
      ]
    },
    {
      "takes_eot": true,
      "big": true,
      "erase_units": [
        { "size_exp": 10, "count": 8 },
        { "size_exp": 13, "count": 7 },
        { "size_exp": 16, "count": 63 }
      ],
      "datamap_start": 16,
      "datamap_blocks": 2,
      "flash": [
        { "start": 0, "count": 16, "random": 23 },
        { "start": 32, "count": 4, "random": 16 },
        { "start": 48, "count": 2, "random": 18 },
        { "start": 128, "count": 96, "random": 11 }
      ],
      "datamap": [
        { "id": 23, "version": 2, "start": 0, "length": 16, "crc": "auto" },
        { "id": 11, "version": 201, "start": 128, "length": 96, "crc": "auto" },
        { "id": 34, "version": 2, "start": 1, "length": 0, "crc": 0 },
        { "id": 16, "version": 1, "start": 32, "length": 4, "crc": "auto" },
        { "id": 18, "version": 1, "start": 48, "length": 2, "crc": "auto" }
      ]
    }
  ]
}
)";
  return text;
}

// Falls back to a default `Config` if the sample ever failed to parse or validate.
Config SampleConfig() {
  ConfigResult r = ParseConfig(SampleConfigJson());
  return r.Config ? *r.Config : Config{};  // the sample is checked by the tests
}

// Reference text for the config keys and their defaults. It is built once and returned by
// reference.
const std::string& ConfigFormatHelp() {
  static const std::string text = R"(CONFIGURATION (--config FILE, JSON; every key but "chips" is optional):
  seed              integer, default 1: seeds the wake-up delay and the faults
  baud              line speed, 10 bits a byte; 0 = bytes take no time (115200)
  block_program_ms  time to program one block before the ACK of a 'W' (2)
  restart_ms        after EOT to chip 0, silence before the idle stream (1000)
  master_eot        what EOT to chip 0 does: "session-ends" (the default) ends
                    the session, and after restart_ms the instrument idles
                    until "**"; "session-stays": the master restarts (deaf
                    for restart_ms) and then takes packets again in the same
                    session, without a wake-up
  idle_text         idle line, "{n}" = line counter; sent + CR LF ("LAGUNOR IDLE {n}")
  idle_interval_ms  one idle line every so often (250)
  wake_min_ms, wake_max_ms   the ACK to "**" comes this much later (50, 100)
  chips             array of chips, chip 0 first (1..255):
    takes_eot       true: answers EOT (flag bit 0)                     (true)
    big             true: 65536 blocks (flag bit 1), else 256          (false)
    erase_units     [{"size_exp": k, "count": n}]: n units of 2^k bytes,
                    k 6..31, n 1..2047, at most 28 runs; the units cover
                    the chip's blocks in order from block 0
    erase_flag      flag bit 2 (default: true when erase_units is not empty)
    datamap_start, datamap_blocks   where the datamap lives (0, 0)
    absent          true: the chip is reported missing (BEL + 'E' "SNAK")
    flash           initial contents over erased (0xFF) flash, in order:
                    {"start": B, "hex": "..."}           whole blocks of hex
                    {"start": B, "count": N, "fill": "A55A"}   pattern per block
                    {"start": B, "count": N, "random": SEED}   pseudo-random
    datamap         entries written into the datamap blocks:
                    [{"id", "version", "start", "length", "crc"}], 16-bit
                    fields; "crc": "auto" (the default) = CRC-16 over blocks
                    start..start+length-1; image = entry count, then 10 bytes
                    an entry, big-endian; the rest 0xFF
    datamap_hex     or: the raw datamap image in hex (the rest 0xFF)
                    Neither: the datamap blocks hold what "flash" put there.
  faults            [{"mode": "nak", "p": 0.1}, {"mode": "silent-after-writes",
                    "n": 3}, "drop-ack:0.5", ...]: see FAULT MODES
Integers may be given as strings, decimal or "0x" hexadecimal.
lagunor-sim --print-sample-config prints the built-in instrument as an example.
)";
  return text;
}

// Reference text for the fault modes, in the same "name:arg" form that `ParseFault` accepts.
const std::string& FaultModesHelp() {
  static const std::string text = R"(FAULT MODES (--fault MODE[:ARG], repeatable; seeded by --seed):
  corrupt-rx:P           each received byte has one bit flipped with probability P
  corrupt-tx:P           each sent byte has one bit flipped with probability P
  nak:P                  a good packet is answered with NAK instead, probability P
  silent                 never answers: no ACK to "**", nothing to any packet
                         (the idle stream still runs until the first '*')
  silent-after-writes:N  a pulled cable: N 'W' writes are carried out, then
                         nothing more is received or sent, idle stream included
  stray-control:P        an unknown control code (0x1B + code) before an answer
  error-report:P         BEL + an 'E' "PCKT" report before an answer
  drop-ack:P             the command is carried out and any reply packet sent,
                         but its ACK is lost
  bad-write:P            a 'W' write is stored with one bit changed and still
                         acknowledged, probability P: a corrupted packet that
                         passed its checksum
  bad-write-at:K         the same for the K-th write since power-up (from 1)
)";
  return text;
}

// A short JSON description of the config. Chips are given only as block count, flags, erase units
// and datamap place; flash contents, datamap entries, idle text and wake times are left out.
// Faults are `FaultText` strings, and block_program_ms is converted back from microseconds, so
// 2000 becomes 2.0.
nlohmann::json Summary(const Config& c) {
  json chips = json::array();
  for (const ChipConfig& chip : c.Chips) {
    json units = json::array();
    for (const EraseRun& r : chip.EraseUnits) units.push_back({{"size_exp", r.SizeExp}, {"count", r.Count}});
    chips.push_back({{"blocks", chip.BlockCount()},
                     {"takes_eot", chip.TakesEot},
                     {"erase_units", units},
                     {"erase_flag", chip.EraseFlag},
                     {"datamap_start", chip.DatamapStart},
                     {"datamap_blocks", chip.DatamapBlocks},
                     {"absent", chip.Absent}});
  }
  json faults = json::array();
  for (const Fault& f : c.Faults) faults.push_back(FaultText(f));
  return {{"seed", c.Seed},
          {"baud", c.Baud},
          {"block_program_ms", static_cast<double>(c.BlockProgramUs) / 1000.0},
          {"restart_ms", c.RestartMs},
          {"master_eot", MasterEotName(c.MasterEot)},
          {"idle_interval_ms", c.IdleIntervalMs},
          {"chips", chips},
          {"faults", faults}};
}

}  // namespace lagunor::sim
