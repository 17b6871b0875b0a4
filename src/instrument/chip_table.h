#pragma once
// The in-memory picture of the instrument: chip records, block slots,
// datamap rows, identity values, section names and section classes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lagunor {

struct BlockSlot {
  bool Pending = false;
  std::string Hex;  // 128 hex digits when loaded, empty otherwise
};

// The block slots of one chip, 0..BlockCount. A large chip has up to 65,536
// slots, of which a run loads only the datamap and the blocks an update
// touches, so slots are made a page at a time when a slot of the page is
// first reached for writing; until then a slot reads as empty. Copies are
// deep.
class BlockTable {
 public:
  static constexpr std::size_t kPageSlots = 256;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Slots past the old size start empty; slots before the new size keep
  // what they hold.
  void resize(std::size_t n);
  void assign(std::size_t n, const BlockSlot& fill);

  // Makes the slot's page if it was never made. `i` must be below size().
  BlockSlot& operator[](std::size_t i);
  // An empty slot for a page never made. `i` must be below size().
  const BlockSlot& operator[](std::size_t i) const;

  // Clears the write mark of every slot.
  void ClearPending();
  // The slots marked for writing, ascending.
  std::vector<std::size_t> PendingSlots() const;

  class const_iterator {
   public:
    const_iterator(const BlockTable* t, std::size_t i) : t_(t), i_(i) {}
    const BlockSlot& operator*() const { return (*t_)[i_]; }
    const_iterator& operator++() { ++i_; return *this; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const BlockTable* t_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::size_t size_ = 0;
  std::vector<std::vector<BlockSlot>> pages_;  // an empty page was never made
};

struct EraseUnit {
  std::int64_t Size = 0;       // bytes, a power of two
  bool NeedsRewrite = false;
};

struct DatamapEntry {
  std::string Name;
  std::int32_t SectionID = 0;
  std::int32_t StartBlock = 0;
  std::int32_t Length = 0;
  std::int32_t Version = 0;
  std::int32_t CRC = 0;
  bool Pending = false;
  // The CRC was given with the entry (a bare datamap entry of the package,
  // which brings no blocks to compute it from): it is kept as given.
  bool CrcGiven = false;
};

struct ChipRecord {
  bool Present = false;
  BlockTable Blocks;                  // slots 0..BlockCount
  std::int32_t BlockCount = 0;
  std::int32_t DatamapStart = 0;
  std::int32_t DatamapBlocks = 0;
  std::int32_t EntryCount = 0;
  std::vector<DatamapEntry> Entries;  // 0..EntryCount (one spare)
  bool TakesEot = false;
  bool HasEraseUnits = false;
  std::int32_t EraseUnitCount = 0;
  std::vector<EraseUnit> EraseUnits;  // one spare entry of size 0 after the last
};

struct VersionTriple {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Build = 0;
};

struct InstrumentPicture {
  std::int32_t ChipCount = 0;
  std::vector<ChipRecord> Chips;
  VersionTriple CodeVersion;
  VersionTriple VexaVersion;
  std::int32_t SerialNumber = 0;
  std::int32_t FoundProductID = 0;

  // Record `i` of the chip table; `i` must be below Chips.size().
  ChipRecord& Chip(std::int64_t i) { return Chips[static_cast<std::size_t>(i)]; }
  const ChipRecord& Chip(std::int64_t i) const { return Chips[static_cast<std::size_t>(i)]; }
  // The chips the instrument reported that the table holds a record for:
  // indices 0 .. PresentChips() - 1 (ChipCount bounded by the table, never
  // negative).
  int PresentChips() const {
    const auto records = static_cast<std::int64_t>(Chips.size());
    return static_cast<int>(ChipCount < 0 ? 0 : ChipCount < records ? ChipCount : records);
  }
};

// Section IDs that carry identity values instead of blocks.
inline constexpr std::int32_t kCodeVersionSection = 12;
inline constexpr std::int32_t kSerialNumberSection = 17;
inline constexpr std::int32_t kVexaVersionSection = 34;

// The highest section ID a datamap may hold: a chip's datamap with a row
// above it is refused when it is read, so an update never writes one.
inline constexpr std::int32_t kMaxSectionID = 150;

// The section's name ("Unknown" for an ID outside 1..38).
std::string SectionName(std::int32_t id);

// Section classes.
bool IsLoader(std::int32_t id);          // 19..23, 32
bool IsLoaderRewriter(std::int32_t id);  // 24..28, 33
bool IsEeprom(std::int32_t id);          // 9, 30
bool IsIdentitySection(std::int32_t id); // 12..15, 17, 34, 35

// The checksum over the block slots first .. first + count - 1 of chip
// `chip`, one register across them all, each block's 64 bytes taken from its
// Hex text. A byte whose digits are missing or not hexadecimal, and every
// byte of a slot or chip that does not exist, counts as a zero byte.
std::uint16_t ChipBlocksCrc(const InstrumentPicture& pic, std::int32_t chip, std::int64_t first,
                            std::int64_t count);

}  // namespace lagunor
