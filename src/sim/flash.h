#pragma once
// The flash of one chip: 64-byte blocks, 0xFF when erased, optionally
// erased in units larger than a block. Only blocks holding something other
// than 0xFF are stored.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "sim/config.h"
#include "sim/wire.h"

namespace lagunor::sim {

class ChipFlash {
 public:
  explicit ChipFlash(const ChipConfig& chip);

  std::uint32_t BlockCount() const { return block_count_; }
  Block Read(std::uint32_t block) const;
  // Sets a block's contents as they are (initial contents; no erase).
  void Put(std::uint32_t block, const Block& data);

  // A 'W' write. The session's first write into an erase unit erases the
  // whole unit before the block is programmed; a block outside every unit
  // is programmed on its own.
  void Program(std::uint32_t block, const Block& data);
  // The chip restarted: the next write into any unit erases it again.
  void EndSession() { erased_.clear(); }

  // Index of the erase unit holding `block`, or -1.
  int UnitOf(std::uint32_t block) const;
  // Blocks first..end-1 of unit `u`, clipped to the chip.
  std::uint32_t UnitFirst(int u) const { return units_[static_cast<std::size_t>(u)].First; }
  std::uint32_t UnitEnd(int u) const { return units_[static_cast<std::size_t>(u)].End; }
  int UnitCount() const { return static_cast<int>(units_.size()); }

  // Every block that is not all 0xFF, by block number.
  const std::map<std::uint32_t, Block>& Stored() const { return blocks_; }

 private:
  struct Unit {
    std::uint32_t First;
    std::uint32_t End;
  };
  std::uint32_t block_count_;
  std::vector<Unit> units_;
  std::set<int> erased_;
  std::map<std::uint32_t, Block> blocks_;
};

// Pseudo-random contents of block `index` of a "random" fill (portable:
// the same bytes on every platform and build).
Block RandomBlock(std::uint64_t seed, std::uint32_t index);

// CRC-16 over blocks start..start+length-1, one register across them.
std::uint16_t SectionCrc(const ChipFlash& flash, std::uint32_t start, std::uint32_t length);

// The datamap image of entries (CRCs resolved against `flash`): entry count,
// then 10 bytes an entry, all big-endian.
std::vector<std::uint8_t> EncodeDatamap(const std::vector<EntryConfig>& entries, const ChipFlash& flash);

// The initial flash of every chip: fills in order, then the datamap.
std::vector<ChipFlash> BuildFlash(const Config& config);

}  // namespace lagunor::sim
