/*
 * Takes read-only snapshots of the instrument and finds what changed between two of them.
 * SnapshotBlocks chooses the blocks to read as sorted, joined spans: the datamap and non-identity
 * rows, or the whole chip. Each span is capped by the chip's block count, its slots and 65536.
 * TakeSnapshot connects, reads those blocks into the picture's slots, builds the snapshot with
 * SnapshotOf, then clears the slots and disconnects. DiffSnapshots compares the instrument fields,
 * then each chip by index: its description, rows matched by ID, and changed blocks found in one
 * merge walk and sorted into sections, datamap and other by span.
 */
#include "shell/snapshot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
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
  // BlockCount 4096 with 8192 slots gives 4096; a BlockCount of 9000 with 8192 slots gives 8192.
  return std::min<std::int64_t>(
      {static_cast<std::int64_t>(chip.BlockCount), static_cast<std::int64_t>(chip.Blocks.size()), kWireBlocks});
}

// Blocks first .. end - 1.
struct Span {
  std::int64_t First = 0;
  std::int64_t End = 0;
};

// Blocks start .. start + length - 1 that lie below `limit`, onto `out`
// (nothing when none does).
void AddSpan(std::vector<Span>& out, std::int64_t start, std::int64_t length, std::int64_t limit) {
  // Clamped to 0..limit. Start -5, length 10, limit 100 gives 0..5; a negative length or a start
  // at or past the limit adds nothing.
  const std::int64_t first = std::max<std::int64_t>(start, 0);
  const std::int64_t end = std::min<std::int64_t>(start + std::max<std::int64_t>(length, 0), limit);
  if (first < end) out.push_back(Span{first, end});
}

