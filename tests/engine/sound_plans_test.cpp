// Crafted but valid packages against the sample instrument of examples/:
// every plan that would damage the instrument is refused before the first
// write, and the plans that go ahead leave exactly the stated bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "cut_sweep.h"
#include "engine_support.h"
#include "shell/plan_command.h"

namespace lagunor {
namespace {

using testing::AllFlash;
using testing::BytesOfHex;
using testing::CrcOf;
using testing::DataLines;
using testing::Differences;
using testing::Datamap;
using testing::EngineWorld;
using testing::ExpectEveryCutToConverge;
using testing::Find;
using testing::FlashLines;
using testing::HexOfBytes;
using testing::Lines;
using testing::PackageText;
using testing::Row;
using testing::Upgrade;
using testing::WithCrc;

// Three chips, product 16, serial number 12345, code 1.02.03. Chip 1: PSoC 1
// Loader (19) 0-15, PSoC 1 Code (1) 16-199, PSoC 1 Cal Table (5) 224-227,
// EEPROM (9) v28 232-235, datamap 248-249. Chip 2 (erase units of 16 blocks
// up to block 127): PSoC 2 Loader (20) v1 0-15, datamap 16-17, PSoC 2 Cal
// Table (6) 32-35, User Cal Table (8) 48-49, Checklists (10) 128-639, PSoC 2
// Code (2) 1024-2047. Chip 3: PSoC 3 Code (3) 16-223, PSoC 3 Cal Table (7)
// 224-227, datamap 240-241. Packages keep the serial number (Upgrade) unless
// they test it.
std::string SampleInstrument() {
  std::ifstream in(std::string(LAGUNOR_EXAMPLES) + "/instrument.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sim::Config SampleConfig() {
  sim::ConfigResult r = sim::ParseConfig(SampleInstrument());
  if (!r.Config) throw std::runtime_error("sample instrument: " + r.Error);
  return *r.Config;
}

// The sample instrument at code 1.1.0, before the calibration table's
// format changed.
sim::Config SampleAtCode110() {
  sim::Config r = SampleConfig();
  for (auto& row : *r.Chips[0].Datamap) {
    if (row.ID == 12) {
      row.Version = 1;
      row.Start = 1;
      row.Length = 0;
    }
  }
  return r;
}

const std::string kNothingWritten = " Nothing was written to the instrument.";

TEST(SoundPlans, UnsoundPlansAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string package;
    std::string text;
  };
  const Case cases[] = {
      {"the serial-number section names another product",
       PackageText().N(12, 1, 1, 3, 0, 0).N(17, 1, 17 * 16, 12345, 0, 0).str(),
       "Uploading this file would change the product ID of this instrument from 16 to 17!"},
      {"an overwrite-all package still may not change the serial number",
       PackageText("TYPE=OVERWRITEALL").N(12, 1, 1, 3, 0, 0).N(17, 1, 256, 12346, 0, 0).str(),
       "Uploading this file would change the serial number of this instrument!"},
      {"a section over the loader that stays", Upgrade().W(1, 103, 1, 0, DataLines(2, 1)).str(),
       "Section \"PSoC 1 Code\" (section ID 1) would be written over the \"PSoC 1 Loader\" (section ID 19) that this "
       "update keeps, at blocks 0 to 1 of chip 1." + kNothingWritten},
      {"a section reaching into the datamap", Upgrade().W(1, 103, 1, 247, DataLines(2, 1)).str(),
       "Section \"PSoC 1 Code\" (section ID 1) would be written over the datamap of chip 1, at block 248." +
           kNothingWritten},
      {"a section over one the instrument keeps", Upgrade().W(1, 103, 1, 220, DataLines(6, 1)).str(),
       "Sections \"PSoC 1 Code\" (section ID 1) and \"PSoC 1 Cal Table\" (section ID 5) would share blocks 224 to 225 "
       "of chip 1." + kNothingWritten},
      {"two new sections sharing a block",
       Upgrade().W(36, 1, 3, 230, DataLines(2, 2)).W(37, 1, 3, 231, DataLines(2, 3)).str(),
       "Sections \"Roraz7 Factory Cal\" (section ID 36) and \"Roraz7 User Cal\" (section ID 37) would share block 231 "
       "of chip 3." + kNothingWritten},
      {"a moved section over another", Upgrade().M(5, 1, 1, 230, 4).str(),
       "Sections \"PSoC 1 Cal Table\" (section ID 5) and \"EEPROM\" (section ID 9) would share blocks 232 to 233 of "
       "chip 1." + kNothingWritten},
      {"an EEPROM record larger than the room before the next", Upgrade().W(9, 200, 1, 232, DataLines(4, 9)).str(),
       "Section \"EEPROM\" (section ID 9) of the update package holds EEPROM records of 200 bytes, but the record at "
       "block 0 of the section has room for 128 bytes." + kNothingWritten},
      {"an EEPROM record past the section", Upgrade().W(9, 100, 1, 232, DataLines(1, 9)).str(),
       "Section \"EEPROM\" (section ID 9) of the update package holds EEPROM records of 100 bytes, but the record at "
       "block 0 of the section has room for 64 bytes." + kNothingWritten},
      {"the second EEPROM record past the section", Upgrade().W(9, 100, 1, 232, DataLines(3, 9)).str(),
       "Section \"EEPROM\" (section ID 9) of the update package holds EEPROM records of 100 bytes, but the record at "
       "block 2 of the section has room for 64 bytes." + kNothingWritten},
      {"an EEPROM record too short for its checksum", Upgrade().W(9, 1, 1, 232, DataLines(4, 9)).str(),
       "Section \"EEPROM\" (section ID 9) of the update package holds EEPROM records of 1 byte, too short for their "
       "2-byte checksum." + kNothingWritten},
      {"EEPROM records moved at another size", Upgrade().M(9, 40, 2, 64, 4).str(),
       "Section \"EEPROM\" (section ID 9) of the update package would move EEPROM records of 28 bytes and state 40; "
       "only a \"W\" section changes their size." + kNothingWritten},
      {"an EEPROM row without its records", Upgrade().N(9, 1, 28, 232, 4, 0).str(),
       "Section \"EEPROM\" (section ID 9) of the update package states an EEPROM row without its records." +
           kNothingWritten},
      {"a loader rewritten twice",
       Upgrade()
           .W(20, 2, 2, 0, WithCrc(DataLines(16, 5), 0x23F5))
           .W(25, 2, 2, 64, DataLines(8, 6))
           .W(25, 2, 2, 64, DataLines(8, 6))
           .str(),
       "Section \"PSoC 2 Loader Rewriter\" (section ID 25) of the update package would rewrite the \"PSoC 2 Loader\" "
       "(section ID 20) of chip 2 a second time; an update rewrites a loader once at most." + kNothingWritten},
      {"a section ID the datamap read refuses", Upgrade().W(151, 1, 1, 200, DataLines(1, 1)).str(),
       "Section \"Unknown\" (section ID 151) of the update package has an ID that a datamap cannot hold (0-150)." +
           kNothingWritten},
      {"a new zero-length row with such an ID", Upgrade().M(200, 1, 3, 230, 0).str(),
       "Section \"Unknown\" (section ID 200) of the update package has an ID that a datamap cannot hold (0-150)." +
           kNothingWritten},
      {"every row of a chip deleted",
       Upgrade().W(21, 2, 3, 0, {}).W(3, 103, 3, 0, {}).W(7, 2, 3, 0, {}).str(),
       "The update package would leave the datamap of chip 3 without any section, and the instrument could not be "
       "connected again." + kNothingWritten},
      {"every row of a chip deleted but a loader rewriter",
       Upgrade().W(21, 2, 3, 0, {}).W(3, 103, 3, 0, {}).W(7, 2, 3, 0, {}).W(26, 2, 3, 100, DataLines(2, 6)).str(),
       "The update package would leave the datamap of chip 3 without any section, and the instrument could not be "
       "connected again." + kNothingWritten},
      {"the serial-number row moved to another product", Upgrade().M(17, 272, 1, 12345, 1).str(),
       "Section \"Serial Num\" (section ID 17) of the update package is an \"M\" section, but identity values "
       "(versions, serial number, configuration) change only through an \"N\" section." + kNothingWritten},
      {"the serial-number row moved to another serial number", Upgrade().M(17, 256, 1, 12346, 1).str(),
       "Section \"Serial Num\" (section ID 17) of the update package is an \"M\" section, but identity values "
       "(versions, serial number, configuration) change only through an \"N\" section." + kNothingWritten},
      {"the serial-number row written as data", Upgrade().W(17, 256, 1, 200, DataLines(1, 1)).str(),
       "Section \"Serial Num\" (section ID 17) of the update package is a \"W\" section, but identity values "
       "(versions, serial number, configuration) change only through an \"N\" section." + kNothingWritten},
      {"the serial-number row deleted", Upgrade().W(17, 256, 1, 0, {}).str(),
       "Section \"Serial Num\" (section ID 17) of the update package is a \"W\" section, but identity values "
       "(versions, serial number, configuration) change only through an \"N\" section." + kNothingWritten},
      {"the code version past its downgrade check", Upgrade().M(12, 0, 1, 9, 1).str(),
       "Section \"Ex Version Num\" (section ID 12) of the update package is an \"M\" section, but identity values "
       "(versions, serial number, configuration) change only through an \"N\" section." + kNothingWritten},
      {"a loader rewriter over the datamap",
       Upgrade().W(20, 2, 2, 0, WithCrc(DataLines(16, 5), 0x23F5)).W(25, 2, 2, 16, DataLines(2, 6)).str(),
       "Section \"PSoC 2 Loader Rewriter\" (section ID 25) would be written over the datamap of chip 2, at blocks 16 "
       "to 17." + kNothingWritten},
      {"a loader rewriter over the loader that stays", Upgrade().W(24, 2, 1, 14, DataLines(4, 6)).str(),
       "Section \"PSoC 1 Loader Rewriter\" (section ID 24) would be written over the \"PSoC 1 Loader\" (section ID "
       "19) that this update keeps, at blocks 14 to 15 of chip 1." + kNothingWritten},
      {"a loader rewriter over a section the instrument keeps",
       Upgrade().W(20, 2, 2, 0, WithCrc(DataLines(16, 5), 0x23F5)).W(25, 2, 2, 48, DataLines(2, 6)).str(),
       "Sections \"PSoC 2 Loader Rewriter\" (section ID 25) and \"User Cal Table\" (section ID 8) would share blocks "
       "48 to 49 of chip 2." + kNothingWritten},
      {"a section moved twice: the second move would carry over blocks the first has not written yet",
       Upgrade().M(7, 1, 3, 228, 4).M(7, 1, 3, 232, 4).str(),
       "Section \"PSoC 3 Cal Table\" (section ID 7) of the update package would carry its data over from blocks 228 "
       "to 231 of chip 3, where an earlier section of the package places it and the instrument does not hold it "
       "yet; an update moves a section once at most." + kNothingWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(SampleInstrument());
    const auto before = AllFlash(w);
    EXPECT_EQ(w.Update(c.package), UpdateOutcome::CancelledBeforeWrite) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(w.Message("Upload aborted"), c.text);
    EXPECT_TRUE(w.Commands("W").empty());
    EXPECT_EQ(w.Commands("EOT").size(), 3u) << "the instrument is let go properly";
    EXPECT_EQ(w.Message("Upload Failed - Do not disconnect!"), "");
    EXPECT_EQ(Differences(AllFlash(w), before), (std::vector<std::pair<int, int>>{}));

    // The plan takes the update's road and says the same.
    EngineWorld planned(SampleInstrument());
    planned.core->App.PackagePath = planned.dir.Write("update.pkg", c.package);
    const PlanResult plan = planned.core->Plan.Plan(engine::PlanAnswers::Cautious);
    EXPECT_EQ(plan.Plan.Kind, engine::UpdatePlan::Kind::Refused);
    EXPECT_EQ(plan.Plan.Branch.Message, c.text);
    EXPECT_TRUE(planned.Commands("W").empty());
  }
}

TEST(SoundPlans, AnOverwriteAllPackageKeepsTheInstrumentsIdentity) {
  EngineWorld w(SampleInstrument());
  const Lines code = DataLines(184, 1);
  ASSERT_EQ(w.Update(PackageText("TYPE=OVERWRITEALL").N(12, 1, 1, 3, 0, 0).W(1, 103, 1, 16, code).str()),
            UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());
  const auto rows = Datamap(w, 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, 19) << "the loader stays";
  EXPECT_EQ(rows[1], (Row{17, 256, 12345, 0, 0})) << "so does the serial-number row";
  EXPECT_EQ(rows[2], (Row{12, 1, 3, 0, 0}));
  EXPECT_EQ(rows[3], (Row{1, 103, 16, 184, CrcOf(code)}));
  EXPECT_EQ(FlashLines(w, 0, 16, 184), code);

  // The instrument is still this program's: the next update connects.
  w.Start(w.ConfigFromFlash());
  EXPECT_EQ(w.Update(Upgrade().str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
}

// Every record's checksum, over all of its bytes but the first and the two
// of the checksum, for a record of `size` bytes at the start of `block`.
bool RecordCrcValid(const std::string& block, int size) {
  const auto b = BytesOfHex(block);
  const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(b.data() + 1, static_cast<std::size_t>(size - 3)));
  return b[static_cast<std::size_t>(size - 2)] == (crc >> 8) && b[static_cast<std::size_t>(size - 1)] == (crc & 0xFF);
}

TEST(SoundPlans, EepromRecordsLargerThanThePackagesOrMovedStayWholeAtTheSizeTheDatamapStates) {
  // Installed records of 28 bytes (blocks 0 and 2 of the section); the
  // package's records are 20. The user's settings stay whole, and the
  // datamap goes on stating the size the records have.
  EngineWorld w(SampleInstrument());
  const Lines old = FlashLines(w, 0, 232, 4);
  ASSERT_TRUE(RecordCrcValid(old[0], 28) && RecordCrcValid(old[2], 28)) << "the sample holds valid records";
  ASSERT_EQ(w.Update(Upgrade().W(9, 20, 1, 232, DataLines(4, 9)).str()), UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(FlashLines(w, 0, 232, 4), old);
  EXPECT_EQ(*Find(Datamap(w, 0), 9), (Row{9, 28, 232, 4, CrcOf(old)}));
  // The next update of the same package finds the records as they are.
  w.Start(w.ConfigFromFlash());
  ASSERT_EQ(w.Update(Upgrade().W(9, 20, 1, 232, DataLines(4, 9)).str()), UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(FlashLines(w, 0, 232, 4), old);
  EXPECT_EQ(*Find(Datamap(w, 0), 9), (Row{9, 28, 232, 4, CrcOf(old)}));

  // Records moved as they are keep their size and their checksums.
  EngineWorld moved(SampleInstrument());
  ASSERT_EQ(moved.Update(Upgrade().M(9, 28, 2, 64, 4).str()), UpdateOutcome::Succeeded)
      << moved.Message("Upload aborted");
  EXPECT_EQ(FlashLines(moved, 1, 64, 4), old);
  EXPECT_EQ(*Find(Datamap(moved, 1), 9), (Row{9, 28, 64, 4, CrcOf(old)}));
  EXPECT_EQ(Find(Datamap(moved, 0), 9), nullptr);
}

TEST(SoundPlans, ASectionIDAtTheTopOfTheDatamapsRangeIsWrittenAndTheInstrumentStillConnects) {
  EngineWorld w(SampleInstrument());
  const Lines data = DataLines(1, 1);
  ASSERT_EQ(w.Update(Upgrade().W(150, 1, 1, 200, data).str()), UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(*Find(Datamap(w, 0), 150), (Row{150, 1, 200, 1, CrcOf(data)}));
  w.Start(w.ConfigFromFlash());
  EXPECT_EQ(w.Update(Upgrade().str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(w.Message("Bad Datamap"), "");
}

// The writes and ends of transmission an update sent, in order: "W 2:64",
// "EOT 2".
std::vector<std::string> WritesAndEots(const EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& e : w.link->instrument().Log()) {
    if (e.Cmd == "W") out.push_back("W " + std::to_string(e.Chip + 1) + ":" + std::to_string(e.Block));
    if (e.Cmd == "EOT") out.push_back("EOT " + std::to_string(e.Chip + 1));
  }
  return out;
}

TEST(SoundPlans, ALoaderGetsItsRewriterWhicheverOrderThePackageGivesThem) {
  // The rewriter's version is the installed loader's: it is needed only
  // because the package writes the loader.
  const Lines loader = WithCrc(DataLines(16, 5), 0x23F5);
  const Lines rewriter = DataLines(8, 6);
  std::vector<std::vector<std::string>> sent;
  for (bool rewriter_first : {false, true}) {
    SCOPED_TRACE(rewriter_first ? "rewriter first" : "loader first");
    EngineWorld w(SampleInstrument());
    PackageText p = Upgrade();
    if (rewriter_first) {
      p.W(25, 1, 2, 64, rewriter).W(20, 2, 2, 0, loader);
    } else {
      p.W(20, 2, 2, 0, loader).W(25, 1, 2, 64, rewriter);
    }
    ASSERT_EQ(w.Update(p.str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    const auto seq = WritesAndEots(w);
    ASSERT_GE(seq.size(), 9u);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(seq[static_cast<std::size_t>(b)], "W 2:" + std::to_string(64 + b));
    EXPECT_EQ(seq[8], "EOT 2") << "the rewriter runs before the loader's blocks are written";
    EXPECT_EQ(FlashLines(w, 1, 0, 16), loader);
    EXPECT_EQ(Find(Datamap(w, 1), 20)->version, 2);
    sent.push_back(seq);
  }
  EXPECT_EQ(sent[0], sent[1]);
}

// The conversion of the PSoC 2 calibration table, computed here on its own:
// five signed bytes of the first block quartered, halves to even.
std::string Quartered(const std::string& hex) {
  auto b = BytesOfHex(hex);
  for (std::size_t at : {20u, 22u, 23u, 25u, 28u}) {
    const int v = static_cast<std::int8_t>(b[at]);
    b[at] = static_cast<std::uint8_t>(static_cast<int>(std::nearbyint(v / 4.0)));
  }
  return HexOfBytes(b);
}

// Code 1.1.0 to 1.2.0 with the calibration table moved from blocks 32-35 to
// 40-43 of chip 2, the sections in either order; and the same upgrade with
// the table left in place.
struct CalibrationCase {
  const char* name;
  std::string package;
  int to;  // where the table ends up
};

std::vector<CalibrationCase> CalibrationCases() {
  PackageText version_first;
  version_first.N(12, 1, 1, 2, 0, 0).N(17, 1, 256, 12345, 0, 0).M(6, 1, 2, 40, 4);
  PackageText move_first;
  move_first.M(6, 1, 2, 40, 4).N(12, 1, 1, 2, 0, 0).N(17, 1, 256, 12345, 0, 0);
  PackageText in_place;
  in_place.N(12, 1, 1, 2, 0, 0).N(17, 1, 256, 12345, 0, 0);
  return {{"version section first", version_first.str(), 40},
          {"move first", move_first.str(), 40},
          {"table in place", in_place.str(), 32}};
}

TEST(SoundPlans, TheCalibrationTableIsConvertedOnceWhereTheNewDatamapPlacesIt) {
  for (const CalibrationCase& c : CalibrationCases()) {
    SCOPED_TRACE(c.name);
    EngineWorld w(SampleInstrument());
    w.config = SampleAtCode110();
    w.Start(w.config);
    const Lines table = FlashLines(w, 1, 32, 4);
    auto want = AllFlash(w);
    ASSERT_EQ(w.Update(c.package), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());

    Lines converted = table;
    converted[0] = Quartered(table[0]);
    ASSERT_NE(converted[0], table[0]);
    EXPECT_EQ(FlashLines(w, 1, c.to, 4), converted);
    EXPECT_EQ(FlashLines(w, 1, 32, 4), c.to == 32 ? converted : table) << "a table moved away stays as it was";
    EXPECT_EQ(*Find(Datamap(w, 1), 6), (Row{6, 1, c.to, 4, CrcOf(converted)}));
    EXPECT_EQ(*Find(Datamap(w, 0), 12), (Row{12, 1, 2, 0, 0}));

    // Nothing else changed but the datamaps.
    for (int b = 0; b < 4; ++b) want[{1, c.to + b}] = converted[static_cast<std::size_t>(b)];
    auto got = AllFlash(w);
    for (auto* flash : {&want, &got}) {
      flash->erase({0, 248});
      flash->erase({1, 16});
      flash->erase({2, 240});
    }
    EXPECT_EQ(Differences(got, want), (std::vector<std::pair<int, int>>{}));
  }
}

TEST(SoundPlans, AConversionCutShortConvertsNothingTwiceWhenItIsRunAgain) {
  for (const CalibrationCase& c : CalibrationCases()) {
    SCOPED_TRACE(c.name);
    ExpectEveryCutToConverge(SampleAtCode110(), c.package);
  }
}

// Retries that fail before the one that completes: a package refused before
// any write, and an instrument that stops answering as the update begins.
void RefusedRetry(EngineWorld& w) {
  EXPECT_EQ(w.Update(Upgrade().N(12, 1, 1, 0, 0, 0).str()), UpdateOutcome::CancelledBeforeWrite)
      << ::testing::PrintToString(w.Captions());
}

void RetryThatLosesTheInstrument(EngineWorld& w, const std::string& package) {
  w.ui.on_progress_status = [&w](const std::string& status) {
    if (status.find("Preparing update") != std::string::npos) w.link->instrument().SetFaults({{sim::FaultMode::kSilent, 0, 0}});
  };
  EXPECT_EQ(w.Update(package), UpdateOutcome::UploadFailed) << ::testing::PrintToString(w.Captions());
}

TEST(SoundPlans, AConversionCutShortThenRetriedInVainConvertsNothingTwice) {
  for (const CalibrationCase& c : CalibrationCases()) {
    SCOPED_TRACE(c.name);
    ExpectEveryCutToConverge(SampleAtCode110(), c.package, RefusedRetry);
    ExpectEveryCutToConverge(SampleAtCode110(), c.package,
                             [&c](EngineWorld& w) { RetryThatLosesTheInstrument(w, c.package); });
  }
}

TEST(SoundPlans, ACutInsideAnEraseUnitLosesNothingOfTheUnit) {
  // Chip 2 is erased in units of 16 blocks up to block 127: the new section
  // at 40-43 shares the unit 32-47 with the calibration table at 32-35,
  // which is read back and written again with the rest of the unit.
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().W(36, 1, 2, 40, DataLines(4, 36)).str());
}

TEST(SoundPlans, AMovedSectionWhoseOldPlaceIsOverwrittenArrivesWhole) {
  // The calibration table of chip 1 moves from 224-227 to 240-243 and a new
  // section takes its old place; blocks go out in ascending order, so its
  // old place is overwritten before it is copied.
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().M(5, 1, 1, 240, 4).W(36, 1, 1, 224, DataLines(4, 36)).str());
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().W(36, 1, 1, 224, DataLines(4, 36)).M(5, 1, 1, 240, 4).str());
}

TEST(SoundPlans, ARetryCutShortInItsTurnStillConverges) {
  for (int again : {1, 6}) {
    SCOPED_TRACE("the retry cut after " + std::to_string(again) + " blocks");
    const auto cut_again = [again](EngineWorld& w, const std::string& package) {
      ASSERT_EQ(w.link->instrument().SetFaults({{sim::FaultMode::kSilentAfterWrites, 0, again}}), "");
      EXPECT_EQ(w.Update(package), UpdateOutcome::UploadFailed) << ::testing::PrintToString(w.Captions());
    };
    for (const CalibrationCase& c : CalibrationCases()) {
      SCOPED_TRACE(c.name);
      ExpectEveryCutToConverge(SampleAtCode110(), c.package, [&](EngineWorld& w) { cut_again(w, c.package); });
    }
    const std::string shared_unit = Upgrade().W(36, 1, 2, 40, DataLines(4, 36)).str();
    ExpectEveryCutToConverge(SampleConfig(), shared_unit, [&](EngineWorld& w) { cut_again(w, shared_unit); });
  }
}

TEST(SoundPlans, ADatamapCutBetweenItsBlocksIsReadAsTheCutRunListedIt) {
  // A new loader's row is chip 1's seventh and reaches into the second
  // block of its datamap: a cut between the two blocks leaves the row half
  // new, half erased, stating version 65535, and a loader at least as new as
  // the package's is kept as the datamap states it.
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().W(32, 1, 1, 200, DataLines(4, 32)).str());
}

TEST(SoundPlans, ASectionMovedToAnotherChipEndsOnThatChipAlone) {
  // A cut between the datamaps of the two chips leaves the section's row on
  // both (the lower chip's datamap is written first).
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().M(7, 1, 1, 200, 4).str());
  ExpectEveryCutToConverge(SampleConfig(), Upgrade().M(5, 1, 3, 228, 4).str());
}

// Every file of the data folder but the locks, with its contents.
std::map<std::string, std::string> DataFolderFiles(const EngineWorld& w) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(w.dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".lock") || name == "update.pkg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[name] = ss.str();
  }
  return out;
}

TEST(SoundPlans, ARetryThatStopsBeforeItsFirstWriteLeavesWhatTheCutLeft) {
  const std::string package = testing::SweepPackage().str();
  EngineWorld reference(testing::kThreeChipInstrument);
  ASSERT_EQ(reference.Update(package), UpdateOutcome::Succeeded);

  EngineWorld w(testing::kThreeChipInstrument);
  w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, 12});
  w.Start(w.config);
  ASSERT_EQ(w.Update(package), UpdateOutcome::UploadFailed);
  const auto left = DataFolderFiles(w);
  ASSERT_TRUE(left.count("UpdateBatch1.txt.incomplete")) << "the cut leaves its marker";

