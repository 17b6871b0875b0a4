// The policy's rules at their edges: the EEPROM record size of old
// instruments, the calibration table carried into a shorter row, the Vexa
// version of an instrument that has one, the serial number's upper bits and
// the chip after the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

std::vector<std::uint8_t> Pattern(std::uint8_t base) {
  std::vector<std::uint8_t> b(64);
  for (int i = 0; i < 64; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(base + i);
  return b;
}

// Old instruments state another EEPROM record size than they hold: the
// update keeps as many of the user's bytes as the instrument really holds.
TEST(OldEepromSize, TheUsersBytesKeptFollowTheCodeVersion) {
  struct Case {
    VersionTriple code;
    int held;  // the record size the instrument holds
  };
  const Case cases[] = {
      {{1, 0, 0}, 21}, {{1, 0, 2}, 21}, {{1, 0, 3}, 27}, {{1, 0, 9}, 27},
      {{1, 1, 4}, 28}, {{1, 2, 0}, 28}, {{1, 3, 0}, 24}, {{2, 0, 0}, 24},
  };
  const auto old = Pattern(0x40);
  const std::string line = DataLines(1, 7)[0];
  const auto pkg = BytesOfHex(line);
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::VersionText(c.code));
    Plan plan;
    // The datamap states 24 bytes; the package's record has 40.
    plan.AddChip(Chip(256, 250, 1, {Entry(9, 24, 10, 2), Entry(12, c.code.Major, c.code.Minor, c.code.Build)}));
    plan.pic.CodeVersion = c.code;
    plan.io.flash[{0, 10}] = HexOfBytes(old);
    ASSERT_TRUE(plan.Run(PackageText().W(9, 40, 1, 10, {line, line}).str()).Succeeded);
    const auto written = BytesOfHex(plan.Logged(0, 10));
    ASSERT_EQ(written.size(), 64u);
    // The user's data bytes (the record without its checksum), then the
    // package's defaults up to the new record's checksum.
    const std::size_t kept = static_cast<std::size_t>(c.held - 2);
    std::vector<std::uint8_t> want(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(kept));
    want.insert(want.end(), pkg.begin() + static_cast<std::ptrdiff_t>(kept), pkg.begin() + 38);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), written.begin())) << plan.Logged(0, 10);
  }
}

