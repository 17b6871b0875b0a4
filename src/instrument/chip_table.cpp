/*
 * Keeps each chip's block slots in a paged table, maps section IDs to names and classes, and
 * checksums runs of blocks. BlockTable holds a logical size and a list of pages. A page stays
 * unmade (an empty vector) until the writing index reaches one of its slots, while the read-only
 * index answers a shared empty slot for it. ChipBlocksCrc reads slots only through that read-only
 * index, so blocks that were never loaded, or whose page was never made, count as zero bytes.
 */
#include "instrument/chip_table.h"

#include <array>
#include <string_view>

#include "link/hex.h"
#include "link/link_state.h"

namespace lagunor {

namespace {

// Entry k holds the name of section ID k + 1, so the order must match the IDs used by the section
// classes and section constants (12, 17 and 34 among them).
constexpr std::array<std::string_view, 38> kSectionNames = {
    "PSoC 1 Code",             // 1
    "PSoC 2 Code",             // 2
    "PSoC 3 Code",             // 3
    "PSoC 4 Code",             // 4
    "PSoC 1 Cal Table",        // 5
    "PSoC 2 Cal Table",        // 6
    "PSoC 3 Cal Table",        // 7
    "User Cal Table",          // 8
    "EEPROM",                  // 9
    "Checklists",              // 10
    "Vexa Code",               // 11
    "Ex Version Num",          // 12
    "Airspeed Config1",        // 13
    "Airspeed Config2",        // 14
    "PSoC1 Config",            // 15
    "Vexa Cal Table",          // 16
    "Serial Num",              // 17
    "Vexa User Cal",           // 18
    "PSoC 1 Loader",           // 19
    "PSoC 2 Loader",           // 20
    "PSoC 3 Loader",           // 21
    "PSoC 4 Loader",           // 22
    "Vexa Loader",             // 23
    "PSoC 1 Loader Rewriter",  // 24
    "PSoC 2 Loader Rewriter",  // 25
    "PSoC 3 Loader Rewriter",  // 26
    "PSoC 4 Loader Rewriter",  // 27
    "Vexa Loader Rewriter",    // 28
    "Roraz7 Boot Code",        // 29
    "Roraz7 EEPROM",           // 30
    "Roraz7 Code",             // 31
    "Roraz7 Loader",           // 32
    "Roraz7 Loader Re-Writer", // 33
    "Vexa Version",            // 34
    "Vexa Serial Num",         // 35
    "Roraz7 Factory Cal",      // 36
    "Roraz7 User Cal",         // 37
    "Roraz7 Unit Cal",         // 38
};

}  // namespace

void BlockTable::clear() {
  size_ = 0;
  // Every page goes, so the next resize leaves all pages unmade.
  pages_.clear();
}

void BlockTable::resize(std::size_t n) {
  // The page count is rounded up: n = 257 with 256-slot pages gives 2 pages, and n = 0 gives none.
  const std::size_t pages = (n + kPageSlots - 1) / kPageSlots;
  // Only a shrink to a size inside a made page needs this: going from 600 to 300 keeps 2 pages and
  // resets slots 44..255 of page 1. A size on a page boundary, 0 included, stops the test before
  // pages - 1 is indexed, since whole pages are dropped below.
  if (n < size_ && n % kPageSlots != 0 && !pages_[pages - 1].empty()) {
    // The slots cut off from the last page kept come back empty if the
    // table grows again.
    auto& last = pages_[pages - 1];
    for (std::size_t i = n % kPageSlots; i < kPageSlots; ++i) last[i] = BlockSlot{};
  }
  pages_.resize(pages);
  size_ = n;
}

void BlockTable::assign(std::size_t n, const BlockSlot& fill) {
  clear();
  resize(n);
  // A default fill leaves every page unmade; any other fill writes each slot and so makes every
  // page.
  if (!fill.Pending && fill.Hex.empty()) return;
  for (std::size_t i = 0; i < n; ++i) (*this)[i] = fill;
}

BlockSlot& BlockTable::operator[](std::size_t i) {
  auto& page = pages_[i / kPageSlots];
  // For any i below size() the page already has an entry in pages_; only its slots are made here.
  if (page.empty()) page.resize(kPageSlots);
  return page[i % kPageSlots];
}

const BlockSlot& BlockTable::operator[](std::size_t i) const {
  static const BlockSlot kEmpty;
  const auto& page = pages_[i / kPageSlots];
  return page.empty() ? kEmpty : page[i % kPageSlots];
}

void BlockTable::ClearPending() {
  for (auto& page : pages_) {
    // Unmade pages hold no slots and so no marks.
    for (auto& slot : page) slot.Pending = false;
  }
}

std::vector<std::size_t> BlockTable::PendingSlots() const {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p < pages_.size(); ++p) {
    const auto& page = pages_[p];
    // The size bound keeps out the slots of the last page that lie past size().
    for (std::size_t i = 0; i < page.size() && p * kPageSlots + i < size_; ++i) {
      if (page[i].Pending) out.push_back(p * kPageSlots + i);
    }
  }
  return out;
}

std::string SectionName(std::int32_t id) {
  // For example, ID 0 or 39 gives "Unknown", and ID 1 gives entry 0.
  if (id < 1 || id > static_cast<std::int32_t>(kSectionNames.size())) return "Unknown";
  return std::string(kSectionNames[static_cast<std::size_t>(id - 1)]);
}

bool IsLoader(std::int32_t id) { return (id >= 19 && id <= 23) || id == 32; }

bool IsLoaderRewriter(std::int32_t id) { return (id >= 24 && id <= 28) || id == 33; }

bool IsEeprom(std::int32_t id) { return id == 9 || id == 30; }

bool IsIdentitySection(std::int32_t id) {
  return (id >= 12 && id <= 15) || id == kSerialNumberSection || id == kVexaVersionSection ||
         id == 35;
}

std::uint16_t ChipBlocksCrc(const InstrumentPicture& pic, std::int32_t chip, std::int64_t first,
                            std::int64_t count) {
  // An out-of-range chip leaves blocks null: each slot then reads as zeros but still shifts
  // kBlockSize bytes into the register.
  const BlockTable* blocks = nullptr;
  if (chip >= 0 && static_cast<std::size_t>(chip) < pic.Chips.size()) {
    blocks = &pic.Chip(chip).Blocks;
  }
  std::uint16_t crc = 0;
  // A count of zero or less returns 0.
  for (std::int64_t slot = first; slot < first + count; ++slot) {
    const bool exists =
        blocks != nullptr && slot >= 0 && static_cast<std::uint64_t>(slot) < blocks->size();
    const std::string_view hex =
        exists ? std::string_view((*blocks)[static_cast<std::size_t>(slot)].Hex) : std::string_view();
    for (int i = 0; i < wire::kBlockSize; ++i) {
      // Two digits per byte; a byte whose digits are missing or not
      // hexadecimal counts as zero.
      const std::size_t at = static_cast<std::size_t>(2 * i);
      // Both digits must be present: with a 127-digit text, byte 63 (at = 126) counts as zero.
      const int hi = at + 1 < hex.size() ? HexDigitValue(hex[at]) : -1;
      const int lo = at + 1 < hex.size() ? HexDigitValue(hex[at + 1]) : -1;
      // For example, "A3" gives 10 * 16 + 3 = 163.
      const std::uint8_t v = hi < 0 || lo < 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(hi * 16 + lo);
      crc = ShiftInCrc(crc, v);
    }
  }
  return crc;
}

}  // namespace lagunor