  // A package that is refused, an instrument that stops answering while it
  // is read, a package refused again: nothing on disk changes.
  const std::function<void(EngineWorld&)> retries[] = {
      RefusedRetry,
      [&package](EngineWorld& run) {
        RetryThatLosesTheInstrument(run, package);
        EXPECT_EQ(run.Message("Upload aborted"), "Error Attempting to read from Device!");
        EXPECT_TRUE(run.Commands("W").empty());
      },
      RefusedRetry};
  for (const auto& retry : retries) {
    w.Start(w.ConfigFromFlash());
    retry(w);
    EXPECT_EQ(w.Message("Update log kept"), "") << "nothing was kept: the log stays where it was";
    EXPECT_EQ(DataFolderFiles(w), left);
  }

  w.Start(w.ConfigFromFlash());
  ASSERT_EQ(w.Update(package), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(Differences(AllFlash(w), AllFlash(reference)), (std::vector<std::pair<int, int>>{}));
  EXPECT_EQ(w.Message("Update log kept"),
            "An earlier update on this port did not complete. Its update log was kept as " +
                w.core->App.DataFolder + "UpdateBatch1-interrupted.txt" + "; keep it for technical support.");
  EXPECT_EQ(DataFolderFiles(w).at("UpdateBatch1-interrupted.txt"), left.at("UpdateBatch1.txt"));
  EXPECT_FALSE(DataFolderFiles(w).count("UpdateBatch1.txt.incomplete")) << "the update completed";
}

// A retry after a cut relies on the marker: an update that cannot leave it
// writes nothing.
TEST(SoundPlans, AnUpdateThatCannotMarkItsLogAsInProgressWritesNothing) {
  const std::string package = testing::SweepPackage().str();
  EngineWorld w(testing::kThreeChipInstrument);
  const auto before = AllFlash(w);
  std::filesystem::create_directory(w.dir.path() / "UpdateBatch1.txt.incomplete.new");
  EXPECT_EQ(w.Update(package), UpdateOutcome::CancelledBeforeWrite) << ::testing::PrintToString(w.Captions());
  EXPECT_TRUE(w.Commands("W").empty());
  EXPECT_EQ(w.Commands("EOT").size(), 3u) << "every chip is let go";
  EXPECT_EQ(AllFlash(w), before);
  const std::string text = w.Message("Upload aborted");
  const std::string begins =
      "Error! The update log " + w.core->App.DataFolder + "UpdateBatch1.txt" + " cannot be marked as in progress: ";
  EXPECT_EQ(text.rfind(begins, 0), 0u) << text;
  EXPECT_NE(text.find("Nothing was written to the instrument."), std::string::npos) << text;
}

TEST(SoundPlans, AnInterruptedLogOfAnotherUpdateIsKeptButNotReliedOn) {
  // Both write blocks 16-21 of chip 1, with other data.
  const std::string first = Upgrade().W(1, 103, 1, 16, DataLines(6, 1)).str();
  const std::string second = Upgrade().W(1, 104, 1, 16, DataLines(6, 2)).str();
  EngineWorld reference(SampleInstrument());
  ASSERT_EQ(reference.Update(second), UpdateOutcome::Succeeded);

  struct Case {
    const char* name;
    const std::string& cut;  // the package of the run that is cut
    bool empty_marker;       // the marker as an older program left it
  };
  for (const Case& c : {Case{"a log of another package", first, false},
                        Case{"a log whose marker does not say whom it was made for", second, true}}) {
    SCOPED_TRACE(c.name);
    EngineWorld w(SampleInstrument());
    w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, 3});
    w.Start(w.config);
    ASSERT_EQ(w.Update(c.cut), UpdateOutcome::UploadFailed);
    if (c.empty_marker) w.dir.Write("UpdateBatch1.txt.incomplete", "");
    const auto left = DataFolderFiles(w);

    w.Start(w.ConfigFromFlash());
    ASSERT_EQ(w.Update(second), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(w.Message("Update log kept"),
              "An earlier update on this port did not complete. Its update log was kept as " +
                  w.core->App.DataFolder + "UpdateBatch1-interrupted.txt" +
                  "; keep it for technical support. It was not made for this update package on this instrument, so "
                  "this update does not rely on it.");
    EXPECT_EQ(DataFolderFiles(w).at("UpdateBatch1-interrupted.txt"), left.at("UpdateBatch1.txt"));
    EXPECT_EQ(Differences(AllFlash(w), AllFlash(reference)), (std::vector<std::pair<int, int>>{}))
        << "the package's own data, not the other log's";
  }
}

}  // namespace
}  // namespace lagunor
