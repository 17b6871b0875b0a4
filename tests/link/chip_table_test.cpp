// Section names and classes, and the checksum over block slots.
#include "instrument/chip_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "link/hex.h"

namespace lagunor {
namespace {

TEST(SectionTable, Names) {
  EXPECT_EQ(SectionName(0), "Unknown");
  EXPECT_EQ(SectionName(39), "Unknown");
  EXPECT_EQ(SectionName(-1), "Unknown");
  EXPECT_EQ(SectionName(1), "PSoC 1 Code");
  EXPECT_EQ(SectionName(15), "PSoC1 Config");
  EXPECT_EQ(SectionName(28), "Vexa Loader Rewriter");
  EXPECT_EQ(SectionName(33), "Roraz7 Loader Re-Writer");
  EXPECT_EQ(SectionName(38), "Roraz7 Unit Cal");
}

TEST(SectionTable, Classes) {
  std::string loaders, rewriters, eeproms, identities;
  for (int id = -1; id <= 40; ++id) {
    if (IsLoader(id)) loaders += std::to_string(id) + " ";
    if (IsLoaderRewriter(id)) rewriters += std::to_string(id) + " ";
    if (IsEeprom(id)) eeproms += std::to_string(id) + " ";
    if (IsIdentitySection(id)) identities += std::to_string(id) + " ";
  }
  EXPECT_EQ(loaders, "19 20 21 22 23 32 ");
  EXPECT_EQ(rewriters, "24 25 26 27 28 33 ");
  EXPECT_EQ(eeproms, "9 30 ");
  EXPECT_EQ(identities, "12 13 14 15 17 34 35 ");
  EXPECT_EQ(SectionName(kCodeVersionSection), "Ex Version Num");
  EXPECT_EQ(SectionName(kSerialNumberSection), "Serial Num");
  EXPECT_EQ(SectionName(kVexaVersionSection), "Vexa Version");
}

std::string BlockText(std::uint8_t seed) {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += ByteToHex(static_cast<std::uint8_t>(seed + 7 * i));
  return hex;
}

class ChipBlocksCrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pic.ChipCount = 2;
    pic.Chips.resize(3);
    pic.Chips[1].Blocks.resize(4);
    pic.Chips[1].Blocks[0].Hex = BlockText(1);
    pic.Chips[1].Blocks[1].Hex = BlockText(0x1B);
    // Block 2 was never loaded; block 3 is lower case.
    std::string lower = BlockText(99);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    pic.Chips[1].Blocks[3].Hex = lower;
  }
  InstrumentPicture pic;
};

TEST_F(ChipBlocksCrcTest, RunsOneRegisterAcrossTheBlocks) {
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 0, 2), HexStringCrc(BlockText(1) + BlockText(0x1B)));
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 3, 1), HexStringCrc(BlockText(99)));
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 0, 0), 0);
}

TEST_F(ChipBlocksCrcTest, MissingTextSlotsAndChipsCountAsZeroBytes) {
  const std::string zeros(128, '0');
  // An empty slot inside the range.
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 1, 3), HexStringCrc(BlockText(0x1B) + zeros + BlockText(99)));
  // Slots past the table and before it, a chip without a record.
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 3, 3), HexStringCrc(BlockText(99) + zeros + zeros));
  EXPECT_EQ(ChipBlocksCrc(pic, 1, -1, 2), HexStringCrc(zeros + BlockText(1)));
  EXPECT_EQ(ChipBlocksCrc(pic, 7, 0, 2), 0);
  EXPECT_EQ(ChipBlocksCrc(pic, -1, 0, 2), 0);
  // A short text and a bad pair: the missing and unreadable bytes are zero.
  pic.Chips[1].Blocks[0].Hex = "01ZZ03";
  EXPECT_EQ(ChipBlocksCrc(pic, 1, 0, 1), HexStringCrc("010003" + std::string(122, '0')));
}

// The block table makes its slots a page at a time: slots never written read
// as empty, slots survive a resize below their page's end only while inside
// the table, and copies do not share slots.
TEST(BlockTable, SlotsReadEmptyUntilWrittenAndKeepTheirContents) {
  BlockTable t;
  EXPECT_TRUE(t.empty());
  t.resize(65537);
  EXPECT_EQ(t.size(), 65537u);
  const BlockTable& ct = t;
  EXPECT_FALSE(ct[65536].Pending);
  EXPECT_EQ(ct[65536].Hex, "");

  t[300] = BlockSlot{true, "AB"};
  t[65536].Hex = "CD";
  EXPECT_TRUE(ct[300].Pending);
  EXPECT_EQ(ct[300].Hex, "AB");
  EXPECT_EQ(ct[299].Hex, "");
  EXPECT_EQ(ct[65536].Hex, "CD");

  BlockTable copy = t;
  copy[300].Hex = "EF";
  EXPECT_EQ(ct[300].Hex, "AB");

  std::size_t pending = 0, loaded = 0;
  for (const BlockSlot& s : ct) {
    pending += s.Pending ? 1 : 0;
    loaded += s.Hex.empty() ? 0 : 1;
  }
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(loaded, 2u);
  t[0].Pending = true;
  EXPECT_EQ(t.PendingSlots(), (std::vector<std::size_t>{0, 300}));
  t.ClearPending();
  EXPECT_TRUE(t.PendingSlots().empty());
  EXPECT_FALSE(ct[300].Pending);
  EXPECT_EQ(ct[300].Hex, "AB");

  // Shrinking inside a page drops the slots cut off; growing again brings
  // them back empty, while the slots kept stay.
  t.resize(301);
  t.resize(400);
  EXPECT_EQ(ct[300].Hex, "AB");
  t[350].Hex = "12";
  t.resize(320);
  t.resize(360);
  EXPECT_EQ(ct[350].Hex, "");

  t.assign(3, BlockSlot{true, "FF"});
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.PendingSlots(), (std::vector<std::size_t>{0, 1, 2})) << "none past the table's end";
  EXPECT_TRUE(ct[2].Pending);
  t.resize(5);
  EXPECT_FALSE(ct[3].Pending) << "a slot past the assigned ones starts empty";
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace lagunor
