#include "shell/history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "engine/update_log.h"

namespace lagunor {

using nlohmann::json;

namespace {

json Text(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }
json Number(const std::optional<std::int32_t>& v) { return v ? json(*v) : json(nullptr); }

// A field of a record, read strictly: the right type or an exception that
// names the field (caught by ParseHistoryRecord).
struct FieldError {
  std::string what;
};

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
    if (!v.is_number_integer()) throw FieldError{quoted + " is not a whole number"};
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw FieldError{quoted + " is out of range"};
    }
    const std::int64_t n = v.get<std::int64_t>();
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
  std::stable_sort(sections.begin(), sections.end(), [](const HistorySection& a, const HistorySection& b) {
    return a.chip != b.chip ? a.chip < b.chip : a.id < b.id;
  });
}

// Every datamap row of the picture: (chip from 1, row).
template <typename F>
void EachRow(const InstrumentPicture& pic, F&& f) {
  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    const int rows = std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
    for (int k = 0; k < rows; ++k) f(c + 1, chip.Entries[static_cast<std::size_t>(k)]);
  }
}

bool IsVersion(const VersionTriple& v) { return v.Major != 0 || v.Minor != 0 || v.Build != 0; }

}  // namespace

std::string HistoryVersion(const VersionTriple& v) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%02d.%02d", v.Major, v.Minor, v.Build);
  return text;
}

std::string HistoryTimeNow() {
  using namespace std::chrono;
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
  record.sections.clear();
  EachRow(pic, [&](int chip, const DatamapEntry& e) {
    record.sections.push_back({chip, e.SectionID, SectionName(e.SectionID), e.Version, std::nullopt});
  });
  Sort(record.sections);
  record.code_version_before = IsVersion(pic.CodeVersion) ? HistoryVersion(pic.CodeVersion) : std::string();
  record.vexa_version_before = IsVersion(pic.VexaVersion) ? HistoryVersion(pic.VexaVersion) : std::string();
}

void TakeAfter(HistoryRecord& record, const InstrumentPicture& pic) {
  EachRow(pic, [&](int chip, const DatamapEntry& e) {
    auto it = std::find_if(record.sections.begin(), record.sections.end(), [&](const HistorySection& s) {
      return s.chip == chip && s.id == e.SectionID && !s.after;
    });
    if (it == record.sections.end()) {
      record.sections.push_back({chip, e.SectionID, SectionName(e.SectionID), std::nullopt, e.Version});
    } else {
      it->after = e.Version;
    }
  });
  Sort(record.sections);
  record.code_version_after = IsVersion(pic.CodeVersion) ? HistoryVersion(pic.CodeVersion) : std::string();
  record.vexa_version_after = IsVersion(pic.VexaVersion) ? HistoryVersion(pic.VexaVersion) : std::string();
  record.after_known = true;
}

void ForgetAfter(HistoryRecord& record) {
  std::erase_if(record.sections, [](const HistorySection& s) { return !s.before; });
  for (HistorySection& s : record.sections) s.after.reset();
  record.code_version_after.clear();
  record.vexa_version_after.clear();
  record.after_known = false;
}

