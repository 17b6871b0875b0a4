// The settings backup: what the package holds, what refuses it, and that the
// deciding stages restore it exactly.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/settings_backup.h"
#include "engine_support.h"

namespace lagunor::engine {
namespace {

using lagunor::testing::Chip;
using lagunor::testing::Entry;
using lagunor::testing::Lines;
using lagunor::testing::MemoryIo;
using lagunor::testing::PackageText;

// Blocks of an EEPROM section of `length` blocks holding records of `size`
// bytes at its blocks 0 and `second`: data from `seed`, then the checksum
// over every byte but the first; 0x30 wherever no record lies.
Lines Records(int size, int length, int second, unsigned seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length) * 64, 0x30);
  for (int start : {0, second}) {
    if (start >= length) continue;
    const std::size_t at = static_cast<std::size_t>(start) * 64;
    for (int i = 0; i < size - 2; ++i) bytes[at + i] = static_cast<std::uint8_t>((seed + 1) * 131 + i * 7 + start);
    const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(bytes.data() + at + 1, size - 3));
    bytes[at + size - 2] = static_cast<std::uint8_t>(crc >> 8);
    bytes[at + size - 1] = static_cast<std::uint8_t>(crc & 0xFF);
  }
  Lines out;
  for (int b = 0; b < length; ++b)
    out.push_back(lagunor::testing::HexOfBytes({bytes.begin() + b * 64, bytes.begin() + (b + 1) * 64}));
  return out;
}

// The backup's reads, from an in-memory instrument.
SettingsBackup Backup(const InstrumentPicture& pic, MemoryIo& io, std::int32_t product) {
  struct Reads : BlockSource {
    MemoryIo& io;
    explicit Reads(MemoryIo& m) : io(m) {}
    std::optional<std::string> ReadBlock(int chip, std::int32_t block) override { return io.ReadBlock(chip, block); }
  } reads(io);
  return MakeSettingsBackup(pic, reads, product);
}

void Store(MemoryIo& io, int chip, int start, const Lines& blocks) {
  for (std::size_t b = 0; b < blocks.size(); ++b) io.flash[{chip, start + static_cast<int>(b)}] = blocks[b];
}

InstrumentPicture Picture(std::vector<ChipRecord> chips, VersionTriple code = {2, 0, 0}) {
  InstrumentPicture pic;
  pic.Chips = std::move(chips);
  pic.ChipCount = static_cast<std::int32_t>(pic.Chips.size());
  pic.CodeVersion = code;
  pic.SerialNumber = 12345;
  pic.FoundProductID = 16;
  return pic;
}

TEST(SettingsBackupPackage, HoldsEveryEepromRowWithTheVersionThatRestoresIt) {
  // Section 9 on the second chip, of an instrument whose code (1.1.x) states
  // 40 bytes but holds 28; section 30; a row of no blocks; other sections.
  MemoryIo io;
  const Lines eeprom = Records(28, 4, 2, 1);
  const Lines roraz = Records(70, 66, 64, 2);
  Store(io, 1, 40, eeprom);
  Store(io, 0, 100, roraz);
  InstrumentPicture pic = Picture({Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(30, 70, 100, 66)}),
                                   Chip(256, 16, 1, {Entry(9, 40, 40, 4), Entry(30, 70, 200, 0)})},
                                  {1, 1, 4});
  const SettingsBackup backup = Backup(pic, io, 4);
  ASSERT_TRUE(backup.Ok) << backup.Reason;
  std::string expected = PackageText("TYPE=SETTINGSBACKUP").W(30, 70, 1, 100, roraz).W(9, -28, 2, 40, eeprom).str();
  expected.replace(4, 2, "4");  // product 4
  EXPECT_EQ(backup.Text, expected);
  ASSERT_EQ(backup.Sections.size(), 2u);
  EXPECT_EQ(backup.Sections[1].Chip, 1);
  EXPECT_EQ(backup.Sections[1].Version, -28);
}

