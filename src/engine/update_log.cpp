// Erase-unit read-back and the update log: completing partly rewritten
// erase units, the order in which blocks are written, and the log file.
#include "engine/update_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "link/hex.h"
#include "package/files.h"
#include "package/numeric.h"
#include "platform/file_path.h"

namespace lagunor::engine {

namespace {

// Blocks start..end-1 of each erase unit of a chip, the spare unit included.
std::vector<std::pair<std::int64_t, std::int64_t>> UnitRanges(const ChipRecord& chip) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::int64_t pos = 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(chip.EraseUnitCount, 0)) + 1,
                                              chip.EraseUnits.size());
  for (std::size_t u = 0; u < n; ++u) {
    // A unit of s bytes covers s / 64 blocks, halves to even.
    const auto blocks = static_cast<std::int64_t>(numeric::RoundHalfEven(static_cast<double>(chip.EraseUnits[u].Size) / 64.0));
    out.emplace_back(pos, pos + blocks);
    pos += blocks;
  }
  return out;
}

bool Pending(const ChipRecord& chip, std::int64_t b) {
  return b >= 0 && static_cast<std::uint64_t>(b) < chip.Blocks.size() && chip.Blocks[static_cast<std::size_t>(b)].Pending;
}


std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool WholeNumber(const std::string& s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

Outcome ReadBack(Pass& pass) {
  InstrumentPicture& pic = pass.Pic;
  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    ChipRecord& chip = pic.Chip(c);
    if (!chip.HasEraseUnits) continue;
    const auto ranges = UnitRanges(chip);
    for (std::size_t u = 0; u < ranges.size(); ++u) {
      const auto [start, end] = ranges[u];
      if (end > chip.BlockCount) {
        return Outcome::Cancel("The erase units chip " + std::to_string(c + 1) +
                               " reports run past its blocks, so its flash cannot be rewritten safely. Nothing was "
                               "written to the instrument.");
      }
      for (std::int64_t b = start; b < end && !chip.EraseUnits[u].NeedsRewrite; ++b)
        if (Pending(chip, b)) chip.EraseUnits[u].NeedsRewrite = true;
      if (!chip.EraseUnits[u].NeedsRewrite) continue;
      // The unit's first write erases it: the rest of it is written back
      // as it is (as an earlier run of this update listed it, when one did:
      // a run cut short inside the unit left it erased).
      for (std::int64_t b = start; b < end; ++b) {
        if (Pending(chip, b)) continue;
        if (Outcome o = TakeBlock(pass, c, b, c, b, true); !o.Succeeded) return o;
      }
    }
  }
  // A slot to write that holds no data (the place a loader rewriter was
  // written to first) gets back what the instrument holds there now, or
  // what an earlier run of this update listed for it (a run cut short after
  // the rewriter left the rewriter there).
  for (int c = 0; c < chips; ++c) {
    ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    for (const std::size_t slot_index : chip.Blocks.PendingSlots()) {
      const auto b = static_cast<std::int64_t>(slot_index);
      if (b >= chip.BlockCount || IsBlockHex(chip.Blocks[slot_index].Hex)) continue;
      if (Outcome o = TakeBlock(pass, c, b, c, b, true); !o.Succeeded) return o;
    }
  }
  return Outcome::Ok();
}