std::string FormatHistoryRecord(const HistoryRecord& r) {
  json chips = json::array();
  for (const HistorySection& s : r.sections) {
    if (chips.empty() || chips.back()["chip"] != s.chip) chips.push_back({{"chip", s.chip}, {"sections", json::array()}});
    chips.back()["sections"].push_back(
        {{"id", s.id}, {"name", s.name}, {"before", Number(s.before)}, {"after", Number(s.after)}});
  }
  json messages = json::array();
  for (const HistoryMessage& m : r.messages) messages.push_back({{"caption", m.caption}, {"text", m.text}});
  const json line{
      {"schema", kHistoryRecordSchema},
      {"time", r.time},
      {"program", r.program},
      {"port", r.port},
      {"product_id", r.product_id},
      {"serial_number", r.serial_number},
      {"package", {{"file", r.package_file}, {"sha256", Text(r.package_sha256)}, {"size", r.package_size}}},
      {"code_version", {{"before", Text(r.code_version_before)}, {"after", Text(r.code_version_after)}}},
      {"vexa_version", {{"before", Text(r.vexa_version_before)}, {"after", Text(r.vexa_version_after)}}},
      {"after_known", r.after_known},
      {"chips", std::move(chips)},
      {"outcome", r.outcome},
      {"exit_code", r.exit_code ? json(*r.exit_code) : json(nullptr)},
      {"messages", std::move(messages)},
      {"blocks_written", r.blocks_written},
      {"blocks_read", r.blocks_read},
      {"line",
       {{"retries", r.line.Retries},
        {"naks", r.line.Naks},
        {"bad_checksums", r.line.BadChecksums},
        {"stray_bytes", r.line.StrayBytes}}},
      {"verification", r.verification},
      {"backup", Text(r.backup)},
      {"update_log", Text(r.update_log)},
      {"duration_ms", r.duration_ms},
  };
  // Messages are the program's own texts, but a package or file name in
  // them need not be valid UTF-8: such bytes are replaced, never refused.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

ParsedHistoryRecord ParseHistoryRecord(const std::string& line) {
  const auto damaged = [](std::string reason) { return ParsedHistoryRecord{Done::No(std::move(reason)), {}}; };
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    return damaged("not a JSON object");
  }
  if (!j.is_object()) {
    return damaged("not a JSON object");
  }
  try {
    if (Get<std::string>(j, "schema") != kHistoryRecordSchema) {
      return damaged("not a history record (schema " + j["schema"].get<std::string>() + ")");
    }
    HistoryRecord r;
    r.time = Get<std::string>(j, "time");
    r.program = Get<std::string>(j, "program");
    r.port = Get<std::string>(j, "port");
    r.product_id = Get<std::int32_t>(j, "product_id");
    r.serial_number = Get<std::int32_t>(j, "serial_number");
    const json& package = Object(j, "package");
    r.package_file = Get<std::string>(package, "file");
    r.package_sha256 = OptionalText(package, "sha256");
    r.package_size = Get<std::uint64_t>(package, "size");
    const json& code = Object(j, "code_version");
    r.code_version_before = OptionalText(code, "before");
    r.code_version_after = OptionalText(code, "after");
    const json& vexa = Object(j, "vexa_version");
    r.vexa_version_before = OptionalText(vexa, "before");
    r.vexa_version_after = OptionalText(vexa, "after");
    r.after_known = Get<bool>(j, "after_known");
    for (const json& chip : Array(j, "chips")) {
      if (!chip.is_object()) throw FieldError{"a chip is not an object"};
      const int number = Get<int>(chip, "chip");
      for (const json& s : Array(chip, "sections")) {
        if (!s.is_object()) throw FieldError{"a section is not an object"};
        r.sections.push_back({number, Get<std::int32_t>(s, "id"), Get<std::string>(s, "name"),
                              OptionalNumber<std::int32_t>(s, "before"), OptionalNumber<std::int32_t>(s, "after")});
      }
    }
    r.outcome = Get<std::string>(j, "outcome");
    r.exit_code = OptionalNumber<int>(j, "exit_code");
    for (const json& m : Array(j, "messages")) {
      if (!m.is_object()) throw FieldError{"a message is not an object"};
      r.messages.push_back({Get<std::string>(m, "caption"), Get<std::string>(m, "text")});
    }
    r.blocks_written = Get<std::int64_t>(j, "blocks_written");
    r.blocks_read = Get<std::int64_t>(j, "blocks_read");
    const json& trouble = Object(j, "line");
    r.line.Retries = Get<std::int64_t>(trouble, "retries");
    r.line.Naks = Get<std::int64_t>(trouble, "naks");
    r.line.BadChecksums = Get<std::int64_t>(trouble, "bad_checksums");
    r.line.StrayBytes = Get<std::int64_t>(trouble, "stray_bytes");
    r.verification = Get<std::string>(j, "verification");
    r.backup = OptionalText(j, "backup");
    r.update_log = OptionalText(j, "update_log");
    r.duration_ms = Get<std::int64_t>(j, "duration_ms");
    return {Done::Yes(), std::move(r)};
  } catch (const FieldError& e) {
    return damaged(e.what);
  } catch (const json::exception& e) {
    return damaged(e.what());
  }
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string SystemReason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Done AppendHistory(const std::string& path, const HistoryRecord& record) {
  engine::UpdateLogLock lock;
  if (Done locked = lock.Acquire(path, engine::UpdateLogLock::Wait::kYes); !locked) return locked;
  std::string line = FormatHistoryRecord(record);
  File f(std::fopen(path.c_str(), "a+b"));
  if (!f) return Done::No(SystemReason("Cannot open", path));
  // Unbuffered: the line goes to the file in one write.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  // A line left unfinished (the computer lost power mid-append) is ended
  // here: it stays one damaged line, and this record a whole one.
  if (std::fseek(f.get(), 0, SEEK_END) == 0 && std::ftell(f.get()) > 0 && std::fseek(f.get(), -1, SEEK_END) == 0 &&
      std::fgetc(f.get()) != '\n') {
    line.insert(line.begin(), '\n');
  }
  std::fseek(f.get(), 0, SEEK_END);  // between a read and a write
  if (std::fwrite(line.data(), 1, line.size(), f.get()) != line.size() || std::fflush(f.get()) != 0) {
    return Done::No(SystemReason("Cannot write", path));
  }
  if (std::fclose(f.release()) != 0) return Done::No(SystemReason("Cannot write", path));
  return Done::Yes();
}

HistoryFile ReadHistory(const std::string& path) {
  HistoryFile out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errno = 0;
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe) std::fclose(probe);
    // No history yet is an empty one.
    if (probe || errno != ENOENT) {
      out.ok = false;
      out.error = SystemReason("Cannot read", path);
    }
    return out;
  }
  // A record being appended right now is not read half: appends take turns
  // under the lock, and so does this read.
  engine::UpdateLogLock lock;
  const Done locked = lock.Acquire(path, engine::UpdateLogLock::Wait::kYes);
  (void)locked;  // a folder that takes no lock file can still be read
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int number = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    ++number;
    const std::size_t end = all.find('\n', at);
    std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (end == std::string::npos) {
      out.damaged.push_back({number, "unfinished line"});
      continue;
    }
    ParsedHistoryRecord parsed = ParseHistoryRecord(line);
    if (parsed.Result) {
      HistoryEntry entry;
      entry.line = number;
      entry.record = std::move(parsed.Record);
      entry.text = std::move(line);
      out.entries.push_back(std::move(entry));
    } else {
      out.damaged.push_back({number, parsed.Result.Reason});
    }
  }
  return out;
}

}  // namespace lagunor
