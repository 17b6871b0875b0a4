// Decoding datamap images into entries and identity values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/instrument_support.h"

namespace lagunor {
namespace {

using testing::DatamapBytes;
using testing::RecordingDialogs;
using testing::Row;
using testing::ToHex;

// Tests TakeDatamap, which decodes a hex datamap image for one chip index into that chip's entries
// and, from particular row IDs, into the picture's code version (row 12), Vexa version (row 34)
// and product and serial number (row 17). Images are built from rows with Image; the fixture gives
// the picture three chips in a four-record table so that indices outside it can be tried. A valid
// image fills EntryCount entries plus one spare slot; a refused one shows a single critical "Bad
// Datamap" message and leaves the chip with no entries and only the spare slot.
std::string Image(const std::vector<Row>& rows) { return ToHex(DatamapBytes(rows)); }

class DecodeDatamap : public ::testing::Test {
 protected:
  DecodeDatamap() {
    // Three chips counted but four records held, so index 3 exists in the table.
    core.Pic.ChipCount = 3;
    core.Pic.Chips.assign(4, ChipRecord{});
  }
  const ChipRecord& Chip(int i) const { return core.Pic.Chip(i); }
  void Decode(const std::string& image, int chip) { core.Query.TakeDatamap(image, chip); }

  VirtualHost host;
  VirtualSerialPort port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
};

TEST_F(DecodeDatamap, ReadsEveryFieldAndTheIdentityValues) {
  // Nines that the row 34 decode must overwrite.
  core.Pic.VexaVersion = {9, 9, 9};
  Decode(Image({{1, 0x0102, 0x0010, 0x0020, 0x8001},
                {12, 2, 5, 17, 0xFFFF},
                {34, 1, 3, 4, 0},
                {17, 0x0015, 0x1234, 0, 0}}),
         1);
  ASSERT_EQ(Chip(1).EntryCount, 4);
  ASSERT_EQ(Chip(1).Entries.size(), 5u);  // one spare slot
  const DatamapEntry& e = Chip(1).Entries[0];
  EXPECT_EQ(e.SectionID, 1);
  EXPECT_EQ(e.Version, 0x0102);
  EXPECT_EQ(e.StartBlock, 0x10);
  EXPECT_EQ(e.Length, 0x20);
  EXPECT_EQ(e.CRC, 32769);
  EXPECT_EQ(Chip(1).Entries[1].CRC, 65535);
  EXPECT_FALSE(e.Pending);
  // Decoding alone fills no names.
  EXPECT_EQ(e.Name, "");  // names come with the connection

  // Row 12's Version, Start and Length give the code version's Major, Minor and Build; row 34 does
  // the same for the Vexa version.
  EXPECT_EQ(core.Pic.CodeVersion.Major, 2);
  EXPECT_EQ(core.Pic.CodeVersion.Minor, 5);
  EXPECT_EQ(core.Pic.CodeVersion.Build, 17);
  EXPECT_EQ(core.Pic.VexaVersion.Major, 1);
  EXPECT_EQ(core.Pic.VexaVersion.Minor, 3);
  EXPECT_EQ(core.Pic.VexaVersion.Build, 4);
  EXPECT_EQ(core.Pic.FoundProductID, 1);
  // Row 17 with Version 0x0015 and Start 0x1234 is expected to give product 1 and serial 5 * 65536
  // + 0x1234.
  EXPECT_EQ(core.Pic.SerialNumber, 5 * 65536 + 0x1234);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(Chip(0).EntryCount, 0);  // other chips untouched
}

TEST_F(DecodeDatamap, TheLastIdentityEntryWinsAndAMissingOneLeavesTheValue) {
  core.Pic.SerialNumber = 77;
  // Two row-12 entries: the second sets the version, and with no row 17 the serial number keeps
  // its earlier 77.
  Decode(Image({{12, 1, 1, 1, 0}, {12, 3, 4, 5, 0}}), 0);
  EXPECT_EQ(core.Pic.CodeVersion.Major, 3);
  EXPECT_EQ(core.Pic.CodeVersion.Build, 5);
  EXPECT_EQ(core.Pic.SerialNumber, 77);
}

TEST_F(DecodeDatamap, SectionIDsUpTo150AndUnreadableIDsAreAccepted) {
  std::string image = Image({{150, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {39, 1, 2, 3, 4}});
  // The count takes four hex digits and each row twenty, so offset 24 is the second row's ID; an
  // unreadable ID is stored as -1 without refusing the image.
  image.replace(4 + 20, 4, "ZZZZ");  // the second row's ID is not hexadecimal
  Decode(image, 0);
  EXPECT_TRUE(ui.messages.empty());
  ASSERT_EQ(Chip(0).EntryCount, 3);
  EXPECT_EQ(Chip(0).Entries[0].SectionID, 150);
  EXPECT_EQ(Chip(0).Entries[1].SectionID, -1);
  EXPECT_EQ(Chip(0).Entries[2].CRC, 4);
}

TEST_F(DecodeDatamap, AnIDAbove150RefusesTheWholeDatamapWithOneMessage) {
  // The 151 row refuses chip index 2, shown as chip #3, with one message despite the later 200
  // row.
  Decode(Image({{17, 0x0025, 0x0001, 0, 0}, {151, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {200, 0, 0, 0, 0}}), 2);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Error: Chip #3 contains an invalid datamap!\r\n(Press OK to continue)");
  EXPECT_EQ(ui.messages[0].caption, "Bad Datamap");
  EXPECT_EQ(ui.messages[0].buttons, MsgButtons::Ok);
  EXPECT_EQ(ui.messages[0].icon, MsgIcon::Critical);
  EXPECT_EQ(Chip(2).EntryCount, 0);
  ASSERT_EQ(Chip(2).Entries.size(), 1u);
  EXPECT_EQ(Chip(2).Entries[0].SectionID, 0);
  // Identity values read before the refusal stay.
  EXPECT_EQ(core.Pic.FoundProductID, 2);
  EXPECT_EQ(core.Pic.SerialNumber, 5 * 65536 + 1);
}

TEST_F(DecodeDatamap, AnErasedDatamapIsRefused) {
  // 256 'F' digits, two 64-byte blocks, every byte 0xFF.
  Decode(std::string(2 * 128, 'F'), 0);  // two blocks of 0xFF
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Bad Datamap");
  EXPECT_EQ(ui.messages[0].text, "Error: Chip #1 contains an invalid datamap!\r\n(Press OK to continue)");
  EXPECT_EQ(Chip(0).EntryCount, 0);
  EXPECT_EQ(Chip(0).Entries.size(), 1u);
}

// Images that end early. A count that cannot be read means no entries; a
// count whose rows do not all fit in the image refuses the datamap, rows and
// identity values alike: rows that are not there are not made up.
TEST_F(DecodeDatamap, AnImageTooShortForItsCountIsRefused) {
  struct Case {
    const char* name;
    std::string image;
    bool refused;
  };
  // Stripping the first four digits leaves the twenty digits of the row alone, without its count.
  const std::string row = Image({{5, 1, 2, 3, 4}}).substr(4);
  const std::string serial = Image({{17, 0x0025, 0x0001, 0, 0}}).substr(4);
  const std::vector<Case> cases = {
      {"no blocks", "", false},
      {"count cut short", "0", false},
      {"count unreadable", "00G1", false},
      {"rows exactly filling the image", "0002" + row + serial, false},
      {"rows missing", "0003" + row + serial, true},
      {"row cut in its CRC", "0002" + row + serial.substr(0, 19), true},
      {"huge count over one row", "FFFF" + serial, true},
      {"erased count over two blocks", "FFFF" + std::string(2 * 128 - 4, '0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the picture and messages are reset each time.
    core.Pic.Chips.assign(4, ChipRecord{});
    core.Pic.SerialNumber = 0;
    core.Pic.FoundProductID = 0;
    ui.messages.clear();
    Decode(c.image, 1);
    if (c.refused) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "Bad Datamap");
      EXPECT_EQ(ui.messages[0].text, "Error: Chip #2 contains an invalid datamap!\r\n(Press OK to continue)");
      EXPECT_EQ(Chip(1).EntryCount, 0);
      EXPECT_EQ(Chip(1).Entries.size(), 1u);
      // Even the row 17 that fits before the shortfall does not set the serial number.
      EXPECT_EQ(core.Pic.SerialNumber, 0);  // nothing taken from it
    } else {
      EXPECT_TRUE(ui.messages.empty());
      ASSERT_EQ(Chip(1).Entries.size(), static_cast<std::size_t>(Chip(1).EntryCount) + 1);
      // Every accepted entry has a CRC read as a non-negative value.
      for (std::int32_t k = 0; k < Chip(1).EntryCount; ++k) EXPECT_GE(Chip(1).Entries[static_cast<std::size_t>(k)].CRC, 0);
    }
  }
}

TEST_F(DecodeDatamap, AChipOutsideTheTableIsIgnored) {
  // Index 4 is beyond the four records and -1 below them; neither is decoded, so even the invalid
  // 151 row shows no message.
  Decode(Image({{151, 0, 0, 0, 0}}), 4);
  Decode(Image({{151, 0, 0, 0, 0}}), -1);
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace lagunor
