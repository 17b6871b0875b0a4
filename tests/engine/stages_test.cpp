// The deciding stages on plain data: a picture of the instrument, an
// in-memory block source, no port.
#include <gtest/gtest.h>

#include "engine/update_log.h"
#include "engine_support.h"

namespace lagunor {
namespace {

using testing::BytesOfHex;
using testing::Chip;
using testing::DataLines;
using testing::Entry;
using testing::HexOfBytes;
using testing::Lines;
using testing::PackageText;
using testing::Plan;
using testing::TempDir;

// Returns one 64-byte block whose bytes count up from `base`, wrapping past 0xFF through the
// uint8_t cast, so Pattern(0x40) runs 0x40..0x7F; different bases keep blocks from different
// sources apart in the log.
std::vector<std::uint8_t> Pattern(std::uint8_t base) {
  std::vector<std::uint8_t> b(64);
  for (int i = 0; i < 64; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(base + i);
  return b;
}

// Minor and build print with at least two digits, and a wider value prints whole (123 stays
// "123"); the comparison is numeric field by field, so minor 10 beats minor 9 whatever the build.
TEST(VersionTriples, CompareMajorFirstAndShowTwoDigitMinorAndBuild) {
  EXPECT_EQ(engine::VersionText({1, 2, 5}), "1.02.05");
  EXPECT_EQ(engine::VersionText({10, 123, 0}), "10.123.00");
  EXPECT_GT(engine::CompareVersions({1, 10, 0}, {1, 9, 99}), 0);
  EXPECT_GT(engine::CompareVersions({2, 0, 0}, {1, 99, 99}), 0);
  EXPECT_EQ(engine::CompareVersions({1, 2, 3}, {1, 2, 3}), 0);
  EXPECT_LT(engine::CompareVersions({1, 2, 2}, {1, 2, 3}), 0);
}

TEST(EepromMerge, AGrowingRecordKeepsTheUsersBytesTakesTheNewDefaultsAndAFreshCrc) {
  Plan plan;
  plan.AddChip(Chip(256, 250, 1, {Entry(9, 27, 10, 4), Entry(12, 2, 0, 0)}));
  plan.pic.CodeVersion = {2, 0, 0};  // leaves the installed size alone
  const auto old = Pattern(0x40);
  plan.io.flash[{0, 10}] = HexOfBytes(old);
  // A single line, repeated for each of the four blocks the row lists.
  const std::string line = DataLines(1, 3)[0];
  ASSERT_TRUE(plan.Run(PackageText().W(9, 30, 1, 10, {line, line, line, line}).str()).Succeeded);

  std::vector<std::uint8_t> want(old.begin(), old.begin() + 25);
  const auto pkg = BytesOfHex(line);
  want.insert(want.end(), pkg.begin() + 25, pkg.begin() + 28);
  // The CRC skips the record's first byte: 27 bytes starting at index 1, giving 28 data bytes in
  // all.
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(want.data() + 1, 27));
  want.push_back(static_cast<std::uint8_t>(crc >> 8));
  want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  // 28 data bytes plus 2 CRC bytes make 30; the rest of the 64-byte block is filled with 0x30.
  want.resize(64, 0x30);
  EXPECT_EQ(plan.Logged(0, 10), HexOfBytes(want));
  // For this EEPROM row the datamap's Version field holds the record size, so it moves from 27 to
  // the stated 30.
  EXPECT_EQ(plan.pic.Chips[0].Entries[0].Version, 30);
}

// With 63 data bytes, block 10 holds indexes 0..62 plus the CRC's high byte at 63, and its low
// byte spills to index 0 of block 11, with fill from index 1.
TEST(EepromMerge, AChecksumThatFallsAcrossABlockEndContinuesInTheNextBlock) {
  Plan plan;
  plan.AddChip(Chip(256, 250, 1, {Entry(9, 2, 10, 4), Entry(12, 2, 0, 0)}));
  plan.pic.CodeVersion = {2, 0, 0};
  const auto lines = DataLines(4, 4);
  // A record of 65 bytes: 63 of data, then the CRC.
  ASSERT_TRUE(plan.Run(PackageText().W(9, 65, 1, 10, lines).str()).Succeeded);
  const auto b0 = BytesOfHex(plan.Logged(0, 10));
  const auto b1 = BytesOfHex(plan.Logged(0, 11));
  ASSERT_EQ(b0.size(), 64u);
  ASSERT_EQ(b1.size(), 64u);
  const auto pkg = BytesOfHex(lines[0]);
  std::vector<std::uint8_t> record(pkg.begin(), pkg.begin() + 63);
  // CRC over data bytes 1..62, that is 62 bytes.
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(record.data() + 1, 62));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), b0.begin()));
  EXPECT_EQ(b0[63], crc >> 8);
  EXPECT_EQ(b1[0], crc & 0xFF);
  EXPECT_EQ(b1[1], 0x30);
}

