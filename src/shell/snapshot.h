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
  std::int32_t id = 0;
  std::string name;  // the section's name, without padding
  std::int32_t version = 0;
  std::int32_t start = 0;
  std::int32_t length = 0;
  std::int32_t crc = 0;  // as stored in the datamap
  // An identity row carries values, not blocks: no blocks, no CRC check.
  bool identity = false;
  // Every block start .. start + length - 1 lies on the chip.
  bool on_chip = true;
  // The CRC over the row's blocks (rows on the chip that are not identity
  // rows only).
  std::optional<std::uint16_t> crc_computed;

  bool CrcMatches() const { return crc_computed && *crc_computed == (static_cast<std::uint32_t>(crc) & 0xFFFFu); }
};

struct SnapshotChip {
  int chip = 0;  // index, from 0
  bool present = false;
  std::int32_t block_count = 0;
  std::int32_t datamap_start = 0;
  std::int32_t datamap_blocks = 0;
  bool takes_eot = false;
  bool has_erase_units = false;
  std::vector<std::int64_t> erase_unit_bytes;
  std::vector<SnapshotRow> rows;
  // Block number -> its 64 bytes as 128 upper-case hexadecimal digits.
  std::map<std::int32_t, std::string> blocks;
};

struct InstrumentSnapshot {
  std::string port;
  bool all_blocks = false;
  std::int32_t product_id = 0;
  std::int32_t serial_number = 0;
  VersionTriple code_version;
  VersionTriple vexa_version;
  std::int32_t chip_count = 0;
  std::vector<SnapshotChip> chips;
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
  SnapshotStatus status = SnapshotStatus::ConnectionFailed;
  InstrumentSnapshot snapshot;
  std::string reason;
};

// How far the reading is, and whether to go on.
struct SnapshotProgress {
  // Before the first block with done 0, then after every block (phase
  // Reading).
  std::function<void(const event::Progress& progress)> reading;
  // Asked before every block: true ends the reading (the instrument is let go).
  std::function<bool()> stop;
};

// Connects as --info does, reads the blocks and lets the instrument go.
SnapshotResult TakeSnapshot(Core& core, bool all_blocks, const SnapshotProgress& progress);

// What changed between two snapshots.
struct BlockChanges {
  std::vector<std::int32_t> differ;  // in both, different bytes
  std::vector<std::int32_t> only_a;  // read only for the first
  std::vector<std::int32_t> only_b;  // read only for the second
  bool empty() const { return differ.empty() && only_a.empty() && only_b.empty(); }
};

struct FieldChange {
  std::string field;
  std::string a, b;
};

struct SectionChange {
  std::int32_t id = 0;
  std::string name;
  std::optional<SnapshotRow> a, b;  // a missing side: the section was added or removed
  std::vector<FieldChange> row;     // the row's fields that differ
  BlockChanges blocks;              // blocks either row covers

  const char* Kind() const { return !a ? "added" : !b ? "removed" : "changed"; }
};

struct ChipChanges {
  int chip = 0;  // index, from 0
  std::vector<FieldChange> description;
  std::vector<SectionChange> sections;
  BlockChanges datamap;  // the datamap's own blocks
  BlockChanges other;    // blocks outside every row and the datamap
  bool empty() const { return description.empty() && sections.empty() && datamap.empty() && other.empty(); }
};

struct SnapshotDiff {
  std::vector<FieldChange> instrument;
  std::vector<ChipChanges> chips;  // only chips with changes
  bool identical() const { return instrument.empty() && chips.empty(); }
};

// Rows are matched by chip and section ID (the k-th row with an ID with the
// k-th); blocks by chip and number. A block counts for every section whose
// row covers it in either snapshot.
SnapshotDiff DiffSnapshots(const InstrumentSnapshot& a, const InstrumentSnapshot& b);

}  // namespace lagunor