LogBuilt BuildLog(Pass& pass) {
  InstrumentPicture& pic = pass.Pic;
  LogBuilt built;
  std::vector<LogRecord>& records = built.Records;
  std::int64_t& batch_count = built.BatchCount;
  records = pass.Deferred;
  batch_count = pass.DeferredBlocks;
  const auto ended = [&built](Outcome o) {
    built.Outcome = std::move(o);
    return std::move(built);
  };
  const int chips = pic.PresentChips();

  // Blocks written last: a converted calibration table, then every chip's
  // datamap, chips in ascending order. Until a datamap is written the
  // instrument still describes its old contents, so an update cut short is
  // planned again from the same datamaps and converges. On a chip with erase
  // units the rest of the unit that holds such a block goes with it (the
  // unit is erased by its first write).
  std::vector<std::vector<std::int64_t>> late_groups;
  std::vector<std::set<std::int64_t>> late(static_cast<std::size_t>(chips));
  auto add_late = [&](std::vector<std::pair<int, std::int64_t>> blocks) {
    std::sort(blocks.begin(), blocks.end());
    for (const auto& [c, b] : blocks) {
      if (c < 0 || c >= chips) continue;
      const ChipRecord& chip = pic.Chip(c);
      if (!chip.Present || !Pending(chip, b) || late[static_cast<std::size_t>(c)].count(b)) continue;
      std::vector<std::int64_t> group{b};
      if (chip.HasEraseUnits) {
        for (const auto& [start, end] : UnitRanges(chip)) {
          if (b < start || b >= end) continue;
          group.clear();
          for (std::int64_t x = start; x < end; ++x)
            if (Pending(chip, x) && !late[static_cast<std::size_t>(c)].count(x)) group.push_back(x);
        }
      }
      for (std::int64_t x : group) {
        late[static_cast<std::size_t>(c)].insert(x);
        late_groups.push_back({c, x});
      }
    }
  };
  std::vector<std::pair<int, std::int64_t>> cal(pass.LateBlocks.begin(), pass.LateBlocks.end());
  add_late(cal);
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    std::vector<std::pair<int, std::int64_t>> dm;
    for (std::int64_t i = 0; i < chip.DatamapBlocks; ++i) dm.emplace_back(c, static_cast<std::int64_t>(chip.DatamapStart) + i);
    add_late(dm);
  }

  auto block_record = [&](int c, std::int64_t b) -> Outcome {
    const BlockSlot& slot = pic.Chip(c).Blocks[static_cast<std::size_t>(b)];
    if (!IsBlockHex(slot.Hex)) {
      return Outcome::Cancel("Error! Block " + std::to_string(b) + " of chip " + std::to_string(c + 1) +
                             " has no valid data to write. Nothing was written to the instrument.");
    }
    records.push_back({c, false, static_cast<std::int32_t>(b), slot.Hex, 0});
    ++batch_count;
    return Outcome::Ok();
  };
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    for (const std::size_t slot_index : chip.Blocks.PendingSlots()) {
      const auto b = static_cast<std::int64_t>(slot_index);
      if (b >= chip.BlockCount || late[static_cast<std::size_t>(c)].count(b)) continue;
      if (Outcome o = block_record(c, b); !o.Succeeded) return ended(std::move(o));
    }
  }
  for (const auto& g : late_groups) {
    if (Outcome o = block_record(static_cast<int>(g[0]), g[1]); !o.Succeeded) return ended(std::move(o));
  }
  for (std::size_t c = 0; c < pic.Chips.size(); ++c)
    pic.Chips[c].Blocks.ClearPending();

  // Deferred records were made from package lines: they pass the same check.
  for (const LogRecord& r : records) {
    if (!r.Eot && !IsBlockHex(r.Hex)) {
      return ended(Outcome::Cancel("Error! Block " + std::to_string(r.Block) + " of Chip " +
                                   std::to_string(r.Chip + 1) +
                                   " has no valid data to write. Nothing was written to the instrument."));
    }
  }
  return ended(Outcome::Ok());
}

std::string UpdateLogName(int port, const std::string& device) {
  std::string name = "UpdateBatch" + std::to_string(port);
  if (!device.empty()) {
    std::string base = PathText(FilePath(device).filename());
    std::string clean;
    for (char ch : base)
      clean += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-') ? ch : '_';
    if (!clean.empty()) name += "-" + clean;
  }
  return name + ".txt";
}

