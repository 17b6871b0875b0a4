#include "shell/snapshot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <utility>

#include "shell/core.h"

namespace lagunor {

namespace {

// Block numbers are 16 bits on the wire.
constexpr std::int64_t kWireBlocks = 65536;
// A block's 64 bytes, two digits each.
constexpr std::size_t kBlockHexDigits = 128;

// The blocks of `chip` a snapshot may read: below its block count, the
// slots the picture holds and the wire's limit.
std::int64_t BlockLimit(const ChipRecord& chip) {
  return std::min<std::int64_t>(
      {static_cast<std::int64_t>(chip.BlockCount), static_cast<std::int64_t>(chip.Blocks.size()), kWireBlocks});
}

// Blocks start .. start + length - 1 that lie below `limit`, into `out`.
void AddRange(std::set<std::int32_t>& out, std::int64_t start, std::int64_t length, std::int64_t limit) {
  const std::int64_t first = std::max<std::int64_t>(start, 0);
  const std::int64_t end = std::min<std::int64_t>(start + std::max<std::int64_t>(length, 0), limit);
  for (std::int64_t b = first; b < end; ++b) out.insert(static_cast<std::int32_t>(b));
}

int RowCount(const ChipRecord& chip) {
  return std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
}

bool IsHexBlock(const std::string& hex) {
  if (hex.size() != kBlockHexDigits) return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

std::string Upper(std::string hex) {
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

}  // namespace

std::vector<std::int32_t> SnapshotBlocks(const ChipRecord& chip, bool all_blocks) {
  const std::int64_t limit = BlockLimit(chip);
  std::set<std::int32_t> blocks;
  if (all_blocks) {
    AddRange(blocks, 0, limit, limit);
  } else {
    AddRange(blocks, chip.DatamapStart, chip.DatamapBlocks, limit);
    for (int k = 0; k < RowCount(chip); ++k) {
      const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
      if (!IsIdentitySection(e.SectionID)) AddRange(blocks, e.StartBlock, e.Length, limit);
    }
  }
  return {blocks.begin(), blocks.end()};
}

InstrumentSnapshot SnapshotOf(const InstrumentPicture& pic, bool all_blocks) {
  InstrumentSnapshot s;
  s.all_blocks = all_blocks;
  s.product_id = pic.FoundProductID;
  s.serial_number = pic.SerialNumber;
  s.code_version = pic.CodeVersion;
  s.vexa_version = pic.VexaVersion;
  s.chip_count = pic.ChipCount;
  for (int i = 0; i < pic.PresentChips(); ++i) {
    const ChipRecord& chip = pic.Chip(i);
    SnapshotChip out;
    out.chip = i;
    out.present = chip.Present;
    if (chip.Present) {
      out.block_count = chip.BlockCount;
      out.datamap_start = chip.DatamapStart;
      out.datamap_blocks = chip.DatamapBlocks;
      out.takes_eot = chip.TakesEot;
      out.has_erase_units = chip.HasEraseUnits;
      const int units = std::min<int>(std::max(chip.EraseUnitCount, 0), static_cast<int>(chip.EraseUnits.size()));
      for (int u = 0; u < units; ++u) out.erase_unit_bytes.push_back(chip.EraseUnits[static_cast<std::size_t>(u)].Size);
      const std::int64_t limit = BlockLimit(chip);
      for (int k = 0; k < RowCount(chip); ++k) {
        const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
        SnapshotRow row;
        row.id = e.SectionID;
        row.name = SectionName(e.SectionID);
        row.version = e.Version;
        row.start = e.StartBlock;
        row.length = e.Length;
        row.crc = e.CRC;
        row.identity = IsIdentitySection(e.SectionID);
        // An identity row's fields are values: it has no blocks to lie off the chip.
        row.on_chip = row.identity || (e.StartBlock >= 0 && e.Length >= 0 &&
                                       static_cast<std::int64_t>(e.StartBlock) + e.Length <= limit);
        if (!row.identity && row.on_chip) row.crc_computed = ChipBlocksCrc(pic, i, e.StartBlock, e.Length);
        out.rows.push_back(std::move(row));
      }
      for (std::int32_t b : SnapshotBlocks(chip, all_blocks)) {
        const std::string& hex = chip.Blocks[static_cast<std::size_t>(b)].Hex;
        if (IsHexBlock(hex)) out.blocks.emplace(b, Upper(hex));
      }
    }
    s.chips.push_back(std::move(out));
  }
  return s;
}

SnapshotResult TakeSnapshot(Core& core, bool all_blocks, const SnapshotProgress& progress) {
  SnapshotResult result;
  const PortSearch::Hold hold(core.search);
  if (!core.session.Connect().Connected()) return result;

  InstrumentPicture& pic = core.pic;
  std::vector<std::vector<std::int32_t>> reads(static_cast<std::size_t>(pic.PresentChips()));
  std::int64_t total = 0;
  for (int c = 0; c < pic.PresentChips(); ++c) {
    if (!pic.Chip(c).Present) continue;
    reads[static_cast<std::size_t>(c)] = SnapshotBlocks(pic.Chip(c), all_blocks);
    total += static_cast<std::int64_t>(reads[static_cast<std::size_t>(c)].size());
  }

  result.status = SnapshotStatus::Taken;
  std::int64_t done = 0;
  if (progress.reading) progress.reading(event::Progress{event::Phase::Reading, done, total});
  for (int c = 0; c < pic.PresentChips() && result.status == SnapshotStatus::Taken; ++c) {
    for (std::int32_t b : reads[static_cast<std::size_t>(c)]) {
      if (progress.stop && progress.stop()) {
        result.status = SnapshotStatus::Stopped;
        break;
      }
      const BlockRead got = core.link.ReadBlock(c, b);
      if (!got.Received()) {
        result.status = SnapshotStatus::ReadFailed;
        result.reason = "block " + std::to_string(b) + " of chip " + std::to_string(c + 1) + " could not be read";
        break;
      }
      pic.Chip(c).Blocks[static_cast<std::size_t>(b)].Hex = got.Hex();
      ++done;
      if (progress.reading) progress.reading(event::Progress{event::Phase::Reading, done, total});
    }
  }
  if (result.status == SnapshotStatus::Taken) result.snapshot = SnapshotOf(pic, all_blocks);
  // The slots held the snapshot only; the next session reads afresh.
  for (int c = 0; c < pic.PresentChips(); ++c) {
    for (std::int32_t b : reads[static_cast<std::size_t>(c)])
      pic.Chip(c).Blocks[static_cast<std::size_t>(b)].Hex.clear();
  }
  core.session.DisconnectAndReset();
  return result;
}

// ---------------------------------------------------------------------------
// Differences.

namespace {

std::string Hex4(std::int32_t v) {
  static const char* digits = "0123456789ABCDEF";
  const auto u = static_cast<std::uint32_t>(v) & 0xFFFFu;
  return {digits[(u >> 12) & 15], digits[(u >> 8) & 15], digits[(u >> 4) & 15], digits[u & 15]};
}

std::string VersionText(const VersionTriple& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%02d.%02d", v.Major, v.Minor, v.Build);
  return buf;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

void Compare(std::vector<FieldChange>& out, const char* field, const std::string& a, const std::string& b) {
  if (a != b) out.push_back(FieldChange{field, a, b});
}

void Compare(std::vector<FieldChange>& out, const char* field, std::int64_t a, std::int64_t b) {
  if (a != b) out.push_back(FieldChange{field, std::to_string(a), std::to_string(b)});
}

std::string Units(const SnapshotChip& c) {
  std::string out;
  for (std::int64_t u : c.erase_unit_bytes) out += (out.empty() ? "" : ",") + std::to_string(u);
  return out.empty() ? "none" : out;
}

// The blocks a row's section covers on its chip.
void AddRow(std::set<std::int32_t>& out, const SnapshotRow& r, std::int64_t limit) {
  if (!r.identity) AddRange(out, r.start, r.length, limit);
}

BlockChanges CompareBlocks(const std::set<std::int32_t>& numbers, const SnapshotChip& a, const SnapshotChip& b) {
  BlockChanges out;
  for (std::int32_t n : numbers) {
    const auto ia = a.blocks.find(n);
    const auto ib = b.blocks.find(n);
    const bool in_a = ia != a.blocks.end();
    const bool in_b = ib != b.blocks.end();
    if (in_a && in_b) {
      if (ia->second != ib->second) out.differ.push_back(n);
    } else if (in_a) {
      out.only_a.push_back(n);
    } else if (in_b) {
      out.only_b.push_back(n);
    }
  }
  return out;
}

ChipChanges CompareChips(const SnapshotChip& a, const SnapshotChip& b) {
  ChipChanges out;
  out.chip = a.chip;
  Compare(out.description, "present", YesNo(a.present), YesNo(b.present));
  Compare(out.description, "blocks", a.block_count, b.block_count);
  Compare(out.description, "datamap_start", a.datamap_start, b.datamap_start);
  Compare(out.description, "datamap_blocks", a.datamap_blocks, b.datamap_blocks);
  Compare(out.description, "takes_eot", YesNo(a.takes_eot), YesNo(b.takes_eot));
  Compare(out.description, "erase_units", YesNo(a.has_erase_units), YesNo(b.has_erase_units));
  Compare(out.description, "erase_unit_bytes", Units(a), Units(b));

  const std::int64_t limit = kWireBlocks;
  std::set<std::int32_t> covered;  // by a row or the datamap, in either snapshot

  // Rows matched by ID, the k-th with the k-th.
  std::vector<bool> b_used(b.rows.size(), false);
  auto section = [&](const SnapshotRow* ra, const SnapshotRow* rb) {
    SectionChange s;
    s.id = ra ? ra->id : rb->id;
    s.name = ra ? ra->name : rb->name;
    if (ra) s.a = *ra;
    if (rb) s.b = *rb;
    std::set<std::int32_t> numbers;
    if (ra) AddRow(numbers, *ra, limit);
    if (rb) AddRow(numbers, *rb, limit);
    covered.insert(numbers.begin(), numbers.end());
    if (ra && rb) {
      Compare(s.row, "version", ra->version, rb->version);
      Compare(s.row, "start", ra->start, rb->start);
      Compare(s.row, "length", ra->length, rb->length);
      Compare(s.row, "crc", Hex4(ra->crc), Hex4(rb->crc));
    }
    s.blocks = CompareBlocks(numbers, a, b);
    if (!ra || !rb || !s.row.empty() || !s.blocks.empty()) out.sections.push_back(std::move(s));
  };
  for (const SnapshotRow& ra : a.rows) {
    const SnapshotRow* match = nullptr;
    for (std::size_t j = 0; j < b.rows.size() && match == nullptr; ++j) {
      if (!b_used[j] && b.rows[j].id == ra.id) {
        b_used[j] = true;
        match = &b.rows[j];
      }
    }
    section(&ra, match);
  }
  for (std::size_t j = 0; j < b.rows.size(); ++j)
    if (!b_used[j]) section(nullptr, &b.rows[j]);

  std::set<std::int32_t> datamap;
  AddRange(datamap, a.datamap_start, a.datamap_blocks, limit);
  AddRange(datamap, b.datamap_start, b.datamap_blocks, limit);
  out.datamap = CompareBlocks(datamap, a, b);
  covered.insert(datamap.begin(), datamap.end());

  std::set<std::int32_t> other;
  for (const auto* chip : {&a, &b})
    for (const auto& [n, hex] : chip->blocks)
      if (covered.count(n) == 0) other.insert(n);
  out.other = CompareBlocks(other, a, b);
  return out;
}

}  // namespace

SnapshotDiff DiffSnapshots(const InstrumentSnapshot& a, const InstrumentSnapshot& b) {
  SnapshotDiff d;
  Compare(d.instrument, "product_id", a.product_id, b.product_id);
  Compare(d.instrument, "serial_number", a.serial_number, b.serial_number);
  Compare(d.instrument, "code_version", VersionText(a.code_version), VersionText(b.code_version));
  Compare(d.instrument, "vexa_version", VersionText(a.vexa_version), VersionText(b.vexa_version));
  Compare(d.instrument, "chip_count", a.chip_count, b.chip_count);

  std::set<int> numbers;
  for (const auto& c : a.chips) numbers.insert(c.chip);
  for (const auto& c : b.chips) numbers.insert(c.chip);
  for (int n : numbers) {
    SnapshotChip none;  // a chip a snapshot does not hold counts as absent
    none.chip = n;
    auto find = [&](const InstrumentSnapshot& s) -> const SnapshotChip& {
      for (const auto& c : s.chips)
        if (c.chip == n) return c;
      return none;
    };
    ChipChanges changes = CompareChips(find(a), find(b));
    if (!changes.empty()) d.chips.push_back(std::move(changes));
  }
  return d;
}

}  // namespace lagunor