// The row for ID 17 is set to 16 times the product ID, matching FoundProductID, as in the
// table-driven merge test below.
TEST(SettingsBackup, RestoresTheSavedRecordIntoTheInstrumentsRecordSize) {
  Plan plan;
  plan.AddChip(Chip(256, 250, 1, {Entry(30, 20, 10, 2), Entry(17, 16 * 1 + 0, 5, 0)}));
  plan.pic.FoundProductID = 1;
  plan.pic.SerialNumber = 5;
  const auto old = Pattern(0x80);
  plan.io.flash[{0, 10}] = HexOfBytes(old);
  const std::string line = DataLines(1, 5)[0];
  // A backup of a larger record (30 bytes) restores into the instrument's 20.
  ASSERT_TRUE(plan.Run(PackageText("TYPE=SETTINGSBACKUP").W(30, 30, 1, 10, {line, line}).str()).Succeeded);
  // The instrument's record is 20 bytes: 18 of backup data (bytes 0..17), then a CRC over bytes
  // 1..17, then fill; the backup's bytes past 18 are dropped.
  const auto pkg = BytesOfHex(line);
  std::vector<std::uint8_t> want(pkg.begin(), pkg.begin() + 18);
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(want.data() + 1, 17));
  want.push_back(static_cast<std::uint8_t>(crc >> 8));
  want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  want.resize(64, 0x30);
  EXPECT_EQ(plan.Logged(0, 10), HexOfBytes(want));
  EXPECT_EQ(plan.pic.Chips[0].Entries[0].Version, 20) << "the datamap keeps the instrument's record size";

  // With no Roraz7 EEPROM anywhere there is nothing to restore into.
  Plan none;
  // A chip with no rows at all, so no section can receive the backup and the run cancels cleanly.
  none.AddChip(Chip(256, 250, 1, {}));
  const engine::Outcome o = none.Run(PackageText("TYPE=SETTINGSBACKUP").W(30, 30, 1, 10, {line, line}).str());
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.CleanCancel);
  EXPECT_NE(o.Message.find("no Roraz7 EEPROM section"), std::string::npos) << o.Message;
}

// A record's bytes as its blocks hold them: the data, the CRC over the data
// without its first byte (high byte first), then the fill up to whole blocks.
std::vector<std::string> RecordBlocks(std::vector<std::uint8_t> data) {
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(data.data() + 1, data.size() - 1));
  data.push_back(static_cast<std::uint8_t>(crc >> 8));
  data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  // Rounds up to whole 64-byte blocks: 28 data bytes plus CRC make 30, padded to 64; 99 data bytes
  // plus CRC make 101, padded to 128.
  data.resize((data.size() + 63) / 64 * 64, 0x30);
  std::vector<std::string> blocks;
  // Cuts the padded bytes into 64-byte hex blocks in order, one per block the record occupies.
  for (std::size_t at = 0; at < data.size(); at += 64)
    blocks.push_back(HexOfBytes(std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                          data.begin() + static_cast<std::ptrdiff_t>(at + 64))));
  return blocks;
}

