/*
 * Writes and reads the update history, one JSON record per line. TakeBefore and TakeAfter fill a
 * record's sections and versions from the instrument's picture before and after an update, and
 * ForgetAfter takes back what TakeAfter added. FormatHistoryRecord turns a record into one compact
 * line, which AppendHistory appends under the update log's lock. ReadHistory splits the file into
 * lines under the same lock and parses each with ParseHistoryRecord, keeping good records and
 * listing damaged lines by number. Parsing is strict: every field must be present with its type,
 * and the first one that is not names the damage.
 */
#include "shell/history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "engine/update_log.h"
#include "package/files.h"
#include "platform/json_text.h"

namespace lagunor {

using nlohmann::json;

namespace {

// An empty text is written as null, and OptionalText reads null back as empty, so the two
// round-trip.
json Text(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }
json Number(const std::optional<std::int32_t>& v) { return v ? json(*v) : json(nullptr); }

// A field of a record, read strictly: the right type or an exception that
// names the field (caught by ParseHistoryRecord).
struct FieldError {
  std::string What;
};

// A missing key throws. A key present with null is returned, so the Optional readers can tell null
// apart from absence.
const json& Field(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) throw FieldError{std::string("no \"") + name + "\""};
  return *it;
}
template <typename T>
T Get(const json& j, const char* name) {
  const json& v = Field(j, name);
  const std::string quoted = std::string("\"") + name + "\"";
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw FieldError{quoted + " is not a string"};
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw FieldError{quoted + " is not true or false"};
    return v.get<bool>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!v.is_number_unsigned()) throw FieldError{quoted + " is not a whole number from 0"};
    return v.get<T>();
  } else {
    // nlohmann counts both signed and unsigned storage as integer. An unsigned value above T's
    // maximum is refused before it is read as int64: e.g. 3000000000 for an int32 field is out of
    // range.
    if (!v.is_number_integer()) throw FieldError{quoted + " is not a whole number"};
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw FieldError{quoted + " is out of range"};
    }
    const std::int64_t n = v.get<std::int64_t>();
    // The signed range is checked as well, e.g. -2147483649 is refused for std::int32_t.
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      throw FieldError{quoted + " is out of range"};
    }
    return static_cast<T>(n);
  }
}
// A string that may be null (empty).
std::string OptionalText(const json& j, const char* name) {
  const json& v = Field(j, name);
  if (v.is_null()) return {};
  // Any value that is neither null nor a string throws here.
  return Get<std::string>(j, name);
}
template <typename T>
std::optional<T> OptionalNumber(const json& j, const char* name) {
  if (Field(j, name).is_null()) return std::nullopt;
  return Get<T>(j, name);
}
const json& Object(const json& j, const char* name) {
  const json& v = Field(j, name);
  if (!v.is_object()) throw FieldError{std::string("\"") + name + "\" is not an object"};
  return v;
}
const json& Array(const json& j, const char* name) {
  const json& v = Field(j, name);
  if (!v.is_array()) throw FieldError{std::string("\"") + name + "\" is not a list"};
  return v;
}

void Sort(std::vector<HistorySection>& sections) {
  // Orders by chip, then section ID. The sort is stable, so rows with the same chip and ID keep
  // their order; FormatHistoryRecord's grouping by chip depends on this order.
  std::stable_sort(sections.begin(), sections.end(), [](const HistorySection& a, const HistorySection& b) {
    return a.Chip != b.Chip ? a.Chip < b.Chip : a.ID < b.ID;
  });
}

// Every datamap row of the picture: (chip from 1, row).
template <typename F>
void EachRow(const InstrumentPicture& pic, F&& f) {
  // Chips not marked present are skipped. Each chip's row count is clamped between zero and the
  // entries held: an EntryCount of -1 gives no rows, and 40 with 32 entries gives 32.
  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    const int rows = std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
    for (int k = 0; k < rows; ++k) f(c + 1, chip.Entries[static_cast<std::size_t>(k)]);
  }
}

// A version of all zeros counts as unknown and is recorded as empty, which is written as null.
bool IsVersion(const VersionTriple& v) { return v.Major != 0 || v.Minor != 0 || v.Build != 0; }

}  // namespace

