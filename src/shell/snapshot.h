#pragma once
// Snapshots of the instrument: everything a connection reads (the identity
// values, each chip's description and datamap) with the bytes of the blocks
// the datamap rows cover, or of every block, and each section's CRC
// recomputed; and what changed between two of them. Reading one sends
// reads and the normal release, never a write.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/upload_engine.h"
#include "instrument/chip_table.h"

namespace lagunor {

class Core;

// One datamap row as the chip holds it, and what its blocks say.
struct SnapshotRow {
  std::int32_t ID = 0;
  std::string Name;  // the section's name, without padding
  std::int32_t Version = 0;
  std::int32_t Start = 0;
  std::int32_t Length = 0;
  std::int32_t Crc = 0;  // as stored in the datamap
  // An identity row carries values, not blocks: no blocks, no CRC check.
  bool Identity = false;
  // Every block start .. start + length - 1 lies on the chip.
  bool OnChip = true;
  // The CRC over the row's blocks (rows on the chip that are not identity
  // rows only).
  std::optional<std::uint16_t> CrcComputed;

  bool CrcMatches() const { return CrcComputed && *CrcComputed == (static_cast<std::uint32_t>(Crc) & 0xFFFFu); }
};

struct SnapshotChip {
  int Chip = 0;  // index, from 0
  bool Present = false;
  std::int32_t BlockCount = 0;
  std::int32_t DatamapStart = 0;
  std::int32_t DatamapBlocks = 0;
  bool TakesEot = false;
  bool HasEraseUnits = false;
  std::vector<std::int64_t> EraseUnitBytes;
  std::vector<SnapshotRow> Rows;
  // Block number -> its 64 bytes as 128 upper-case hexadecimal digits.
  std::map<std::int32_t, std::string> Blocks;
};

struct InstrumentSnapshot {
  std::string Port;
  bool AllBlocks = false;
  std::int32_t ProductID = 0;
  std::int32_t SerialNumber = 0;
  VersionTriple CodeVersion;
  VersionTriple VexaVersion;
  std::int32_t ChipCount = 0;
  std::vector<SnapshotChip> Chips;
};

// The blocks a snapshot of `chip` reads: its datamap blocks and the blocks of
// every row that is not an identity row (`all_blocks`: every block), each
// once, ascending, never outside the chip.
std::vector<std::int32_t> SnapshotBlocks(const ChipRecord& chip, bool all_blocks);

// The snapshot of the picture as read, with the blocks stored in its chips'
// slots; every row's CRC is computed with ChipBlocksCrc, as the update
// computes a section's.
InstrumentSnapshot SnapshotOf(const InstrumentPicture& pic, bool all_blocks);

enum class SnapshotStatus {
  Taken,             // `snapshot` holds it
  ConnectionFailed,  // not found, cancelled, wrong product, empty datamap (the user was told)
  ReadFailed,        // a block did not arrive; `reason` says which
  Stopped,           // `stop` asked to end before every block was read
};

struct SnapshotResult {
  SnapshotStatus Status = SnapshotStatus::ConnectionFailed;
  InstrumentSnapshot Snapshot;
  std::string Reason;
};

// How far the reading is, and whether to go on.
struct SnapshotProgress {
  // Before the first block with done 0, then after every block (phase
  // Reading).
  std::function<void(const event::Progress& progress)> Reading;
  // Asked before every block: true ends the reading (the instrument is let go).
  std::function<bool()> Stop;
};

// Connects as --info does, reads the blocks and lets the instrument go.
SnapshotResult TakeSnapshot(Core& core, bool all_blocks, const SnapshotProgress& progress);

// What changed between two snapshots.
struct BlockChanges {
  std::vector<std::int32_t> Differ;  // in both, different bytes
  std::vector<std::int32_t> OnlyA;  // read only for the first
  std::vector<std::int32_t> OnlyB;  // read only for the second
  bool empty() const { return Differ.empty() && OnlyA.empty() && OnlyB.empty(); }
};

struct FieldChange {
  std::string Field;
  std::string A, B;
};

struct SectionChange {
  std::int32_t ID = 0;
  std::string Name;
  std::optional<SnapshotRow> A, B;  // a missing side: the section was added or removed
  std::vector<FieldChange> Row;     // the row's fields that differ
  BlockChanges Blocks;              // blocks either row covers

  const char* Kind() const { return !A ? "added" : !B ? "removed" : "changed"; }
};

struct ChipChanges {
  int Chip = 0;  // index, from 0
  std::vector<FieldChange> Description;
  std::vector<SectionChange> Sections;
  BlockChanges Datamap;  // the datamap's own blocks
  BlockChanges Other;    // blocks outside every row and the datamap
  bool empty() const { return Description.empty() && Sections.empty() && Datamap.empty() && Other.empty(); }
};

struct SnapshotDiff {
  std::vector<FieldChange> Instrument;
  std::vector<ChipChanges> Chips;  // only chips with changes
  bool identical() const { return Instrument.empty() && Chips.empty(); }
};

// Rows are matched by chip and section ID (the k-th row with an ID with the
// k-th); blocks by chip and number. A block counts for every section whose
// row covers it in either snapshot.
SnapshotDiff DiffSnapshots(const InstrumentSnapshot& a, const InstrumentSnapshot& b);

}  // namespace lagunor