// Half-open range [from, to) of `bytes`; the caller keeps both ends within the vector.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// `a` is taken by value, so the caller's vector is left unchanged.
std::vector<std::uint8_t> Joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EepromMerge, EachWayOfMergingARecordWritesItsBytesAndTheSizeTheDatamapStates) {
  // The instrument's blocks 10 and 11 of chip 1 hold `old0`, `old1`; the
  // package's two data lines `pkg0`, `pkg1` (the record being one or two
  // blocks long).
  const auto old0 = Pattern(0x40);
  const auto old1 = Pattern(0x80);
  const Lines lines = DataLines(2, 3);
  const auto pkg0 = BytesOfHex(lines[0]);
  const auto pkg1 = BytesOfHex(lines[1]);
  // Copies bytes 33 and 34 of the instrument's first block over a package block; the restore cases
  // on products 4 and 1 expect exactly these two bytes to survive.
  auto with_instrument_bytes = [&](std::vector<std::uint8_t> block) {
    block[33] = old0[33];
    block[34] = old0[34];
    return block;
  };
  struct Case {
    const char* name;
    bool backup;
    int id;
    int installed;  // 0: the instrument has no such section
    // The size the package states; a negative value still produces the record of its absolute size
    // (-30 gives 28 data bytes and datamap size 30), and 0 blanks the record.
    int stated;
    int product;
    std::vector<std::string> want;  // the blocks the update writes, from block 10
    // The Version the section's datamap row must hold afterwards, which for these sections is the
    // record size.
    int datamap_size;
  };
  // In the last case 101 bytes are 99 of data: all 64 of pkg0 with the two kept bytes, then 35 of
  // pkg1, and the CRC takes the record to two blocks. The smaller-backup case keeps instrument
  // bytes 18..27 and the size 30.
  const Case cases[] = {
      {"an update with a negative version writes the package's record", false, 9, 27, -30, 16,
       RecordBlocks(Slice(pkg0, 0, 28)), 30},
      {"a new EEPROM section takes the package's record", false, 9, 0, 30, 16, RecordBlocks(Slice(pkg0, 0, 28)), 30},
      {"an update with version 0 blanks the record", false, 9, 27, 0, 16,
       {HexOfBytes(std::vector<std::uint8_t>(64, 0x30))}, 0},
      {"a restore on product 4 keeps two bytes of the instrument's first block", true, 30, 40, 40, 4,
       RecordBlocks(with_instrument_bytes(Slice(pkg0, 0, 38))), 40},
      {"a restore on product 1 keeps them too", true, 30, 40, 40, 1,
       RecordBlocks(with_instrument_bytes(Slice(pkg0, 0, 38))), 40},
      {"a restore on another product takes the backup's bytes", true, 30, 40, 40, 2,
       RecordBlocks(Slice(pkg0, 0, 38)), 40},
      {"a smaller backup keeps the instrument's bytes beyond it and its size", true, 30, 30, 20, 2,
       RecordBlocks(Joined(Slice(pkg0, 0, 18), Slice(old0, 18, 28))), 30},
      {"only the record's first block keeps the instrument's bytes", true, 30, 101, 101, 4,
       RecordBlocks(Joined(with_instrument_bytes(pkg0), Slice(pkg1, 0, 35))), 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    // The expected block count also sets the row's block count and how many package lines are
    // sent.
    const int blocks = static_cast<int>(c.want.size());
    std::vector<DatamapEntry> rows;
    // With `installed` at 0 the section has no row, so the update creates it.
    if (c.installed != 0) rows.push_back(Entry(c.id, c.installed, 10, blocks));
    rows.push_back(Entry(17, 16 * c.product, 5, 0));
    plan.AddChip(Chip(256, 250, 1, rows));
    plan.pic.FoundProductID = c.product;
    plan.pic.SerialNumber = 5;
    plan.pic.CodeVersion = {2, 0, 0};  // leaves the installed size alone
    plan.io.flash[{0, 10}] = HexOfBytes(old0);
    plan.io.flash[{0, 11}] = HexOfBytes(old1);
    const Lines data(lines.begin(), lines.begin() + blocks);
    PackageText package(c.backup ? "TYPE=SETTINGSBACKUP" : "TYPE=UPGRADE");
    const engine::Outcome o = plan.Run(package.W(c.id, c.stated, 1, 10, data).str());
    ASSERT_TRUE(o.Succeeded) << o.Message;
    for (int b = 0; b < blocks; ++b) EXPECT_EQ(plan.Logged(0, 10 + b), c.want[static_cast<std::size_t>(b)]) << b;
    // FindEntry gives the row index, or a negative value when the ID is absent.
    const int row = engine::FindEntry(plan.pic.Chip(0), c.id);
    ASSERT_GE(row, 0);
    EXPECT_EQ(plan.pic.Chips[0].Entries[static_cast<std::size_t>(row)].Version, c.datamap_size);
  }
}

// Only 1.1.x saved code on product 16 with a table present converts. Each marked byte is read as
// signed and quartered with halves rounding to even: 0x40=64 gives 16, 0xFA=-6 gives -1.5 and so
// -2 (0xFE), 10 gives 2.5 and so 2, 2 gives 0.5 and so 0, and 6 gives 1.5 and so 2.
TEST(CalibrationConversion, QuartersFiveSignedBytesOfThePsoc2TableRoundingHalvesToEven) {
  struct Case {
    const char* name;
    VersionTriple saved;
    std::int32_t product;
    bool table;
    bool converts;
  };
  const Case cases[] = {
      {"1.1.0 to 1.2.0", {1, 1, 0}, 16, true, true},
      {"already 1.2.0", {1, 2, 0}, 16, true, false},
      {"from 0.9.9", {0, 9, 9}, 16, true, false},
      {"another product", {1, 1, 0}, 15, true, false},
      {"no table", {1, 1, 0}, 16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    plan.product_id = c.product;
    plan.AddChip(Chip(256, 250, 1, {Entry(12, 1, 1, 0)}));
    std::vector<DatamapEntry> rows;
    // The table row, ID 6, sits on chip 1 at block 10 with version 3.
    if (c.table) rows.push_back(Entry(6, 3, 10, 2));
    plan.AddChip(Chip(256, 250, 1, rows));
    plan.pic.CodeVersion = c.saved;
    std::vector<std::uint8_t> block(64, 0x11);
    block[20] = 0x40;
    block[22] = 0xFA;
    block[23] = 0x0A;
    block[25] = 0x02;
    block[28] = 0x06;
    plan.io.flash[{1, 10}] = HexOfBytes(block);
    const engine::Outcome o = plan.Run(PackageText().N(12, 1, 1, 2, 0, 0).str());
    // A conversion that is due but finds no table is fatal rather than a clean cancel, since it is
    // reached after the decision to convert.
    if (!c.table && c.saved.Minor == 1 && c.product == 16) {
      EXPECT_FALSE(o.Succeeded);
      EXPECT_EQ(o.Message, "Fatal upgrade error: Couldn't find old PSoC2 Calibration table!");
      EXPECT_FALSE(o.CleanCancel);
      continue;
    }
    ASSERT_TRUE(o.Succeeded) << o.Message;
    if (c.converts) {
      std::vector<std::uint8_t> want = block;
      want[20] = 0x10;
      want[22] = 0xFE;
      want[23] = 0x02;
      want[25] = 0x00;
      want[28] = 0x02;
      EXPECT_EQ(plan.Logged(1, 10), HexOfBytes(want));
      // The converted table's row ends with version 1, down from 3.
      EXPECT_EQ(plan.pic.Chips[1].Entries[0].Version, 1);
      // Converted once only: its block goes just before the datamaps.
      const auto w = plan.Written(1);
      ASSERT_GE(w.size(), 2u);
      EXPECT_EQ(w[w.size() - 2], 10);
      EXPECT_EQ(w.back(), 250);
    } else {
      // An empty log entry means block 10 of chip 1 was never written.
      EXPECT_EQ(plan.Logged(1, 10), "");
    }
  }
}

TEST(CalibrationConversion, ATableThePackageBringsItselfIsTakenAsItIs) {
  // The saved 1.1.0 would otherwise trigger the conversion, and Pattern(0x40) in block 10 would
  // then be altered.
  const auto table = DataLines(2, 6);
  // Either order: the package's own table, never converted.
  for (const std::string& package : {PackageText().N(12, 1, 1, 2, 0, 0).W(6, 2, 2, 10, table).str(),
                                     PackageText().W(6, 2, 2, 10, table).N(12, 1, 1, 2, 0, 0).str()}) {
    Plan plan;
    plan.AddChip(Chip(256, 250, 1, {Entry(12, 1, 1, 0)}));
    plan.AddChip(Chip(256, 250, 1, {Entry(6, 3, 10, 2)}));
    plan.pic.CodeVersion = {1, 1, 0};
    plan.io.flash[{1, 10}] = HexOfBytes(Pattern(0x40));
    ASSERT_TRUE(plan.Run(package).Succeeded);
    EXPECT_EQ(plan.Logged(1, 10), table[0]);
    EXPECT_EQ(plan.Logged(1, 11), table[1]);
  }
}

TEST(Layout, RowsWithoutBlocksAndRowsNoneOfWhichIsWrittenMayShareBlocks) {
  Plan plan;
  // The instrument's own rows 5 and 7 share blocks 102-103.
  plan.AddChip(Chip(256, 250, 1, {Entry(19, 1, 0, 16), Entry(5, 1, 100, 4), Entry(7, 1, 102, 4)}));
  // Code version 1.05.07: its "start" and "length" lie over the loader.
  const engine::Outcome o = plan.Run(PackageText().N(12, 1, 1, 5, 7, 0).W(1, 1, 1, 20, DataLines(2, 1)).str());
  ASSERT_TRUE(o.Succeeded) << o.Message;
  // Only the two package blocks at 20 and 21 and the datamap block 250 are written; the
  // overlapping rows 5 and 7 stay untouched.
  EXPECT_EQ(plan.Written(0), (std::vector<int>{20, 21, 250}));

  // A section written there is refused, naming both.
  Plan moved;
  moved.AddChip(Chip(256, 250, 1, {Entry(19, 1, 0, 16), Entry(5, 1, 100, 4), Entry(7, 1, 102, 4)}));
  // Putting section 7 at block 103 for 4 blocks overlaps section 5's blocks 100..103, so the
  // layout check stops before any record is made.
  const engine::Outcome refused = moved.Run(PackageText().M(7, 1, 1, 103, 4).str());
  EXPECT_FALSE(refused.Succeeded);
  EXPECT_TRUE(refused.CleanCancel);
  EXPECT_EQ(refused.Message,
            "Sections \"PSoC 3 Cal Table\" (section ID 7) and \"PSoC 1 Cal Table\" (section ID 5) would share block 103 "
            "of chip 1. Nothing was written to the instrument.");
  EXPECT_TRUE(moved.records.empty());
}

// With 256-byte erase units of four 64-byte blocks, writing block 5 touches the unit of blocks
// 4..7. Blocks 4, 6 and 7 are read first (5 comes from the package), then the whole unit is
// written, and likewise the unit 200..203 holding the datamap block 200, for eight writes in all.
TEST(EraseUnits, APartlyRewrittenUnitIsReadBackAndWrittenWhole) {
  Plan plan;
  ChipRecord chip = Chip(256, 200, 1, {Entry(1, 1, 5, 1)});
  chip.HasEraseUnits = true;
  chip.EraseUnitCount = 64;
  chip.EraseUnits.assign(64, EraseUnit{256, false});  // four blocks each
  chip.EraseUnits.push_back(EraseUnit{});
  plan.AddChip(chip);
  ASSERT_TRUE(plan.Run(PackageText().W(1, 2, 1, 5, DataLines(1, 1)).str()).Succeeded);
  ASSERT_GE(plan.io.reads.size(), 3u);
  const std::vector<std::pair<int, int>> first_reads{{0, 4}, {0, 6}, {0, 7}};
  const std::vector<std::pair<int, int>> got(plan.io.reads.begin(), plan.io.reads.begin() + 3);
  EXPECT_EQ(got, first_reads);
  const std::vector<int> order{4, 5, 6, 7, 200, 201, 202, 203};
  EXPECT_EQ(plan.Written(0), order);
  EXPECT_EQ(plan.batch_count, 8);
}

TEST(LoaderRewriters, TheRoraz7RewriterIsCheckedAgainstTheRoraz7Loader) {
  // Section 33 at block 100 is written either way; only the case without loader row 32 defers
  // records.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "loader 32 installed, as new" : "no loader 32");
    Plan plan;
    std::vector<DatamapEntry> rows{Entry(31, 1, 10, 2)};  // a chip without rows could not be connected
    if (installed) rows.push_back(Entry(32, 3, 0, 2));
    plan.AddChip(Chip(256, 250, 1, rows));
    ASSERT_TRUE(plan.Run(PackageText().W(33, 2, 1, 100, DataLines(2, 8)).str()).Succeeded);
    EXPECT_EQ(plan.pass->Deferred.empty(), installed);
    if (!installed) {
      // Three deferred records, the third an end-of-transmission mark followed by a 5000 ms pause.
      ASSERT_EQ(plan.pass->Deferred.size(), 3u);
      EXPECT_TRUE(plan.pass->Deferred[2].Eot);
      EXPECT_EQ(plan.pass->Deferred[2].PauseMs, 5000);
      // Its place is written afterwards with what the instrument holds there.
      EXPECT_EQ(plan.Logged(0, 100), std::string(128, 'F'));
    }
  }
}

TEST(SectionCrcs, ABareEntryKeepsItsCrcAndAGrowingSectionCountsTheFlashItCovers) {
  Plan plan;
  // Section 5 starts at two blocks at 20 with a stored CRC of 0x1111, which must be replaced.
  plan.AddChip(Chip(256, 250, 1, {Entry(5, 1, 20, 2, 0x1111)}));
  plan.io.flash[{0, 20}] = HexOfBytes(Pattern(1));
  plan.io.flash[{0, 21}] = HexOfBytes(Pattern(2));
  plan.io.flash[{0, 22}] = HexOfBytes(Pattern(3));
  // N adds row 10 with no blocks and a given CRC of 0xBEEF, which is kept as stated; M grows
  // section 5 to three blocks, so its CRC is recomputed over flash blocks 20..22.
  ASSERT_TRUE(plan.Run(PackageText().N(10, 1, 4, 60, 3, 0xBEEF).M(5, 1, 1, 20, 3).str()).Succeeded);
  const auto& rows = plan.pic.Chips[0].Entries;
  EXPECT_EQ(rows[1].SectionID, 10);
  EXPECT_EQ(rows[1].CRC, 0xBEEF);
  // The new CRC is taken over the three blocks as the flash holds them.
  EXPECT_EQ(rows[0].CRC, testing::CrcOf({HexOfBytes(Pattern(1)), HexOfBytes(Pattern(2)), HexOfBytes(Pattern(3))}));
  // Block 22 was read for the CRC only: it is not written.
  EXPECT_EQ(plan.Written(0), (std::vector<int>{20, 21, 250}));
}

TEST(Refusals, WhatCannotBeWrittenSafelyIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string package;
    std::vector<DatamapEntry> rows;
    const char* says;
  };
  // Each case's package must fail before any write, and the message must name both the reason and
  // that nothing was written.
  const std::string line = DataLines(1, 1)[0];
  // Chip 4 is missing; blocks 255 and 256 overrun a 256-block chip; 70000 exceeds a 16-bit field;
  // -1 is a garbled datamap value; a row at 254 for 4 blocks runs past the chip. The last four
  // reach values parsed from text that no datamap field can hold.
  const Case cases[] = {
      {"chip the instrument lacks", PackageText().W(1, 1, 4, 0, {line}).str(), {}, "is meant for chip 4"},
      {"block past the chip", PackageText().W(1, 1, 1, 255, {line, line}).str(), {}, "does not fit chip 1"},
      {"ID a datamap cannot hold", PackageText().W(70000, 1, 1, 0, {line}).str(), {}, "ID that a datamap cannot hold"},
      {"garbled datamap field", PackageText().W(1, 1, 1, 0, {line}).str(), {Entry(2, -1, 10, 1)},
       "datamap values must be 0 to 65535"},
      {"datamap row past the chip", PackageText().M(2, 1, 1, 10, 4).str(), {Entry(2, 1, 254, 4)}, "outside chip 1"},
      {"version a datamap cannot hold", testing::Package("10|16|TYPE=UPGRADE|W|1|Code|TRUE|70000|1|0|1|HEX"), {},
       "has the version 70000, which a datamap cannot hold"},
      // Numbers the validator passes that no datamap field comes near.
      {"format version", testing::Package("40000|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX"), {},
       "no longer reads as it did"},
      {"huge ID", testing::Package("10|16|TYPE=UPGRADE|W|1e300|Code|TRUE|1|1|0|1|HEX"), {},
       "no longer reads as it did"},
      {"huge version", testing::Package("10|16|TYPE=UPGRADE|M|1|Code|-1e20|1|0|1|0"), {}, "no longer reads as it did"},
      {"huge chip", testing::Package("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|&HFFFFFFFFFFFFFF|0|1|HEX"), {},
       "no longer reads as it did"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    plan.AddChip(Chip(256, 250, 1, c.rows));
    const engine::Outcome o = plan.Run(c.package);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_TRUE(o.CleanCancel) << o.Message;
    EXPECT_NE(o.Message.find(c.says), std::string::npos) << o.Message;
    EXPECT_NE(o.Message.find("Nothing was written"), std::string::npos) << o.Message;
  }
}

TEST(UpdateLog, RecordsReadBackAsWrittenAndBadLogsAreRefused) {
  InstrumentPicture pic;
  pic.ChipCount = 2;
  pic.Chips = {Chip(256, 250, 1, {}), Chip(256, 250, 1, {}), ChipRecord{}};
  const std::string hex = DataLines(1, 2)[0];
  // Each record lists chip, end-of-transmission flag, block, hex data and pause in ms.
  const std::vector<engine::LogRecord> records = {{1, false, 100, hex, 0}, {1, true, 0, {}, 5000}, {0, false, 255, hex, 0}};
  const std::string text = engine::FormatLog(records);
  // The log opens with the chip count and the first block; chip index 1 prints as "2", so chips
  // are written one-based.
  EXPECT_EQ(text.substr(0, 8), "2\r\n100\r\n");
  const engine::ParsedLog parsed = engine::ParseLog(text, pic);
  ASSERT_TRUE(parsed.Result) << parsed.Result.Reason;
  const std::vector<engine::LogRecord>& back = parsed.Records;
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].PauseMs, 5000);
  EXPECT_EQ(back[2].Hex, hex);
  // Whitespace around numeric fields is accepted.
  EXPECT_TRUE(engine::ParseLog(" 1 \r\n 7 \r\n" + hex + "\r\n", pic).Result) << "blanks around numbers";

  // Refused in turn: chip 3 beyond the two the picture has, block 256 past a 256-block chip, hex
  // one character short, missing hex line, a pause that is not a number, and a negative block.
  for (const std::string& bad : std::vector<std::string>{"3\r\n1\r\n" + hex + "\r\n", "1\r\n256\r\n" + hex + "\r\n", "1\r\n1\r\n" + hex.substr(1) + "\r\n",
                                 "1\r\n1\r\n", "1\r\nEOT\r\nsoon\r\n", "1\r\n-1\r\n" + hex + "\r\n"}) {
    const engine::ParsedLog refused = engine::ParseLog(bad, pic);
    EXPECT_FALSE(refused.Result) << bad;
    EXPECT_FALSE(refused.Result.Reason.empty()) << bad;
  }
  // The port's last path part is appended after a dash, with each character other than a letter or
  // digit turned to an underscore ("odd name$" gives "odd_name_"), and nothing is appended for an
  // empty port.
  EXPECT_EQ(engine::UpdateLogName(3, ""), "UpdateBatch3.txt");
  EXPECT_EQ(engine::UpdateLogName(1, "/dev/ttyUSB0"), "UpdateBatch1-ttyUSB0.txt");
  EXPECT_EQ(engine::UpdateLogName(1, "/tmp/odd name$"), "UpdateBatch1-odd_name_.txt");
}