std::string FormatLog(const std::vector<LogRecord>& records) {
  std::string out;
  out.reserve(records.size() * 140);
  for (const LogRecord& r : records) {
    out += std::to_string(r.Chip + 1);
    out += "\r\n";
    if (r.Eot) {
      out += "EOT\r\n";
      out += std::to_string(r.PauseMs);
    } else {
      out += std::to_string(r.Block);
      out += "\r\n";
      out += r.Hex;
    }
    out += "\r\n";
  }
  return out;
}

ParsedLog ParseLog(const std::string& text, const InstrumentPicture& pic) {
  ParsedLog parsed;
  std::vector<LogRecord>& records = parsed.Records;
  const auto refused = [&parsed](std::string reason) {
    parsed.Result = Done::No(std::move(reason));
    return std::move(parsed);
  };
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.size() % 3 != 0) {
    return refused("the update log ends inside a record");
  }
  const int chips = pic.PresentChips();
  records.reserve(lines.size() / 3);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    const auto where = [i] { return " (record " + std::to_string(i / 3 + 1) + ")"; };
    LogRecord r;
    std::int64_t chip = 0;
    if (!WholeNumber(Trim(lines[i]), 1, chips, chip)) {
      return refused("the update log names a chip the instrument does not have" + where());
    }
    r.Chip = static_cast<int>(chip - 1);
    const std::string second = Trim(lines[i + 1]);
    // An end of transmission may go to any chip of the table (one that
    // did not answer simply ignores it); blocks only to chips present.
    if (second != "EOT" && !pic.Chip(r.Chip).Present) {
      return refused("the update log names a chip that is not present" + where());
    }
    std::int64_t v = 0;
    if (second == "EOT") {
      if (!WholeNumber(Trim(lines[i + 2]), 0, 600000, v)) {
        return refused("the update log holds an unreadable pause" + where());
      }
      r.Eot = true;
      r.PauseMs = static_cast<std::int32_t>(v);
    } else {
      const ChipRecord& c = pic.Chip(r.Chip);
      if (!WholeNumber(second, 0, std::min<std::int64_t>(c.BlockCount, 65536) - 1, v)) {
        return refused("the update log names a block the chip does not have" + where());
      }
      r.Block = static_cast<std::int32_t>(v);
      if (!IsBlockHex(lines[i + 2])) {
        return refused("the update log holds a block whose data is not 128 hexadecimal digits" + where());
      }
      r.Hex = std::string(lines[i + 2]);
    }
    records.push_back(std::move(r));
  }
  return parsed;
}

Done WriteTextFile(const std::string& path, const std::string& text) { return WriteWhole(path, text); }

FileText ReadTextFile(const std::string& path) {
  FileContent read = Files().Read(path);
  return {std::move(read.Result), std::move(read.Text)};
}

std::string IncompleteMarker(const std::string& log_path) { return log_path + ".incomplete"; }

namespace {

constexpr std::string_view kPackageLine = "package ";
constexpr std::string_view kInstrumentLine = "instrument ";

// The next line of `rest` (CR LF or LF), taken off it; false at the end.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  return true;
}