std::string HistoryVersion(const VersionTriple& v) {
  char text[48];
  // For example {3, 5, 12} gives "3.05.12"; 48 bytes hold three ints of any value.
  std::snprintf(text, sizeof text, "%d.%02d.%02d", v.Major, v.Minor, v.Build);
  return text;
}

std::string HistoryTimeNow() {
  using namespace std::chrono;
  // The time is floored to whole seconds, then to the day; the remainder is the time of day.
  // system_clock counts UTC, hence the 'Z'.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

void TakeBefore(HistoryRecord& record, const InstrumentPicture& pic) {
  // The record's sections start over, so calling this again replaces any earlier picture.
  record.Sections.clear();
  EachRow(pic, [&](int chip, const DatamapEntry& e) {
    record.Sections.push_back({chip, e.SectionID, SectionName(e.SectionID), e.Version, std::nullopt});
  });
  Sort(record.Sections);
  record.CodeVersionBefore = IsVersion(pic.CodeVersion) ? HistoryVersion(pic.CodeVersion) : std::string();
  record.VexaVersionBefore = IsVersion(pic.VexaVersion) ? HistoryVersion(pic.VexaVersion) : std::string();
}

void TakeAfter(HistoryRecord& record, const InstrumentPicture& pic) {
  EachRow(pic, [&](int chip, const DatamapEntry& e) {
    // Only a row of the same chip and ID that has no After yet matches, so duplicate datamap rows
    // pair up one by one instead of overwriting the first. Rows new after the update are appended
    // with no Before.
    auto it = std::find_if(record.Sections.begin(), record.Sections.end(), [&](const HistorySection& s) {
      return s.Chip == chip && s.ID == e.SectionID && !s.After;
    });
    if (it == record.Sections.end()) {
      record.Sections.push_back({chip, e.SectionID, SectionName(e.SectionID), std::nullopt, e.Version});
    } else {
      it->After = e.Version;
    }
  });
  Sort(record.Sections);
  record.CodeVersionAfter = IsVersion(pic.CodeVersion) ? HistoryVersion(pic.CodeVersion) : std::string();
  record.VexaVersionAfter = IsVersion(pic.VexaVersion) ? HistoryVersion(pic.VexaVersion) : std::string();
  record.AfterKnown = true;
}

void ForgetAfter(HistoryRecord& record) {
  // Sections only TakeAfter added (no Before) go; the others lose their After. This returns the
  // record to its state after TakeBefore.
  std::erase_if(record.Sections, [](const HistorySection& s) { return !s.Before; });
  for (HistorySection& s : record.Sections) s.After.reset();
  record.CodeVersionAfter.clear();
  record.VexaVersionAfter.clear();
  record.AfterKnown = false;
}

std::string FormatHistoryRecord(const HistoryRecord& r) {
  json chips = json::array();
  for (const HistorySection& s : r.Sections) {
    // A new chip object starts whenever the chip number changes. Because the sections are sorted,
    // each chip appears once with all its sections.
    if (chips.empty() || chips.back()["chip"] != s.Chip) chips.push_back({{"chip", s.Chip}, {"sections", json::array()}});
    chips.back()["sections"].push_back(
        {{"id", s.ID}, {"name", s.Name}, {"before", Number(s.Before)}, {"after", Number(s.After)}});
  }
  json messages = json::array();
  for (const HistoryMessage& m : r.Messages) messages.push_back({{"caption", m.Caption}, {"text", m.Text}});
  const json line{
      {"schema", kHistoryRecordSchema},
      {"time", r.Time},
      {"program", r.Program},
      {"port", r.Port},
      {"product_id", r.ProductID},
      {"serial_number", r.SerialNumber},
      {"package", {{"file", r.PackageFile}, {"sha256", Text(r.PackageSha256)}, {"size", r.PackageSize}}},
      {"code_version", {{"before", Text(r.CodeVersionBefore)}, {"after", Text(r.CodeVersionAfter)}}},
      {"vexa_version", {{"before", Text(r.VexaVersionBefore)}, {"after", Text(r.VexaVersionAfter)}}},
      {"after_known", r.AfterKnown},
      {"chips", std::move(chips)},
      {"outcome", r.Outcome},
      {"exit_code", r.ExitCode ? json(*r.ExitCode) : json(nullptr)},
      {"messages", std::move(messages)},
      {"blocks_written", r.BlocksWritten},
      {"blocks_read", r.BlocksRead},
      {"line",
       {{"retries", r.Line.Retries},
        {"naks", r.Line.Naks},
        {"bad_checksums", r.Line.BadChecksums},
        {"stray_bytes", r.Line.StrayBytes}}},
      {"verification", r.Verification},
      {"backup", Text(r.Backup)},
      {"update_log", Text(r.UpdateLog)},
      {"duration_ms", r.DurationMs},
  };
  // Messages are the program's own texts, but a package or file name in
  // them need not be valid UTF-8: such bytes are replaced, never refused.
  return JsonText(line) + "\n";
}

ParsedHistoryRecord ParseHistoryRecord(const std::string& line) {
  // A damaged line yields Done::No with the reason and an empty record.
  const auto damaged = [](std::string reason) { return ParsedHistoryRecord{Done::No(std::move(reason)), {}}; };
  const ParsedJson parsed = ParseJson(line);
  // Too deep nesting keeps the parser's own message; any other parse failure reads as "not a JSON
  // object".
  if (parsed.TooDeep) return damaged(parsed.Error);
  if (!parsed.Ok()) return damaged("not a JSON object");
  const json& j = parsed.Value;
  if (!j.is_object()) {
    return damaged("not a JSON object");
  }
  try {
    if (Get<std::string>(j, "schema") != kHistoryRecordSchema) {
      // The schema was just read as a string, so this get cannot throw.
      return damaged("not a history record (schema " + j["schema"].get<std::string>() + ")");
    }
    HistoryRecord r;
    r.Time = Get<std::string>(j, "time");
    r.Program = Get<std::string>(j, "program");
    r.Port = Get<std::string>(j, "port");
    r.ProductID = Get<std::int32_t>(j, "product_id");
    r.SerialNumber = Get<std::int32_t>(j, "serial_number");
    const json& package = Object(j, "package");
    r.PackageFile = Get<std::string>(package, "file");
    r.PackageSha256 = OptionalText(package, "sha256");
    r.PackageSize = Get<std::uint64_t>(package, "size");
    const json& code = Object(j, "code_version");
    r.CodeVersionBefore = OptionalText(code, "before");
    r.CodeVersionAfter = OptionalText(code, "after");
    const json& vexa = Object(j, "vexa_version");
    r.VexaVersionBefore = OptionalText(vexa, "before");
    r.VexaVersionAfter = OptionalText(vexa, "after");
    r.AfterKnown = Get<bool>(j, "after_known");
    for (const json& chip : Array(j, "chips")) {
      if (!chip.is_object()) throw FieldError{"a chip is not an object"};
      // The chip's number applies to every section listed under it.
      const int number = Get<int>(chip, "chip");
      for (const json& s : Array(chip, "sections")) {
        if (!s.is_object()) throw FieldError{"a section is not an object"};
        r.Sections.push_back({number, Get<std::int32_t>(s, "id"), Get<std::string>(s, "name"),
                              OptionalNumber<std::int32_t>(s, "before"), OptionalNumber<std::int32_t>(s, "after")});
      }
    }
    r.Outcome = Get<std::string>(j, "outcome");
    r.ExitCode = OptionalNumber<int>(j, "exit_code");
    for (const json& m : Array(j, "messages")) {
      if (!m.is_object()) throw FieldError{"a message is not an object"};
      r.Messages.push_back({Get<std::string>(m, "caption"), Get<std::string>(m, "text")});
    }
    r.BlocksWritten = Get<std::int64_t>(j, "blocks_written");
    r.BlocksRead = Get<std::int64_t>(j, "blocks_read");
    const json& trouble = Object(j, "line");
    r.Line.Retries = Get<std::int64_t>(trouble, "retries");
    r.Line.Naks = Get<std::int64_t>(trouble, "naks");
    r.Line.BadChecksums = Get<std::int64_t>(trouble, "bad_checksums");
    r.Line.StrayBytes = Get<std::int64_t>(trouble, "stray_bytes");
    r.Verification = Get<std::string>(j, "verification");
    r.Backup = OptionalText(j, "backup");
    r.UpdateLog = OptionalText(j, "update_log");
    r.DurationMs = Get<std::int64_t>(j, "duration_ms");
    return {Done::Yes(), std::move(r)};
  } catch (const FieldError& e) {
    return damaged(e.What);
  } catch (const json::exception& e) {
    return damaged(e.what());
  }
}

namespace {

std::string SystemReason(const std::string& what, const std::string& path) {
  // errno must be read before any other library call can change it, so this runs right after the
  // failing call.
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Done AppendHistory(const std::string& path, const HistoryRecord& record) {
  engine::UpdateLogLock lock;
  // The lock waits its turn. If it cannot be taken, its reason is returned and nothing is written.
  if (Done locked = lock.Acquire(path, engine::UpdateLogLock::Wait::kYes); !locked) return locked;
  std::string line = FormatHistoryRecord(record);
  // A line left unfinished (the computer lost power mid-append) is ended
  // here: it stays one damaged line, and this record a whole one.
  {
    // Only the last byte is read. If it is not a line break, the new line is prefixed with one,
    // e.g. a cut-off `{"schema":` stays one damaged line and the new record starts on its own.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
      in.seekg(-1, std::ios::end);
      char last = '\n';
      if (in.get(last) && last != '\n') line.insert(line.begin(), '\n');
    }
  }
  // The line goes to the file in one write, and is on the disk before the
  // record counts as written.
  return AppendWhole(path, line);
}

HistoryFile ReadHistory(const std::string& path) {
  HistoryFile out;
  // A folder opens for reading on some systems and reads as nothing: it is
  // no history, and no empty one either.
  std::error_code type_ec;
  // If the type cannot be told, the read goes on and opening the file decides.
  if (std::filesystem::is_directory(path, type_ec)) {
    out.Ok = false;
    out.Error = "Cannot read " + path + ": it is a folder, not a file";
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is cleared so that ENOENT can come only from this fopen. A missing file is an empty
    // history with Ok left as it was; any other failure, or a file fopen can open but the stream
    // could not, is an error.
    errno = 0;
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe) std::fclose(probe);
    // No history yet is an empty one.
    if (probe || errno != ENOENT) {
      out.Ok = false;
      out.Error = SystemReason("Cannot read", path);
    }
    return out;
  }
  // A record being appended right now is not read half: appends take turns
  // under the lock, and so does this read.
  engine::UpdateLogLock lock;
  // The lock is taken after opening, and its result is ignored: a folder where no lock file can be
  // made still reads.
  const Done locked = lock.Acquire(path, engine::UpdateLogLock::Wait::kYes);
  (void)locked;  // a folder that takes no lock file can still be read
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    out.Ok = false;
    out.Error = SystemReason("Cannot read", path);
    return out;
  }
  const std::string all = text.str();
  // Lines count from 1, blank ones included, so the numbers match the file's lines.
  int number = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    ++number;
    const std::size_t end = all.find('\n', at);
    std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    // A trailing CR is dropped, so lines ending in CR LF parse too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines of only blanks and tabs are skipped but still counted.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // AppendHistory ends every record with a line break, so a last line without one was cut off
    // mid-append and is reported rather than parsed.
    if (end == std::string::npos) {
      out.Damaged.push_back({number, "unfinished line"});
      continue;
    }
    ParsedHistoryRecord parsed = ParseHistoryRecord(line);
    if (parsed.Result) {
      HistoryEntry entry;
      entry.Line = number;
      entry.Record = std::move(parsed.Record);
      // The line's own text is kept along with the parsed record.
      entry.Text = std::move(line);
      out.Entries.push_back(std::move(entry));
    } else {
      out.Damaged.push_back({number, parsed.Result.Reason});
    }
  }
  return out;
}

}  // namespace lagunor