TEST(UpdateLog, TheMarkerNamesWhomTheLogWasMadeForAndEveryBlockItsUpdateListed) {
  InstrumentPicture pic;
  pic.ChipCount = 2;
  pic.Chips = {Chip(256, 250, 1, {}), Chip(256, 250, 1, {}), ChipRecord{}};
  const Lines hex = DataLines(4, 3);
  TempDir dir;
  const std::string log = (dir.path() / "UpdateBatch1.txt").string();
  // With no marker file, ReadInterruptedUpdate reports nothing found.
  EXPECT_FALSE(engine::ReadInterruptedUpdate(log, pic).Found) << "no marker: the last update completed";

  // The blocks of earlier runs, then this run's records: a block listed
  // again (a loader rewriter's place) holds the last data listed for it.
  const engine::LogOwner owner{package::Digest("the package"), 4242, 16, 12345};
  // Blocks a previous interrupted run had already listed, keyed by chip and block.
  const engine::LoggedBlocks earlier = {{{0, 5}, hex[0]}, {{1, 100}, hex[1]}};
  const std::vector<engine::LogRecord> records = {
      {1, false, 100, hex[2], 0}, {1, true, 0, {}, 5000}, {1, false, 100, hex[3], 0}, {0, false, 7, hex[2], 0}};
  const std::string text = engine::FormatMarker(owner, earlier, records);
  const Done marked = engine::WriteMarker(log, text);
  ASSERT_TRUE(marked) << marked.Reason;
  engine::InterruptedUpdate read = engine::ReadInterruptedUpdate(log, pic);
  EXPECT_TRUE(read.Found);
  ASSERT_TRUE(read.Identified);
  EXPECT_EQ(read.Owner, owner);
  // Expected blocks come ordered by chip then block, and chip 1 block 100 holds hex[3], the later
  // of the two entries listed for it.
  EXPECT_EQ(read.Blocks, (engine::LoggedBlocks{{{0, 5}, hex[0]}, {{0, 7}, hex[2]}, {{1, 100}, hex[3]}}));
  // A digest of empty text, a zero count and -1 fields must still round-trip through the marker.
  const engine::LogOwner garbled{package::Digest(""), 0, -1, -1};  // a garbled datamap field reads -1
  ASSERT_TRUE(engine::WriteMarker(log, engine::FormatMarker(garbled, {}, {})));
  EXPECT_EQ(engine::ReadInterruptedUpdate(log, pic).Owner, garbled);
  ASSERT_TRUE(engine::WriteMarker(log, text));
  // Skipping past the "instrument" line leaves plain log text that ParseLog accepts.
  const engine::ParsedLog replayable = engine::ParseLog(text.substr(text.find("\r\n", text.find("instrument")) + 2), pic);
  EXPECT_TRUE(replayable.Result) << "after its two lines the marker is a log: " << replayable.Result.Reason;

  // A marker that does not say whom its log was made for is found, and not
  // relied on.
  const std::string blocks = text.substr(text.find("\r\n", text.find("instrument")) + 2);
  // Each bad marker lacks a well-formed owner: empty, no instrument line, a 15-digit digest where
  // 16 are expected, one instrument number instead of two, a block list naming a chip beyond
  // ChipCount, or a truncated list.
  for (const std::string& bad : std::vector<std::string>{
           "",  // the empty marker of an older program
           "package FEDCBA9876543210 4242\r\n" + blocks,
           "package FEDCBA987654321 4242\r\ninstrument 16 12345\r\n" + blocks,
           "package FEDCBA9876543210 4242\r\ninstrument 16\r\n" + blocks,
           "package FEDCBA9876543210 4242\r\ninstrument 16 12345\r\n3\r\n1\r\n" + hex[0] + "\r\n",
           "package FEDCBA9876543210 4242\r\ninstrument 16 12345\r\n" + blocks.substr(0, blocks.size() - 3)}) {
    SCOPED_TRACE(bad.substr(0, 60));
    // The marker lives beside the log under the suffix ".incomplete", which ReadInterruptedUpdate
    // reads.
    dir.Write("UpdateBatch1.txt.incomplete", bad);
    read = engine::ReadInterruptedUpdate(log, pic);
    EXPECT_TRUE(read.Found);
    EXPECT_FALSE(read.Identified);
    // An unidentified marker yields no blocks, so nothing from it can be replayed.
    EXPECT_TRUE(read.Blocks.empty());
  }
}

}  // namespace
}  // namespace lagunor