// The spans sorted, overlapping and touching ones joined: each block once.
std::vector<Span> Joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.First < y.First; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    // Spans that touch are joined too. {0,4} and {4,6} become {0,6}; {0,4} then {2,3} stays {0,4}.
    if (!out.empty() && s.First <= out.back().End) {
      out.back().End = std::max(out.back().End, s.End);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

int RowCount(const ChipRecord& chip) {
  // EntryCount is clamped to 0..Entries.size(), so a bad count never indexes past the rows held.
  return std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
}

bool IsHexBlock(const std::string& hex) {
  // A slot that does not hold exactly 128 hex digits, empty or partial, is left out of the
  // snapshot.
  if (hex.size() != kBlockHexDigits) return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

std::string Upper(std::string hex) {
  // Upper case makes the byte comparison in Changes blind to digit case.
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

}  // namespace

std::vector<std::int32_t> SnapshotBlocks(const ChipRecord& chip, bool all_blocks) {
  const std::int64_t limit = BlockLimit(chip);
  std::vector<Span> spans;
  if (all_blocks) {
    AddSpan(spans, 0, limit, limit);
  } else {
    AddSpan(spans, chip.DatamapStart, chip.DatamapBlocks, limit);
    for (int k = 0; k < RowCount(chip); ++k) {
      const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
      // Identity rows are skipped because their start and length fields hold values, not block
      // ranges.
      if (!IsIdentitySection(e.SectionID)) AddSpan(spans, e.StartBlock, e.Length, limit);
    }
  }
  std::vector<std::int32_t> blocks;
  for (const Span& s : Joined(std::move(spans)))
    for (std::int64_t b = s.First; b < s.End; ++b) blocks.push_back(static_cast<std::int32_t>(b));
  return blocks;
}

InstrumentSnapshot SnapshotOf(const InstrumentPicture& pic, bool all_blocks) {
  InstrumentSnapshot s;
  s.AllBlocks = all_blocks;
  s.ProductID = pic.FoundProductID;
  s.SerialNumber = pic.SerialNumber;
  s.CodeVersion = pic.CodeVersion;
  s.VexaVersion = pic.VexaVersion;
  s.ChipCount = pic.ChipCount;
  // Absent chips still get an entry, with Present false and every other field left at its default.
  for (int i = 0; i < pic.PresentChips(); ++i) {
    const ChipRecord& chip = pic.Chip(i);
    SnapshotChip out;
    out.Chip = i;
    out.Present = chip.Present;
    if (chip.Present) {
      out.BlockCount = chip.BlockCount;
      out.DatamapStart = chip.DatamapStart;
      out.DatamapBlocks = chip.DatamapBlocks;
      out.TakesEot = chip.TakesEot;
      out.HasEraseUnits = chip.HasEraseUnits;
      // The erase-unit count is clamped the same way as RowCount.
      const int units = std::min<int>(std::max(chip.EraseUnitCount, 0), static_cast<int>(chip.EraseUnits.size()));
      for (int u = 0; u < units; ++u) out.EraseUnitBytes.push_back(chip.EraseUnits[static_cast<std::size_t>(u)].Size);
      const std::int64_t limit = BlockLimit(chip);
      for (int k = 0; k < RowCount(chip); ++k) {
        const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
        SnapshotRow row;
        row.ID = e.SectionID;
        row.Name = SectionName(e.SectionID);
        row.Version = e.Version;
        row.Start = e.StartBlock;
        row.Length = e.Length;
        row.Crc = e.CRC;
        row.Identity = IsIdentitySection(e.SectionID);
        // An identity row's fields are values: it has no blocks to lie off the chip.
        row.OnChip = row.Identity || (e.StartBlock >= 0 && e.Length >= 0 &&
                                       static_cast<std::int64_t>(e.StartBlock) + e.Length <= limit);
        // The CRC is computed only for rows that lie on the chip, so ChipBlocksCrc never gets a
        // range off it.
        if (!row.Identity && row.OnChip) row.CrcComputed = ChipBlocksCrc(pic, i, e.StartBlock, e.Length);
        out.Rows.push_back(std::move(row));
      }
      for (std::int32_t b : SnapshotBlocks(chip, all_blocks)) {
        const std::string& hex = chip.Blocks[static_cast<std::size_t>(b)].Hex;
        // A slot that failed IsHexBlock is missing from Blocks, so a diff reports it as read by
        // one side only.
        if (IsHexBlock(hex)) out.Blocks.emplace(b, Upper(hex));
      }
    }
    s.Chips.push_back(std::move(out));
  }
  return s;
}

SnapshotResult TakeSnapshot(Core& core, bool all_blocks, const SnapshotProgress& progress) {
  SnapshotResult result;
  // The port search is held for the whole function, through the reads and the disconnect.
  const PortSearch::Hold hold(core.Search);
  // Status stays at its default, ConnectionFailed, and nothing is read or cleared.
  if (!core.Session.Connect().Connected()) return result;

  InstrumentPicture& pic = core.Pic;
  // All block lists are built before the first read so the total is known for progress; absent
  // chips get empty lists.
  std::vector<std::vector<std::int32_t>> reads(static_cast<std::size_t>(pic.PresentChips()));
  std::int64_t total = 0;
  for (int c = 0; c < pic.PresentChips(); ++c) {
    if (!pic.Chip(c).Present) continue;
    reads[static_cast<std::size_t>(c)] = SnapshotBlocks(pic.Chip(c), all_blocks);
    total += static_cast<std::int64_t>(reads[static_cast<std::size_t>(c)].size());
  }

  // Status is set to Taken before the loop; the outer loop's condition stops at the first failure
  // or stop.
  result.Status = SnapshotStatus::Taken;
  std::int64_t done = 0;
  // First report, with done 0, before any block.
  if (progress.Reading) progress.Reading(event::Progress{event::Phase::Reading, done, total});
  for (int c = 0; c < pic.PresentChips() && result.Status == SnapshotStatus::Taken; ++c) {
    for (std::int32_t b : reads[static_cast<std::size_t>(c)]) {
      // Stop is asked before every block, so a stop leaves the blocks read so far unused.
      if (progress.Stop && progress.Stop()) {
        result.Status = SnapshotStatus::Stopped;
        break;
      }
      const BlockRead got = core.Link.ReadBlock(c, b);
      if (!got.Received()) {
        result.Status = SnapshotStatus::ReadFailed;
        // The chip is numbered from 1: c 0 and b 17 give "block 17 of chip 1 could not be read".
        result.Reason = "block " + std::to_string(b) + " of chip " + std::to_string(c + 1) + " could not be read";
        break;
      }
      // Stored in the picture's slot because SnapshotOf reads blocks from there.
      pic.Chip(c).Blocks[static_cast<std::size_t>(b)].Hex = got.Hex();
      ++done;
      if (progress.Reading) progress.Reading(event::Progress{event::Phase::Reading, done, total});
    }
  }
  // A snapshot is built only when every listed block arrived; on a failure or stop, Snapshot stays
  // empty.
  if (result.Status == SnapshotStatus::Taken) result.Snapshot = SnapshotOf(pic, all_blocks);
  // The slots held the snapshot only; the next session reads afresh.
  for (int c = 0; c < pic.PresentChips(); ++c) {
    for (std::int32_t b : reads[static_cast<std::size_t>(c)])
      pic.Chip(c).Blocks[static_cast<std::size_t>(b)].Hex.clear();
  }
  // Reached on every path that connected.
  core.Session.DisconnectAndReset();
  return result;
}

// ---------------------------------------------------------------------------
// Differences.

namespace {

std::string Hex4(std::int32_t v) {
  static const char* digits = "0123456789ABCDEF";
  // Only the low 16 bits are printed: -1 gives "FFFF" and 0x12345 gives "2345".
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
  // Only differing values are recorded, so an unchanged field adds nothing.
  if (a != b) out.push_back(FieldChange{field, a, b});
}

void Compare(std::vector<FieldChange>& out, const char* field, std::int64_t a, std::int64_t b) {
  if (a != b) out.push_back(FieldChange{field, std::to_string(a), std::to_string(b)});
}

std::string Units(const SnapshotChip& c) {
  std::string out;
  // {4096, 65536} gives "4096,65536"; no units gives "none".
  for (std::int64_t u : c.EraseUnitBytes) out += (out.empty() ? "" : ",") + std::to_string(u);
  return out.empty() ? "none" : out;
}

// A block whose bytes differ, or that only one snapshot read.
struct Change {
  std::int32_t Block = 0;
  enum { Differ, OnlyA, OnlyB } Kind = Differ;
};

// Every changed block of a chip, ascending: one walk over both snapshots'
// blocks.
std::vector<Change> Changes(const SnapshotChip& a, const SnapshotChip& b) {
  std::vector<Change> out;
  auto ia = a.Blocks.begin();
  auto ib = b.Blocks.begin();
  // A merge of two ascending maps. A {1,2,5} and B {2,3} give OnlyA 1, Differ 2 if its bytes
  // differ, OnlyB 3, then OnlyA 5.
  while (ia != a.Blocks.end() || ib != b.Blocks.end()) {
    if (ib == b.Blocks.end() || (ia != a.Blocks.end() && ia->first < ib->first)) {
      out.push_back(Change{ia->first, Change::OnlyA});
      ++ia;
    } else if (ia == a.Blocks.end() || ib->first < ia->first) {
      out.push_back(Change{ib->first, Change::OnlyB});
      ++ib;
    } else {
      if (ia->second != ib->second) out.push_back(Change{ia->first, Change::Differ});
      ++ia;
      ++ib;
    }
  }
  return out;
}

void Add(BlockChanges& out, const Change& c) {
  switch (c.Kind) {
    case Change::Differ: out.Differ.push_back(c.Block); break;
    case Change::OnlyA: out.OnlyA.push_back(c.Block); break;
    case Change::OnlyB: out.OnlyB.push_back(c.Block); break;
  }
}

// The changes within `spans` (sorted and joined): a search for the first of
// each span, then only the changes it holds.
BlockChanges ChangesWithin(const std::vector<Change>& changes, const std::vector<Span>& spans) {
  BlockChanges out;
  for (const Span& s : spans) {
    // lower_bound relies on changes being ascending by block, which Changes produces.
    auto it = std::lower_bound(changes.begin(), changes.end(), s.First,
                               [](const Change& c, std::int64_t first) { return c.Block < first; });
    // Joined spans never overlap, so no change is added twice for one section.
    for (; it != changes.end() && it->Block < s.End; ++it) Add(out, *it);
  }
  return out;
}

// The blocks a row's section covers on its chip.
void AddRow(std::vector<Span>& out, const SnapshotRow& r, std::int64_t limit) {
  if (!r.Identity) AddSpan(out, r.Start, r.Length, limit);
}

ChipChanges CompareChips(const SnapshotChip& a, const SnapshotChip& b) {
  ChipChanges out;
  out.Chip = a.Chip;
  Compare(out.Description, "present", YesNo(a.Present), YesNo(b.Present));
  Compare(out.Description, "blocks", a.BlockCount, b.BlockCount);
  Compare(out.Description, "datamap_start", a.DatamapStart, b.DatamapStart);
  Compare(out.Description, "datamap_blocks", a.DatamapBlocks, b.DatamapBlocks);
  Compare(out.Description, "takes_eot", YesNo(a.TakesEot), YesNo(b.TakesEot));
  Compare(out.Description, "erase_units", YesNo(a.HasEraseUnits), YesNo(b.HasEraseUnits));
  Compare(out.Description, "erase_unit_bytes", Units(a), Units(b));

  // Spans are capped at the wire's 65536 blocks, not at either chip's BlockCount.
  const std::int64_t limit = kWireBlocks;
  // The work follows the blocks the snapshots hold and the rows they list,
  // never the ranges the rows state: a garbled row may claim the whole chip.
  const std::vector<Change> changes = Changes(a, b);
  std::vector<Span> covered;  // by a row or the datamap, in either snapshot

  auto section = [&](const SnapshotRow* ra, const SnapshotRow* rb) {
    SectionChange s;
    // Each caller passes at least one non-null row.
    s.ID = ra ? ra->ID : rb->ID;
    s.Name = ra ? ra->Name : rb->Name;
    if (ra) s.A = *ra;
    if (rb) s.B = *rb;
    std::vector<Span> spans;
    if (ra) AddRow(spans, *ra, limit);
    if (rb) AddRow(spans, *rb, limit);
    covered.insert(covered.end(), spans.begin(), spans.end());
    if (ra && rb) {
      Compare(s.Row, "version", ra->Version, rb->Version);
      Compare(s.Row, "start", ra->Start, rb->Start);
      Compare(s.Row, "length", ra->Length, rb->Length);
      // CRCs are compared as four hex digits, so only their low 16 bits count.
      Compare(s.Row, "crc", Hex4(ra->Crc), Hex4(rb->Crc));
    }
    s.Blocks = ChangesWithin(changes, Joined(std::move(spans)));
    // A matched row is listed only if a field or a covered block changed; added and removed
    // sections are always listed.
    if (!ra || !rb || !s.Row.empty() || !s.Blocks.empty()) out.Sections.push_back(std::move(s));
  };
  // Rows matched by ID, the k-th with the k-th.
  std::map<std::int32_t, std::vector<std::size_t>> b_rows;  // ID -> rows of b, last first
  // Indexes are pushed from last to first, so back() is the lowest unused one. With rows of ID 7
  // at 2 and 5, the vector is {5,2}: a's first ID-7 row takes 2, its second takes 5.
  for (std::size_t j = b.Rows.size(); j-- > 0;) b_rows[b.Rows[j].ID].push_back(j);
  std::vector<bool> b_used(b.Rows.size(), false);
  for (const SnapshotRow& ra : a.Rows) {
    const SnapshotRow* match = nullptr;
    if (auto it = b_rows.find(ra.ID); it != b_rows.end() && !it->second.empty()) {
      b_used[it->second.back()] = true;
      match = &b.Rows[it->second.back()];
      it->second.pop_back();
    }
    section(&ra, match);
  }
  // Rows of b left unmatched are reported as added.
  for (std::size_t j = 0; j < b.Rows.size(); ++j)
    if (!b_used[j]) section(nullptr, &b.Rows[j]);

  std::vector<Span> datamap;
  // The datamap spans of both snapshots are united, so a move of the datamap shows both places.
  AddSpan(datamap, a.DatamapStart, a.DatamapBlocks, limit);
  AddSpan(datamap, b.DatamapStart, b.DatamapBlocks, limit);
  covered.insert(covered.end(), datamap.begin(), datamap.end());
  out.Datamap = ChangesWithin(changes, Joined(std::move(datamap)));

  // The changes outside every covered span, in one walk over both.
  const std::vector<Span> all = Joined(std::move(covered));
  // Both lists are ascending, so the span iterator only moves forward.
  auto span = all.begin();
  for (const Change& c : changes) {
    while (span != all.end() && span->End <= c.Block) ++span;
    // A change before the current span's first block, or past every span, belongs to no row and no
    // datamap.
    if (span == all.end() || c.Block < span->First) Add(out.Other, c);
  }
  return out;
}

}  // namespace

SnapshotDiff DiffSnapshots(const InstrumentSnapshot& a, const InstrumentSnapshot& b) {
  SnapshotDiff d;
  Compare(d.Instrument, "product_id", a.ProductID, b.ProductID);
  Compare(d.Instrument, "serial_number", a.SerialNumber, b.SerialNumber);
  Compare(d.Instrument, "code_version", VersionText(a.CodeVersion), VersionText(b.CodeVersion));
  Compare(d.Instrument, "vexa_version", VersionText(a.VexaVersion), VersionText(b.VexaVersion));
  Compare(d.Instrument, "chip_count", a.ChipCount, b.ChipCount);

  // The union of both snapshots' chip indexes, visited in ascending order.
  std::set<int> numbers;
  for (const auto& c : a.Chips) numbers.insert(c.Chip);
  for (const auto& c : b.Chips) numbers.insert(c.Chip);
  for (int n : numbers) {
    // Declared inside the loop so find can return a reference to it for this chip.
    SnapshotChip none;  // a chip a snapshot does not hold counts as absent
    none.Chip = n;
    auto find = [&](const InstrumentSnapshot& s) -> const SnapshotChip& {
      for (const auto& c : s.Chips)
        if (c.Chip == n) return c;
      return none;
    };
    ChipChanges changes = CompareChips(find(a), find(b));
    // Only chips with some change are kept.
    if (!changes.empty()) d.Chips.push_back(std::move(changes));
  }
  return d;
}

}  // namespace lagunor
