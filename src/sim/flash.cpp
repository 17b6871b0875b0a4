/*
 * Builds and updates the simulated flash of each chip. ChipFlash keeps only blocks that differ
 * from 0xFF, so a read of any other block returns an erased block. The constructor lays the
 * configured erase runs end to end from block 0 into a sorted unit table, which UnitOf searches.
 * Program erases a unit on the session's first write into it and records that in erased_ until
 * EndSession clears it; Put sets contents without erasing. BuildFlash applies each chip's fills in
 * order through Put and then writes the datamap, so the datamap overrides any fill on those
 * blocks.
 */
#include "sim/flash.h"

#include <algorithm>

namespace lagunor::sim {
namespace {

bool Erased(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; });
}

// One mixing step: it advances state by a fixed increment and scrambles the result, so a starting
// state fixes the whole stream of values.
std::uint64_t SplitMix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Runs are laid out back to back from block 0. A unit of 2^SizeExp bytes spans that many bytes
// divided by kBlockSize blocks; for example, SizeExp 12 with 64-byte blocks gives 64 blocks. Units
// past the chip's end are dropped and the last one is clipped, so units_ stays sorted and covers a
// prefix of the chip.
ChipFlash::ChipFlash(const ChipConfig& chip) : block_count_(chip.BlockCount()) {
  std::uint64_t pos = 0;  // in blocks
  for (const EraseRun& run : chip.EraseUnits) {
    const std::uint64_t blocks = (std::uint64_t{1} << run.SizeExp) / kBlockSize;
    // Stops once the chip is full, so a run longer than the chip yields fewer units than Count.
    for (int i = 0; i < run.Count && pos < block_count_; ++i) {
      const std::uint64_t end = std::min<std::uint64_t>(pos + blocks, block_count_);
      units_.push_back(Unit{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end)});
      pos = end;
    }
  }
}

Block ChipFlash::Read(std::uint32_t block) const {
  auto it = blocks_.find(block);
  if (it != blocks_.end()) return it->second;
  Block b;
  b.fill(0xFF);
  return b;
}

void ChipFlash::Put(std::uint32_t block, const Block& data) {
  // A block past the chip is ignored without any error.
  if (block >= block_count_) return;
  // An all-0xFF block is not stored, so Stored() lists exactly the blocks that read as something
  // other than erased.
  if (Erased(data)) {
    blocks_.erase(block);
  } else {
    blocks_[block] = data;
  }
}

// upper_bound finds the first unit starting after block, so the unit before it is the only
// candidate, and block belongs to it only if block is below its End. Example: with units [0,64)
// and [64,128), block 70 gives index 1; block 200 gives -1.
int ChipFlash::UnitOf(std::uint32_t block) const {
  auto it = std::upper_bound(units_.begin(), units_.end(), block,
                             [](std::uint32_t b, const Unit& u) { return b < u.First; });
  if (it == units_.begin()) return -1;
  --it;
  return block < it->End ? static_cast<int>(it - units_.begin()) : -1;
}

void ChipFlash::Program(std::uint32_t block, const Block& data) {
  const int u = UnitOf(block);
  // insert reports a new element only on the unit's first write of the session, so the erase
  // happens once and later writes keep the blocks written earlier in the same session.
  if (u >= 0 && erased_.insert(u).second) {
    const Unit& unit = units_[static_cast<std::size_t>(u)];
    // Removing the stored blocks in [First, End) makes them read back as 0xFF.
    blocks_.erase(blocks_.lower_bound(unit.First), blocks_.lower_bound(unit.End));
  }
  Put(block, data);
}

Block RandomBlock(std::uint64_t seed, std::uint32_t index) {
  // Each block index seeds its own stream, so any block of a fill can be produced alone and in any
  // order.
  std::uint64_t state = seed * 0x100000001B3ull + index;
  Block b;
  for (std::size_t i = 0; i < kBlockSize; i += 8) {
    const std::uint64_t r = SplitMix(state);
    // Each 64-bit draw fills 8 bytes, lowest byte first, whatever the host byte order.
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return b;
}

std::uint16_t SectionCrc(const ChipFlash& flash, std::uint32_t start, std::uint32_t length) {
  // The register starts at 0 and carries from block to block, so the result depends on block
  // order; a length of 0 gives 0.
  std::uint16_t crc = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const Block b = flash.Read(start + i);
    crc = Crc16(b.data(), b.size(), crc);
  }
  return crc;
}

std::vector<std::uint8_t> EncodeDatamap(const std::vector<EntryConfig>& entries, const ChipFlash& flash) {
  std::vector<std::uint8_t> image(2 + 10 * entries.size());
  PutBe16(&image[0], static_cast<unsigned>(entries.size()));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const EntryConfig& e = entries[k];
    // An explicit Crc is used as given. Otherwise it is computed over the section as the flash
    // stands after the fills, which is why BuildFlash encodes the datamap after applying them.
    const auto crc = e.Crc ? static_cast<unsigned>(*e.Crc)
                           : SectionCrc(flash, static_cast<std::uint32_t>(e.Start), static_cast<std::uint32_t>(e.Length));
    std::uint8_t* at = &image[2 + 10 * k];
    PutBe16(at + 0, static_cast<unsigned>(e.ID));
    PutBe16(at + 2, static_cast<unsigned>(e.Version));
    PutBe16(at + 4, static_cast<unsigned>(e.Start));
    PutBe16(at + 6, static_cast<unsigned>(e.Length));
    PutBe16(at + 8, crc);
  }
  return image;
}

std::vector<ChipFlash> BuildFlash(const Config& config) {
  std::vector<ChipFlash> chips;
  for (const ChipConfig& c : config.Chips) {
    ChipFlash flash(c);
    for (const FlashFill& f : c.Flash) {
      for (std::uint32_t i = 0; i < f.Count; ++i) {
        Block b;
        switch (f.Kind) {
          case FlashFill::Kind::kHex:
            std::copy_n(f.Bytes.begin() + static_cast<std::ptrdiff_t>(i * kBlockSize), kBlockSize, b.begin());
            break;
          case FlashFill::Kind::kPattern:
            for (std::size_t j = 0; j < kBlockSize; ++j) b[j] = f.Bytes[j % f.Bytes.size()];
            break;
          case FlashFill::Kind::kRandom:
            b = RandomBlock(f.Seed, i);
            break;
        }
        flash.Put(f.Start + i, b);
      }
    }
    std::vector<std::uint8_t> image;
    if (c.Datamap) image = EncodeDatamap(*c.Datamap, flash);
    // A raw image, if configured, replaces the encoded one.
    if (c.DatamapImage) image = *c.DatamapImage;
    if (c.Datamap || c.DatamapImage) {
      // The image is padded with 0xFF or cut to exactly DatamapBlocks blocks, so the copy below
      // never reads past it; padding blocks that end up all 0xFF are not stored.
      image.resize(static_cast<std::size_t>(c.DatamapBlocks) * kBlockSize, 0xFF);
      for (int i = 0; i < c.DatamapBlocks; ++i) {
        Block b;
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(kBlockSize), kBlockSize,
                    b.begin());
        flash.Put(static_cast<std::uint32_t>(c.DatamapStart + i), b);
      }
    }
    chips.push_back(std::move(flash));
  }
  return chips;
}

}  // namespace lagunor::sim