TEST(SettingsBackupPackage, RefusesWhatTheUpdateCouldNotRestoreExactly) {
  struct Case {
    const char* what;
    std::vector<DatamapEntry> rows;
    bool refuse_reads;
    std::string block;  // what every block reads as ("": its flash)
    const char* reason;
  };
  const Case cases[] = {
      {"no EEPROM", {Entry(1, 1, 16, 8)}, false, "", "holds no EEPROM settings"},
      {"outside the chip", {Entry(9, 28, 250, 10)}, false, "", "lies outside the chip's 256 blocks"},
      {"records of their checksum alone", {Entry(9, 2, 40, 4), Entry(30, 2, 100, 66)}, false, "",
       "holds no EEPROM settings"},
      {"records without room for a checksum", {Entry(9, 1, 40, 4)}, false, "",
       "states records of 1 bytes, which cannot hold their 2-byte checksum"},
      {"a second record that does not fit", {Entry(30, 200, 100, 66)}, false, "",
       "the record at block 64 of the section has room for 128 bytes"},
      {"a first record that does not fit", {Entry(9, 129, 40, 4)}, false, "",
       "the record at block 0 of the section has room for 128 bytes"},
      {"a block that does not read", {Entry(9, 28, 40, 4)}, true, "", "Block 40 of chip 1 could not be read"},
      {"a block that reads short", {Entry(9, 28, 40, 4)}, false, "0A0B", "Block 40 of chip 1 did not read as 64 bytes"},
      {"a block that reads as no hex", {Entry(9, 28, 40, 4)}, false, std::string(128, 'G'), "did not read as 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryIo io;
    io.refuse_reads = c.refuse_reads;
    if (!c.block.empty())
      for (int b = 0; b < 256; ++b) io.flash[{0, b}] = c.block;
    const SettingsBackup backup = Backup(Picture({Chip(256, 248, 2, c.rows)}), io, 16);
    EXPECT_FALSE(backup.Ok);
    EXPECT_EQ(backup.Text, "");
    EXPECT_NE(backup.Reason.find(c.reason), std::string::npos) << backup.Reason;
  }
}

// The backup given to the deciding stages of an instrument whose settings
// changed since (other data, the EEPROM record grown, the EEPROM moved on
// its chip): every block of both sections is written back as it was saved,
// and the rows state what they stated.
TEST(SettingsBackupPackage, TheUpdateWritesBackWhatWasSaved) {
  MemoryIo saved_io;
  const Lines eeprom = Records(100, 4, 2, 3);
  const Lines roraz = Records(65, 66, 64, 4);
  Store(saved_io, 0, 40, eeprom);
  Store(saved_io, 0, 100, roraz);
  const InstrumentPicture saved =
      Picture({Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(9, 100, 40, 4), Entry(30, 65, 100, 66)})});
  const SettingsBackup backup = Backup(saved, saved_io, 16);
  ASSERT_TRUE(backup.Ok) << backup.Reason;

  lagunor::testing::Plan p;
  p.AddChip(Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(9, 112, 44, 4), Entry(30, 65, 100, 66)}));
  p.pic.CodeVersion = {2, 0, 0};
  p.pic.SerialNumber = 12345;
  p.pic.FoundProductID = 16;
  Store(p.io, 0, 44, Records(112, 4, 2, 5));
  Store(p.io, 0, 100, Records(65, 66, 64, 6));
  ASSERT_TRUE(p.Run(backup.Text).Succeeded);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(p.Logged(0, 40 + b), eeprom[static_cast<std::size_t>(b)]) << "block " << 40 + b;
  for (int b = 0; b < 66; ++b) EXPECT_EQ(p.Logged(0, 100 + b), roraz[static_cast<std::size_t>(b)]) << "block " << 100 + b;
  const ChipRecord& chip = p.pic.Chip(0);
  const DatamapEntry& e9 = chip.Entries[static_cast<std::size_t>(FindEntry(chip, 9))];
  EXPECT_EQ((std::array<int, 3>{e9.Version, e9.StartBlock, e9.Length}), (std::array<int, 3>{100, 40, 4}));
  const DatamapEntry& e30 = chip.Entries[static_cast<std::size_t>(FindEntry(chip, 30))];
  EXPECT_EQ((std::array<int, 3>{e30.Version, e30.StartBlock, e30.Length}), (std::array<int, 3>{65, 100, 66}));
}

}  // namespace
}  // namespace lagunor::engine
