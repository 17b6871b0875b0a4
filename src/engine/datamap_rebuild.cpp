// Datamap rebuild and capacity check: each present chip's rows become the
// image it stores in its datamap blocks.
#include "engine/datamap_image.h"

#include <algorithm>
#include <vector>

#include "engine/section.h"
#include "link/hex.h"

namespace lagunor::engine {

namespace {

// A row that occupies blocks: first..end-1 of its chip.
struct Range {
  std::int64_t First;
  std::int64_t End;
  const DatamapEntry* Row;
};

std::string Blocks(std::int64_t first, std::int64_t last) {
  return first == last ? "block " + std::to_string(first)
                       : "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

std::string Named(const DatamapEntry& e) {
  return "\"" + SectionName(e.SectionID) + "\" (section ID " + std::to_string(e.SectionID) + ")";
}

Outcome Overlap(int chip, const Range& a, const Range& b) {
  // The section this update places is named first.
  const Range& placed = a.Row->Pending ? a : b;
  const Range& other = a.Row->Pending ? b : a;
  const std::string where = Blocks(std::max(a.First, b.First), std::min(a.End, b.End) - 1) + " of chip " +
                            std::to_string(chip + 1);
  if (!other.Row->Pending && IsLoader(other.Row->SectionID)) {
    return Outcome::Cancel("Section " + Named(*placed.Row) + " would be written over the " + Named(*other.Row) +
                           " that this update keeps, at " + where + ". Nothing was written to the instrument.");
  }
  return Outcome::Cancel("Sections " + Named(*placed.Row) + " and " + Named(*other.Row) + " would share " + where +
                         ". Nothing was written to the instrument.");
}

}  // namespace

Outcome CheckLayout(const Pass& pass) {
  const InstrumentPicture& pic = pass.Pic;
  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    // Identity rows carry values, not blocks. Loader rewriters leave the
    // datamap before it is written, but one this update writes is in flash
    // (and runs) before anything else: its place follows the rules of every
    // section's.
    std::vector<Range> ranges;
    int staying = 0;
    const int rows = std::min<int>(chip.EntryCount, static_cast<int>(chip.Entries.size()));
    for (int j = 0; j < rows; ++j) {
      const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(j)];
      const bool rewriter = IsLoaderRewriter(e.SectionID);
      if (!rewriter) ++staying;
      if (e.Length <= 0 || IsIdentitySection(e.SectionID) || (rewriter && !e.Pending)) continue;
      ranges.push_back({e.StartBlock, static_cast<std::int64_t>(e.StartBlock) + e.Length, &e});
    }
    // A chip's datamap without rows is refused when the instrument is
    // connected.
    if (staying == 0) {
      return Outcome::Cancel("The update package would leave the datamap of chip " + std::to_string(c + 1) +
                             " without any section, and the instrument could not be connected again. Nothing was "
                             "written to the instrument.");
    }
    const std::int64_t map_first = chip.DatamapStart;
    const std::int64_t map_end = map_first + std::max(chip.DatamapBlocks, 0);
    for (const Range& r : ranges) {
      if (!r.Row->Pending || r.End <= map_first || r.First >= map_end) continue;
      return Outcome::Cancel("Section " + Named(*r.Row) + " would be written over the datamap of chip " +
                             std::to_string(c + 1) + ", at " +
                             Blocks(std::max(r.First, map_first), std::min(r.End, map_end) - 1) +
                             ". Nothing was written to the instrument.");
    }
    // Rows the instrument keeps as they are may share blocks among
    // themselves (this update writes none of them); a row it writes may not
    // share any with another.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.First < b.First; });
    const Range* reach_any = nullptr;      // the earlier row that reaches furthest
    const Range* reach_written = nullptr;  // the same among rows written
    for (const Range& r : ranges) {
      const Range* other = r.Row->Pending ? reach_any : reach_written;
      if (other && other->End > r.First) return Overlap(c, *other, r);
      if (!reach_any || r.End > reach_any->End) reach_any = &r;
      if (r.Row->Pending && (!reach_written || r.End > reach_written->End)) reach_written = &r;
    }
  }
  return Outcome::Ok();
}

DatamapImage::DatamapImage(std::int32_t entry_count) {
  digits_.reserve(4 + 20 * static_cast<std::size_t>(std::max(entry_count, 0)));
  digits_ = ToHexBytes(entry_count, 2);
}

Outcome DatamapImage::Append(int chip, const DatamapEntry& e) {
  const std::pair<const char*, std::int32_t> fields[] = {
      {"section ID", e.SectionID}, {"version", e.Version}, {"start block", e.StartBlock},
      {"length", e.Length},        {"CRC", e.CRC},
  };
  for (const auto& [name, value] : fields) {
    if (value < 0 || value > 65535) {
      return Outcome::Cancel("Error! The datamap of chip " + std::to_string(chip + 1) + " cannot hold the " + name +
                             " " + std::to_string(value) + " of section \"" + SectionName(e.SectionID) +
                             "\" (section ID " + std::to_string(e.SectionID) +
                             "): datamap values must be 0 to 65535. Nothing was written to the instrument.");
    }
  }
  for (const auto& [name, value] : fields) digits_ += ToHexBytes(value, 2);
  return Outcome::Ok();
}

Outcome DatamapImage::WriteBack(ChipRecord& chip) {
  std::size_t at = 0;
  for (std::int32_t i = 0; at < digits_.size() && i < chip.DatamapBlocks; ++i) {
    const std::int64_t b = static_cast<std::int64_t>(chip.DatamapStart) + i;
    if (b < 0 || b >= chip.BlockCount || static_cast<std::uint64_t>(b) >= chip.Blocks.size())
      return Outcome::Fail(msg::kDatamapFull);
    std::string text = digits_.substr(at, 128);
    at += text.size();
    while (text.size() < 128) text += "30";
    BlockSlot& slot = chip.Blocks[static_cast<std::size_t>(b)];
    slot.Hex = std::move(text);
    slot.Pending = true;
  }
  if (at < digits_.size()) return Outcome::Fail(msg::kDatamapFull);
  return Outcome::Ok();
}

}  // namespace lagunor::engine