// "<64 hex digits> <decimal>" of the package line: the package's SHA-256
// and its size.
bool ParsePackageLine(std::string_view line, LogOwner& owner) {
  constexpr std::size_t kDigits = 2 * sizeof(package::DigestValue{}.Bytes);
  if (line.substr(0, kPackageLine.size()) != kPackageLine) return false;
  line.remove_prefix(kPackageLine.size());
  const std::size_t space = line.find(' ');
  if (space != kDigits) return false;
  package::DigestValue digest;
  for (std::size_t i = 0; i < kDigits; i += 2) {
    const int hi = HexDigitValue(line[i]);
    const int lo = HexDigitValue(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest.Bytes[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  const std::string size_text(line.substr(kDigits + 1));
  if (size_text.empty() || size_text.size() > 19 ||
      size_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  owner.PackageDigest = digest;
  owner.PackageSize = std::stoull(size_text);
  return true;
}

bool ParseInstrumentLine(std::string_view line, LogOwner& owner) {
  if (line.substr(0, kInstrumentLine.size()) != kInstrumentLine) return false;
  line.remove_prefix(kInstrumentLine.size());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  // Either may be negative: a garbled datamap field reads -1.
  const auto number = [](std::string_view text, std::int32_t& out) {
    const bool negative = !text.empty() && text.front() == '-';
    std::int64_t v = 0;
    if (!WholeNumber(std::string(text.substr(negative ? 1 : 0)), 0, INT32_MAX, v)) return false;
    out = static_cast<std::int32_t>(negative ? -v : v);
    return true;
  };
  return number(line.substr(0, space), owner.ProductID) && number(line.substr(space + 1), owner.SerialNumber);
}

}  // namespace

std::optional<MarkerContent> ParseMarker(const std::string& text, const InstrumentPicture& pic) {
  std::string_view rest(text);
  std::string_view line;
  MarkerContent content;
  if (!TakeLine(rest, line) || !ParsePackageLine(line, content.Owner)) return std::nullopt;
  if (!TakeLine(rest, line) || !ParseInstrumentLine(line, content.Owner)) return std::nullopt;
  ParsedLog parsed = ParseLog(std::string(rest), pic);
  if (!parsed.Result) return std::nullopt;
  for (LogRecord& r : parsed.Records)
    if (!r.Eot) content.Blocks[{r.Chip, r.Block}] = std::move(r.Hex);
  return content;
}

InterruptedUpdate ReadInterruptedUpdate(const std::string& log_path, const InstrumentPicture& pic) {
  InterruptedUpdate out;
  std::error_code ec;
  const std::string marker = IncompleteMarker(log_path);
  if (!std::filesystem::exists(FilePath(marker), ec)) return out;
  out.Found = true;
  const FileText read = ReadTextFile(marker);
  if (!read.Result) return out;
  std::optional<MarkerContent> content = ParseMarker(read.Text, pic);
  if (content) {
    out.Identified = true;
    out.Owner = content->Owner;
    out.Blocks = std::move(content->Blocks);
  }
  return out;
}

std::string FormatMarker(const LogOwner& owner, const LoggedBlocks& earlier, const std::vector<LogRecord>& records) {
  LoggedBlocks blocks = earlier;
  for (const LogRecord& r : records)
    if (!r.Eot) blocks[{r.Chip, r.Block}] = r.Hex;
  std::string digest;
  for (const std::uint8_t byte : owner.PackageDigest.Bytes) {
    digest += "0123456789ABCDEF"[byte >> 4];
    digest += "0123456789ABCDEF"[byte & 0xF];
  }
  std::string out = std::string(kPackageLine) + digest + " " + std::to_string(owner.PackageSize) + "\r\n" +
                    std::string(kInstrumentLine) + std::to_string(owner.ProductID) + " " +
                    std::to_string(owner.SerialNumber) + "\r\n";
  out.reserve(out.size() + blocks.size() * 150);
  for (const auto& [key, hex] : blocks) {
    // Block records, as FormatLog writes them.
    out += std::to_string(key.first + 1) + "\r\n" + std::to_string(key.second) + "\r\n";
    out += hex;
    out += "\r\n";
  }
  return out;
}

Done WriteMarker(const std::string& log_path, const std::string& text) {
  // A new file renamed over the old one, each synced: after a power cut the
  // marker is the old one or this one, whole.
  return WriteWhole(IncompleteMarker(log_path), text);
}

std::optional<std::string> KeepInterruptedLog(const std::string& log_path) {
  std::error_code ec;
  if (!std::filesystem::exists(FilePath(log_path), ec)) return std::nullopt;
  std::string target = log_path;
  const std::size_t dot = target.rfind(".txt");
  target = dot == std::string::npos ? target + "-interrupted" : target.substr(0, dot) + "-interrupted.txt";
  // Lasting once the next log is written: that write syncs the folder.
  if (!Files().Rename(log_path, target)) return std::nullopt;
  return target;
}

}  // namespace lagunor::engine