// A 1.1.x instrument updated to 1.2.0 by a package that moves the PSoC 2
// calibration table into a shorter row: the table is carried and converted
// within the row, and the section right after it is not touched.
TEST(CalibrationConversion, ATableMovedIntoAShorterRowStaysInsideIt) {
  Plan plan;
  plan.AddChip(Chip(256, 250, 1, {Entry(12, 1, 1, 0)}));
  plan.AddChip(Chip(256, 250, 1, {Entry(6, 3, 10, 4), Entry(7, 1, 52, 4)}));
  plan.pic.CodeVersion = {1, 1, 0};
  for (int b = 0; b < 4; ++b) plan.io.flash[{1, 10 + b}] = HexOfBytes(Pattern(static_cast<std::uint8_t>(0x10 * b)));
  const engine::Outcome o = plan.Run(PackageText().N(12, 1, 1, 2, 0, 0).M(6, 3, 2, 50, 2).str());
  ASSERT_TRUE(o.Succeeded) << o.Message;
  std::vector<std::uint8_t> first = Pattern(0);
  // A quarter of each of the five bytes, halves to even (22 -> 6, 23 -> 6).
  for (int at : {20, 22, 23, 25, 28})
    first[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(std::nearbyint(at / 4.0));
  EXPECT_EQ(plan.Logged(1, 50), HexOfBytes(first));
  EXPECT_EQ(plan.Logged(1, 51), HexOfBytes(Pattern(0x10)));
  const auto written = plan.Written(1);
  EXPECT_EQ(std::count(written.begin(), written.end(), 52), 0);
  EXPECT_EQ(std::count(written.begin(), written.end(), 53), 0);
  EXPECT_EQ(plan.Logged(1, 52), "");
}

TEST(VexaVersion, OnlyAnInstrumentWithoutOneTakesAnyAndAMinorVersionCounts) {
  struct Case {
    VersionTriple installed;
    VersionTriple package;
    bool refused;
  };
  const Case cases[] = {
      {{0, 5, 0}, {0, 4, 0}, true},  {{0, 0, 3}, {0, 0, 2}, true}, {{2, 1, 0}, {2, 0, 9}, true},
      {{0, 0, 0}, {0, 0, 0}, false}, {{0, 0, 0}, {0, 4, 0}, false}, {{0, 5, 0}, {0, 5, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::VersionText(c.installed) + " -> " + engine::VersionText(c.package));
    Plan plan;
    plan.AddChip(Chip(256, 250, 1,
                      {Entry(1, 1, 10, 1), Entry(34, c.installed.Major, c.installed.Minor, c.installed.Build)}));
    plan.pic.VexaVersion = c.installed;
    const engine::Outcome o =
        plan.Run(PackageText().N(34, 1, c.package.Major, c.package.Minor, c.package.Build, 0).str());
    EXPECT_EQ(o.Succeeded, !c.refused) << o.Message;
    if (!c.refused) continue;
    EXPECT_TRUE(o.CleanCancel);
    EXPECT_EQ(o.Message, "Upload Canceled");
    ASSERT_EQ(plan.io.messages.size(), 1u);
    EXPECT_EQ(plan.io.messages[0], "Cannot overwrite new code with old: Error: Cannot overwrite newer code (version " +
                                       engine::VersionText(c.installed) + ") with older code (version " +
                                       engine::VersionText(c.package) + ")");
    EXPECT_TRUE(plan.records.empty());
  }
}

// Number 1 of a serial-number section packs the product and bits 16 to 19
// of the serial number: a package that keeps the product and the low 16 bits
// but changes the upper ones is for another instrument.
TEST(SerialNumber, ItsUpperBitsCount) {
  struct Case {
    std::int32_t instrument;
    int n1, n2;
    bool refused;
  };
  const Case cases[] = {
      {4660, 16 * 16 + 3, 4660, true},
      {3 * 65536 + 4660, 16 * 16 + 0, 4660, true},
      {3 * 65536 + 4660, 16 * 16 + 5, 4660, true},
      {3 * 65536 + 4660, 16 * 16 + 3, 4660, false},
      {15 * 65536 + 65535, 16 * 16 + 15, 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.instrument) + " <- " + std::to_string(c.n1) + "/" + std::to_string(c.n2));
    Plan plan;
    plan.AddChip(Chip(256, 250, 1, {Entry(1, 1, 10, 1), Entry(17, 16 * 16 + c.instrument / 65536,
                                                                c.instrument % 65536, 0)}));
    plan.pic.SerialNumber = c.instrument;
    plan.pic.FoundProductID = 16;
    const engine::Outcome o = plan.Run(PackageText().N(17, 1, c.n1, c.n2, 0, 0).str());
    EXPECT_EQ(o.Succeeded, !c.refused) << o.Message;
    if (!c.refused) continue;
    EXPECT_TRUE(o.CleanCancel);
    EXPECT_EQ(o.Message, "Uploading this file would change the serial number of this instrument!");
    EXPECT_TRUE(plan.records.empty());
  }
}

// The package counts chips from 1: on an instrument of N chips, chip N is
// the last it may name and chip N + 1 the first it may not.
TEST(ChipNumbers, TheChipAfterTheLastIsRefused) {
  const std::string line = DataLines(1, 2)[0];
  for (int chips : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(chips) + " chips");
    Plan last;
    for (int c = 0; c < chips; ++c) last.AddChip(Chip(256, 250, 1, {Entry(1, 1, 10, 1)}));
    const engine::Outcome fits = last.Run(PackageText().W(2, 1, chips, 20, {line}).str());
    ASSERT_TRUE(fits.Succeeded) << fits.Message;
    EXPECT_EQ(last.Logged(chips - 1, 20), line);

    Plan after;
    for (int c = 0; c < chips; ++c) after.AddChip(Chip(256, 250, 1, {Entry(1, 1, 10, 1)}));
    const engine::Outcome o = after.Run(PackageText().W(2, 1, chips + 1, 20, {line}).str());
    EXPECT_FALSE(o.Succeeded);
    EXPECT_TRUE(o.CleanCancel);
    EXPECT_NE(o.Message.find("is meant for chip " + std::to_string(chips + 1) + ", but the instrument has " +
                             std::to_string(chips)),
              std::string::npos)
        << o.Message;
    EXPECT_TRUE(after.records.empty());
  }
}

}  // namespace
}  // namespace lagunor
