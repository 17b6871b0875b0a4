// The image readers of lagunor-pack: what a section takes from a binary
// image, an Intel HEX file or S-records, and every refusal of a file that is
// damaged, cut short or places data where the section is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pack/images.h"
#include "pack_support.h"

namespace lagunor::pack {
namespace {

using testing::IntelHex;
using testing::SRecords;

// Narrows each int to its low eight bits, so brace lists of hex literals build byte vectors
// without a cast on every element.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The data a section gets: its given bytes where the image has them, the
// fill byte everywhere else.
std::vector<std::uint8_t> Expected(std::int64_t blocks, std::uint8_t fill,
                                   const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& given) {
  // A section is a whole number of 64-byte blocks: Expected(2, 0xFF, {{0, abc}, {70, de}}) gives
  // 128 bytes of 0xFF with bytes 0-2 and 70-71 overwritten. Each offset plus its length must stay
  // inside blocks * 64, since the copy does not check the bound.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(blocks * 64), fill);
  for (const auto& [at, bytes] : given) std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// Extensions match without regard to case (.BIN, .S37) and only the last one counts, so the dot in
// "dir.v2" does not. A name with no extension, or an unknown one such as .elf, yields nullopt.
// FormatFromText takes the manifest's own words: "ihex" is accepted, while "hex" is not, although
// it is a file extension.
TEST(ImageFormats, FileNamesAndManifestNamesPickTheReader) {
  EXPECT_EQ(FormatFromName("code.BIN"), ImageFormat::kBinary);
  EXPECT_EQ(FormatFromName("dir.v2/code.hex"), ImageFormat::kIntelHex);
  EXPECT_EQ(FormatFromName("code.ihx"), ImageFormat::kIntelHex);
  EXPECT_EQ(FormatFromName("code.s19"), ImageFormat::kSRecord);
  EXPECT_EQ(FormatFromName("code.S37"), ImageFormat::kSRecord);
  EXPECT_EQ(FormatFromName("code.srec"), ImageFormat::kSRecord);
  EXPECT_EQ(FormatFromName("code.elf"), std::nullopt);
  EXPECT_EQ(FormatFromName("code"), std::nullopt);
  EXPECT_EQ(FormatFromText("ihex"), ImageFormat::kIntelHex);
  EXPECT_EQ(FormatFromText("hex"), std::nullopt);
}

// Good files: the bytes land where their addresses say, gaps and the last
// block's rest take the fill byte, and the length follows the image unless
// the maker states it.
TEST(ImageReaders, DataLandsAtItsAddressAndTheRestIsFilled) {
  const std::vector<std::uint8_t> abc = Bytes({0xA1, 0xB2, 0xC3});
  const std::vector<std::uint8_t> de = Bytes({0xD4, 0xE5});
  struct Case {
    const char* name;
    std::string content;
    ImageFormat format;
    ImageLayout layout;
    SectionImage want;
  };
  // Builds the wanted result. Result is left at its default because the loop compares only Blocks,
  // BytesGiven and Bytes.
  const auto image = [](std::int64_t blocks, std::vector<std::uint8_t> bytes, std::int64_t given) {
    SectionImage s;
    s.Blocks = blocks;
    s.Bytes = std::move(bytes);
    s.BytesGiven = given;
    return s;
  };
  // The layout reads as base address, optional block count, fill byte. Without a count, Blocks
  // rounds the image's last byte up to whole blocks: in the gap case the second record ends at
  // offset 71, so 2 blocks, and in the S3 case data at base + 0x40 is offset 64, the first byte of
  // block 2. BytesGiven counts only the bytes the file supplied (3 + 2 = 5), never fill. The
  // segment-record case passes only if the segment value is scaled by 16, as Intel HEX defines, so
  // its data lands at offset 0 of a section based at 0x10000.
  const Case cases[] = {
      {"binary, shorter than a block", std::string("\xA1\xB2\xC3", 3), ImageFormat::kBinary, {0, std::nullopt, 0xFF},
       image(1, Expected(1, 0xFF, {{0, abc}}), 3)},
      {"binary, the maker states more blocks, zero fill", std::string("\xA1\xB2\xC3", 3), ImageFormat::kBinary,
       {0, 3, 0x00}, image(3, Expected(3, 0x00, {{0, abc}}), 3)},
      {"Intel HEX at the section's base, a gap between records",
       IntelHex({{0x1000, abc}, {0x1000 + 70, de}}), ImageFormat::kIntelHex, {0x1000, std::nullopt, 0xFF},
       image(2, Expected(2, 0xFF, {{0, abc}, {70, de}}), 5)},
      {"Intel HEX above 64 KiB (extended linear address)", IntelHex({{0x12340, abc}}), ImageFormat::kIntelHex,
       {0x12340, std::nullopt, 0xFF}, image(1, Expected(1, 0xFF, {{0, abc}}), 3)},
      {"Intel HEX with a segment address record", ":020000021000EC\n:03000000A1B2C3E7\n:00000001FF\n",
       ImageFormat::kIntelHex, {0x10000, std::nullopt, 0x00}, image(1, Expected(1, 0x00, {{0, abc}}), 3)},
      {"Intel HEX, LF line ends, a blank line and start address records",
       ":0400000500000000F7\n\n:03000000A1B2C3E7\n:0400000300000000F9\n:00000001FF\n", ImageFormat::kIntelHex,
       {0, std::nullopt, 0xFF}, image(1, Expected(1, 0xFF, {{0, abc}}), 3)},
      {"S-records with 16-bit addresses", SRecords(1, {{0x0040, abc}}), ImageFormat::kSRecord,
       {0x0040, std::nullopt, 0xFF}, image(1, Expected(1, 0xFF, {{0, abc}}), 3)},
      {"S2 records with a count record",
       SRecords(2, {{0x10000, abc}}) , ImageFormat::kSRecord, {0x10000, 1, 0xFF},
       image(1, Expected(1, 0xFF, {{0, abc}}), 3)},
      {"S3 records, data in the second block", SRecords(3, {{0x80000040, de}}), ImageFormat::kSRecord,
       {0x80000000, std::nullopt, 0xFF}, image(2, Expected(2, 0xFF, {{64, de}}), 2)},
  };
  // The cases share one set of assertions, so SCOPED_TRACE names the failing case. ASSERT_TRUE
  // ends the whole test at the first failed read, printing its Reason, and later cases do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionImage got = ReadImage(c.content, c.format, c.layout);
    ASSERT_TRUE(got.Result) << got.Result.Reason;
    EXPECT_EQ(got.Blocks, c.want.Blocks);
    EXPECT_EQ(got.BytesGiven, c.want.BytesGiven);
    EXPECT_EQ(got.Bytes, c.want.Bytes);
  }
}

// Hostile and damaged files: each refused with the line and what is wrong,
// never a byte outside the section.
TEST(ImageReaders, DamagedFilesAndDataOutsideTheSectionAreRefused) {
  const std::vector<std::uint8_t> abc = Bytes({0xA1, 0xB2, 0xC3});
  struct Case {
    std::string content;
    ImageFormat format;
    ImageLayout layout;
    const char* reason;
  };
  const std::string good = ":03000000A1B2C3E7\n";
  const Case cases[] = {
      // Intel HEX.
      {good + ":03000000A1B2C3E8\n:00000001FF\n", ImageFormat::kIntelHex, {}, "line 2: checksum wrong"},
      {":03000000A1B2C3\n:00000001FF\n", ImageFormat::kIntelHex, {},
       "line 1: the record says 3 data bytes and holds 2"},
      {"03000000A1B2C3E7\n:00000001FF\n", ImageFormat::kIntelHex, {},
       "line 1: not an Intel HEX record (it must begin with ':')"},
      {":03000000A1B2CXE7\n:00000001FF\n", ImageFormat::kIntelHex, {},
       "line 1: not an Intel HEX record (hex digit pairs after ':')"},
      {good, ImageFormat::kIntelHex, {}, "no end-of-file record: the file is cut short"},
      {good + ":00000001FF\n" + good, ImageFormat::kIntelHex, {}, "line 3: a record after the end-of-file record"},
      {":03000006A1B2C3E1\n:00000001FF\n", ImageFormat::kIntelHex, {}, "line 1: unknown record type 6"},
      {":03FFFE00A1B2C3EA\n:00000001FF\n", ImageFormat::kIntelHex, {0xFFFE, std::nullopt, 0xFF},
       "line 1: the record runs past the end of its 64 KiB segment"},
      {good + ":02000100B2C388\n:00000001FF\n", ImageFormat::kIntelHex, {},
       "line 2: address 0x1 is given twice (also on line 1)"},
      {good + ":00000001FF\n", ImageFormat::kIntelHex, {0x10, std::nullopt, 0xFF},
       "line 1: address 0x0 lies before the section's first byte (0x10)"},
      {IntelHex({{0x40, abc}}), ImageFormat::kIntelHex, {0, 1, 0xFF},
       "line 2: address 0x40 lies beyond the section's last byte (0x3F)"},
      {IntelHex({{0x3E, abc}}), ImageFormat::kIntelHex, {0, 1, 0xFF},
       "line 2: address 0x40 (of the record's 0x3E-0x40) lies beyond the section's last byte (0x3F)"},
      {IntelHex({{0x400000, abc}}), ImageFormat::kIntelHex, {0, std::nullopt, 0xFF},
       "line 2: address 0x400000 lies beyond the section's last byte (0x3FFFBF)"},
      {":00000001FF\n", ImageFormat::kIntelHex, {}, "the image holds no data for the section"},
      // S-records.
      {"S1060000A1B2C3E4\nS9030000FC\n", ImageFormat::kSRecord, {}, "line 1: checksum wrong"},
      {"S1060000A1B2C3\nS9030000FC\n", ImageFormat::kSRecord, {}, "line 1: the record says 6 bytes follow and 5 do"},
      {"S4060000A1B2C3E3\nS9030000FC\n", ImageFormat::kSRecord, {}, "line 1: S4 is no record type"},
      {"X1060000A1B2C3E3\n", ImageFormat::kSRecord, {}, "line 1: not an S-record (it must begin with S0 to S9)"},
      {"S3030000FC\nS9030000FC\n", ImageFormat::kSRecord, {}, "line 1: the record is too short for its address"},
      {"S1060000A1B2C3E3\n", ImageFormat::kSRecord, {},
       "no termination record (S7, S8 or S9): the file is cut short"},
      {"S1060000A1B2C3E3\nS5030002FA\nS9030000FC\n", ImageFormat::kSRecord, {},
       "line 2: the count record says 2 data records, the file has 1 before it"},
      {"S106FFFEA1B2C3E6\nS9030000FC\n", ImageFormat::kSRecord, {0xFFFE, std::nullopt, 0xFF},
       "line 1: the record runs past the end of its address range"},
      {"S1060000A1B2C3E3\nS1060002A1B2C3E1\nS9030000FC\n", ImageFormat::kSRecord, {},
       "line 2: address 0x2 is given twice (also on line 1)"},
      {"S9030000FC\nS1060000A1B2C3E3\n", ImageFormat::kSRecord, {}, "line 2: a record after the termination record"},
      // Binary images.
      {std::string(65, 'x'), ImageFormat::kBinary, {0, 1, 0xFF},
       "the image holds 65 bytes, the section takes at most 64"},
      {std::string(), ImageFormat::kBinary, {}, "the image holds no data for the section"},
      {std::string(4, 'x'), ImageFormat::kBinary, {0x40, std::nullopt, 0xFF},
       "a binary image has no addresses: its first byte is the section's first byte"},
      // Lengths no section can have.
      {std::string(4, 'x'), ImageFormat::kBinary, {0, 65536, 0xFF}, "a section holds 0 to 65535 blocks"},
  };
  // These cases have no names, so the first 60 characters of the content identify a failure.
  // Reason is compared whole, so any change of wording breaks a case. Bytes must be empty on every
  // refusal, so no caller receives part of a refused file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    const SectionImage got = ReadImage(c.content, c.format, c.layout);
    EXPECT_FALSE(got.Result);
    EXPECT_EQ(got.Result.Reason, c.reason);
    EXPECT_TRUE(got.Bytes.empty());
  }
}

}  // namespace
}  // namespace lagunor::pack
