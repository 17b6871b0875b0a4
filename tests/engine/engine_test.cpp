// Whole updates against the simulated instrument on the virtual host: the
// final flash, the instrument's command log and the update log are checked,
// not only the messages.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/update_log.h"
#include "cut_sweep.h"
#include "engine_support.h"

namespace lagunor {
namespace {

using testing::AllFlash;
using testing::CrcOf;
using testing::DataLines;
using testing::Datamap;
using testing::EngineWorld;
using testing::Find;
using testing::FlashLines;
using testing::Lines;
using testing::PackageText;
using testing::Row;
using testing::SweepPackage;
using testing::Upgrade;
using testing::WithCrc;

// Packages number chips from 1, while FlashLines, Datamap, the command log and Chip fields number
// them from 0: package chip 3 is index 2.
const char* const kInstrument = testing::kThreeChipInstrument;

const std::string kLost = "Error!!! Connection with Lagunor has been lost.";

// The file is read in binary mode, so its line endings stay as they were written.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a new program, a new host and a new temporary data folder, with the instrument
// powered up from kInstrument.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : w(kInstrument) {}
  EngineWorld w;
};

TEST_F(EngineTest, PlainUpgradeWritesThePackageTheDatamapsAndTheLog) {
  // Section 1 replaces chip 1's blocks 16..47, and section 3 replaces chip 3's blocks 128..191.
  const Lines code = DataLines(32, 1);
  const Lines code3 = DataLines(64, 3);
  // Chip 3's blocks 128..255 form one 8 KiB erase unit (128 blocks of 64 bytes). Erasing it for
  // section 3 also clears 192..255, which must come back as they were.
  const Lines before_unit_rest = FlashLines(w, 2, 192, 64);
  // Section 9, the EEPROM record at blocks 232..235, is not in this package.
  const Lines eeprom_before = FlashLines(w, 0, 232, 4);
  ASSERT_EQ(w.Update(Upgrade().W(1, 101, 1, 16, code).W(3, 101, 3, 128, code3).str()), UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());
  EXPECT_EQ(w.Message("Upload Successful"), "Firmware upload successfully completed");

  EXPECT_EQ(FlashLines(w, 0, 16, 32), code);
  EXPECT_EQ(FlashLines(w, 2, 128, 64), code3);
  EXPECT_EQ(FlashLines(w, 2, 192, 64), before_unit_rest) << "the rest of the erase unit is written back as it was";
  EXPECT_EQ(FlashLines(w, 0, 232, 4), eeprom_before) << "sections the package does not carry are untouched";

  const auto dm0 = Datamap(w, 0);
  // All six rows (ids 19, 1, 5, 9, 12, 17) remain; none is added or dropped.
  ASSERT_EQ(dm0.size(), 6u);
  EXPECT_EQ(*Find(dm0, 1), (Row{1, 101, 16, 32, CrcOf(code)}));
  // An N record's four numbers land in the row's version, start, length and CRC fields, so version
  // 1.03.00 reads as 1, 3, 0, 0.
  EXPECT_EQ(*Find(dm0, 12), (Row{12, 1, 3, 0, 0})) << "code version 1.03.00";
  EXPECT_EQ(*Find(Datamap(w, 2), 3), (Row{3, 101, 128, 64, CrcOf(code3)}));

  // The update log: every block written, datamaps last, chips in order.
  const std::string log = ReadFile(w.dir.path() / "UpdateBatch1.txt");
  // The log is parsed against the program's picture of the instrument.
  const engine::ParsedLog parsed = engine::ParseLog(log, w.core->Pic);
  ASSERT_TRUE(parsed.Result) << parsed.Result.Reason;
  const std::vector<engine::LogRecord>& records = parsed.Records;
  // Each log record corresponds to one W command, in the order the commands were sent.
  ASSERT_EQ(records.size(), w.Commands("W").size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Chip, w.Commands("W")[i]->Chip);
    EXPECT_EQ(records[i].Block, w.Commands("W")[i]->Block);
  }
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back().Chip, 2);
  EXPECT_EQ(records.back().Block, 31) << "chip 3's datamap unit (blocks 16..31) goes last";
  // Once the run succeeds, no file with the .incomplete name is left. The cut-cable test below
  // finds that file kept after a failure.
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "UpdateBatch1.txt.incomplete"));
}

TEST_F(EngineTest, DowngradesAreRefusedOrAskedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string type;
    // The installed code is 1.02.03 and Vexa (section 34 on chip 3) is 2.01.00. These arrays give
    // each case's three version numbers.
    int n12[3];
    int vexa[3];
    MsgAnswer answer;
    UpdateOutcome outcome;
    const char* caption;
    const char* text;
  };
  // In an UPGRADE package, a version below the installed one is refused outright. In OVERWRITEALL
  // the user is asked, and the answer decides the outcome.
  const Case cases[] = {
      {"code", "TYPE=UPGRADE", {1, 2, 2}, {2, 1, 0}, MsgAnswer::Ok, UpdateOutcome::CancelledBeforeWrite,
       "Cannot overwrite new code with old",
       "Error: Cannot overwrite newer code (version 1.02.03) with older code (version 1.02.02)"},
      {"vexa", "TYPE=UPGRADE", {1, 3, 0}, {2, 0, 9}, MsgAnswer::Ok, UpdateOutcome::CancelledBeforeWrite,
       "Cannot overwrite new code with old",
       "Error: Cannot overwrite newer code (version 2.01.00) with older code (version 2.00.09)"},
      {"overwrite-all, no", "TYPE=OVERWRITEALL", {1, 0, 0}, {2, 1, 0}, MsgAnswer::No,
       UpdateOutcome::CancelledBeforeWrite, "Overwrite new code with old?",
       "Are you sure you want to overwrite newer code (version 1.02.03) with older code (version 1.00.00)?"},
      {"overwrite-all, yes", "TYPE=OVERWRITEALL", {1, 0, 0}, {2, 1, 0}, MsgAnswer::Yes, UpdateOutcome::Succeeded,
       "Overwrite new code with old?",
       "Are you sure you want to overwrite newer code (version 1.02.03) with older code (version 1.00.00)?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world(kInstrument);
    world.Start(world.config);
    world.ui.answers = {MsgAnswer::Yes, c.answer};  // connected; the downgrade
    PackageText p(c.type);
    p.N(12, 1, c.n12[0], c.n12[1], c.n12[2], 0).N(34, 3, c.vexa[0], c.vexa[1], c.vexa[2], 0).N(17, 1, 256, 12345, 0, 0);
    EXPECT_EQ(world.Update(p.str()), c.outcome) << ::testing::PrintToString(world.Captions());
    EXPECT_EQ(world.Message(c.caption), c.text);
    if (c.outcome == UpdateOutcome::Succeeded) {
      // The accepted downgrade stores 1.00.00 as 1, 0, 0.
      EXPECT_EQ(*Find(Datamap(world, 0), 12), (Row{12, 1, 0, 0, 0}));
      EXPECT_EQ(Find(Datamap(world, 0), 1), nullptr) << "overwrite-all keeps only loaders and what it brings";
      EXPECT_NE(Find(Datamap(world, 0), 19), nullptr);
    } else {
      EXPECT_EQ(world.Message("Upload aborted"), "Upload Canceled");
      EXPECT_TRUE(world.Commands("W").empty());
      // One EOT is sent per chip, three in all.
      EXPECT_EQ(world.Commands("EOT").size(), 3u) << "the instrument is let go properly";
      EXPECT_EQ(world.Message("Upload Failed - Do not disconnect!"), "");
    }
  }
}

// Dialogs that replace the package file while the connection asks its
// question: after the check, before the engine reads it.
class SwappingDialogs : public testing::RecordingDialogs {
 public:
  std::function<void()> on_first_message;
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    // The callback is taken out before it is called, so it runs once, on the first message only. A
    // message shown during the callback cannot start it again.
    if (on_first_message) std::exchange(on_first_message, nullptr)();
    return RecordingDialogs::MessageBox(text, caption, buttons, icon);
  }
};

TEST_F(EngineTest, APackageReplacedAfterItsCheckIsNeverApplied) {
  SwappingDialogs ui;
  // The fixture's program is dropped so that only this core, with the swapping dialogs, drives the
  // host and port.
  w.core.reset();
  Core core(*w.host, *w.port, ui);
  core.Link.Serial.AttachPump();
  core.App.ProductName = "Lagunor";
  core.App.ProductID = 16;
  core.App.DataFolder = w.dir.path().string() + "/";
  Engine engine;
  core.UseEngine(engine);
  // The checked copy carries version 101 with seed-1 lines. The replacement written below carries
  // version 102 with seed-2 lines.
  core.App.PackagePath = w.dir.Write("update.pkg", Upgrade().W(1, 101, 1, 16, DataLines(32, 1)).str());
  // The new copy is itself well formed: the run applies the bytes that were
  // checked, held since the check, and never reads the file again.
  ui.on_first_message = [&] { w.dir.Write("update.pkg", Upgrade().W(1, 102, 1, 16, DataLines(32, 2)).str()); };
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
  // Both the flash and the row version must come from the checked copy.
  EXPECT_EQ(FlashLines(w, 0, 16, 32), DataLines(32, 1));
  ASSERT_NE(Find(Datamap(w, 0), 1), nullptr);
  EXPECT_EQ(Find(Datamap(w, 0), 1)->version, 101);
}

TEST_F(EngineTest, ASerialNumberChangeIsRefusedWithNothingWritten) {
  PackageText p;
  // Serial number 12346 differs from the installed 12345.
  p.N(17, 1, 256, 12346, 0, 0).W(1, 101, 1, 16, DataLines(32, 1));
  EXPECT_EQ(w.Update(p.str()), UpdateOutcome::CancelledBeforeWrite);
  EXPECT_EQ(w.Message("Upload aborted"), "Uploading this file would change the serial number of this instrument!");
  EXPECT_TRUE(w.Commands("W").empty());
  // Five reads are expected, one per datamap block: 2 on chip 1, 1 on chip 2 and 2 on chip 3.
  EXPECT_EQ(w.Commands("R").size(), 5u) << "only the datamap reads of the connection";
}

TEST_F(EngineTest, LoadersAreKeptWrittenVerifiedPromotedOrRefused) {
  struct Case {
    const char* name;
    int chip, id, version;
    std::uint16_t crc;
    UpdateOutcome outcome;
    int datamap_version;  // -1: the loader is not written
  };
  // Chip 1 already holds loader 19 at version 1, so the same version is kept. Chip 2 holds loader
  // 20 at version 0. A known CRC is written as version 1. The version-2 CRC is stored as version
  // 2. A newer version is written without a check. An unknown CRC fails.
  const Case cases[] = {
      {"same version kept", 1, 19, 1, 0x1234, UpdateOutcome::Succeeded, -1},
      {"version 1 with the known CRC", 2, 20, 1, 0xFD82, UpdateOutcome::Succeeded, 1},
      {"version 1 with the version-2 CRC", 2, 20, 1, 0x23F5, UpdateOutcome::Succeeded, 2},
      {"newer version 2 not checked", 2, 20, 2, 0x1234, UpdateOutcome::Succeeded, 2},
      {"unknown CRC", 2, 20, 1, 0x1234, UpdateOutcome::UploadFailed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world(kInstrument);
    const int chip = c.chip - 1;
    const Lines before = FlashLines(world, chip, 0, 4);
    // WithCrc picks the fourth line's last two bytes so that the CRC of the four lines equals
    // c.crc.
    const Lines loader = WithCrc(DataLines(4, 77), c.crc);
    EXPECT_EQ(world.Update(Upgrade().W(c.id, c.version, c.chip, 0, loader).str()), c.outcome);
    const auto rows = Datamap(world, chip);
    const Row* row = Find(rows, c.id);
    ASSERT_NE(row, nullptr);
    if (c.datamap_version < 0) {
      EXPECT_EQ(FlashLines(world, chip, 0, 4), before);
    } else {
      EXPECT_EQ(FlashLines(world, chip, 0, 4), loader);
      EXPECT_EQ(*row, (Row{c.id, c.datamap_version, 0, 4, c.crc}));
    }
    if (c.outcome == UpdateOutcome::UploadFailed) {
      // 4660 is 0x1234, the case's CRC, printed in decimal.
      EXPECT_EQ(world.Message("Upload aborted"),
                "Bad Loader CRC on PSoC2. (Bad CRC is 4660)\r\nPlease write down this error message and call Orvane "
                "technical support");
      // The CRC is judged before any write, so a bad loader leaves the flash untouched.
      EXPECT_TRUE(world.Commands("W").empty());
    }
  }
}

TEST_F(EngineTest, ALoaderRewriterRunsFirstThenItsPlaceGetsItsOldDataBack) {
  const Lines loader = WithCrc(DataLines(4, 5), 0xFD82);
  const Lines rewriter = DataLines(2, 6);
  const Lines place_before = FlashLines(w, 1, 100, 2);
  ASSERT_EQ(w.Update(Upgrade().W(20, 1, 2, 0, loader).W(25, 1, 2, 100, rewriter).str()), UpdateOutcome::Succeeded)
      << ::testing::PrintToString(w.Captions());

  const auto writes = w.Commands("W");
  const auto eots = w.Commands("EOT");
  ASSERT_GE(writes.size(), 3u);
  ASSERT_GE(eots.size(), 1u);
  // The rewriter (section 25) goes first, to chip 2's blocks 100..101, before the loader itself.
  EXPECT_EQ(std::make_pair(writes[0]->Chip, writes[0]->Block), std::make_pair(1, 100));
  EXPECT_EQ(std::make_pair(writes[1]->Chip, writes[1]->Block), std::make_pair(1, 101));
  EXPECT_EQ(eots[0]->Chip, 1) << "the chip runs its rewriter";
  // The time gap is in microseconds: 5'000'000 is 5 s between the rewriter's EOT and the next
  // write.
  EXPECT_GE(writes[2]->TUs - eots[0]->TUs, 5'000'000) << "5 s for the chip to restart and rewrite";
  EXPECT_GT(eots[0]->TUs, writes[1]->TUs);
  EXPECT_NE(std::find(w.ui.progress_status.begin(), w.ui.progress_status.end(), "Status: Rewriting loader on Chip 2"),
            w.ui.progress_status.end());

  EXPECT_EQ(FlashLines(w, 1, 0, 4), loader);
  EXPECT_EQ(FlashLines(w, 1, 100, 2), place_before) << "the rewriter's place holds again what it held";
  EXPECT_EQ(Find(Datamap(w, 1), 25), nullptr) << "rewriters never stay in a datamap";
  EXPECT_EQ(*Find(Datamap(w, 1), 20), (Row{20, 1, 0, 4, 0xFD82}));
}

TEST_F(EngineTest, AMovedSectionCarriesTheInstrumentsDataOrRefusesToLoseIt) {
  const Lines cal = FlashLines(w, 2, 48, 4);
  // Section 7 moves from chip 3's blocks 48..51 to 300..303 and carries the installed data with
  // it. Its CRC is that of the carried data.
  ASSERT_EQ(w.Update(Upgrade().M(7, 1, 3, 300, 4).str()), UpdateOutcome::Succeeded);
  EXPECT_EQ(FlashLines(w, 2, 300, 4), cal);
  EXPECT_EQ(*Find(Datamap(w, 2), 7), (Row{7, 1, 300, 4, CrcOf(cal)}));

  EngineWorld shrink(kInstrument);
  // A new length of 3 is below the installed 4, and no_truncate is 1, so the move is refused
  // before any write.
  EXPECT_EQ(shrink.Update(Upgrade().M(7, 1, 3, 300, 3, 1).str()), UpdateOutcome::UploadFailed);
  EXPECT_EQ(shrink.Message("Upload aborted"), "Data will not fit in new location and cannot be truncated!");
  EXPECT_TRUE(shrink.Commands("W").empty());

  // A section that grows keeps what the instrument holds past its old end,
  // and its CRC is that of the flash after the update.
  EngineWorld grow(kInstrument);
  // The 12 blocks 48..59 include the section's 4 blocks and the eight that follow them on the
  // instrument.
  const Lines grown = FlashLines(grow, 2, 48, 12);
  ASSERT_EQ(grow.Update(Upgrade().M(7, 1, 3, 48, 12).str()), UpdateOutcome::Succeeded);
  EXPECT_EQ(*Find(Datamap(grow, 2), 7), (Row{7, 1, 48, 12, CrcOf(grown)}));
}

TEST_F(EngineTest, TheEepromRecordGrowsWithTheUsersSettingsAndAFreshChecksum) {
  // Saved code 1.02.03: the installed record counts as 28 bytes.
  const Lines old = FlashLines(w, 0, 232, 4);
  const Lines pkg = DataLines(4, 9);
  ASSERT_EQ(w.Update(Upgrade().W(9, 40, 1, 232, pkg).str()), UpdateOutcome::Succeeded);
  for (int rec : {0, 2}) {
    SCOPED_TRACE(rec);
    const auto block = testing::BytesOfHex(w.Flash(0, 232 + rec));
    const auto was = testing::BytesOfHex(old[static_cast<std::size_t>(rec)]);
    const auto line = testing::BytesOfHex(pkg[static_cast<std::size_t>(rec)]);
    // The expected block is built in parts. Bytes 0..25 come from the installed block and 26..37
    // from the package line. A CRC over bytes 1..37 follows, high byte then low byte at 38..39.
    // The rest, up to 64 bytes, is filled with 0x30.
    std::vector<std::uint8_t> want(was.begin(), was.begin() + 26);
    want.insert(want.end(), line.begin() + 26, line.begin() + 38);
    const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(want.data() + 1, want.size() - 1));
    want.push_back(static_cast<std::uint8_t>(crc >> 8));
    want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    want.resize(64, 0x30);
    EXPECT_EQ(testing::HexOfBytes(block), testing::HexOfBytes(want));
  }
  EXPECT_EQ(Find(Datamap(w, 0), 9)->version, 40);
}

TEST_F(EngineTest, ADatamapThatNoLongerFitsStopsBeforeAnyWrite) {
  // Chip 2 holds three rows in one datamap block (six fit); four more.
  PackageText p = Upgrade();
  // Ids 36, 37, 38 and 10 each add one line on chip 2, at blocks 186, 187, 188 and 160. With the
  // three existing rows that makes seven rows, one more than the six that fit.
  for (int id : {36, 37, 38, 10}) p.W(id, 1, 2, 150 + id, DataLines(1, static_cast<unsigned>(id)));
  EXPECT_EQ(w.Update(p.str()), UpdateOutcome::UploadFailed);
  EXPECT_EQ(w.Message("Upload aborted"), "Error! Not enough room for the whole datamap in memory!");
  EXPECT_TRUE(w.Commands("W").empty());
}

TEST_F(EngineTest, ACablePulledMidTransferIsAFailureNeverASuccess) {
  // The fault makes the instrument answer five W commands and then stay silent.
  w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, 5});
  w.Start(w.config);
  EXPECT_EQ(w.Update(Upgrade().W(1, 101, 1, 16, DataLines(32, 1)).str()), UpdateOutcome::UploadFailed);
  EXPECT_EQ(w.Message("Upload aborted"), kLost);
  EXPECT_NE(w.Message("Upload Failed - Do not disconnect!"), "");
  EXPECT_EQ(w.Message("Upload Successful"), "");
  EXPECT_EQ(w.Commands("W").size(), 5u) << "the instrument fell silent after five blocks";
  EXPECT_TRUE(std::filesystem::exists(w.dir.path() / "UpdateBatch1.txt.incomplete"));
  // The failure ends the session, but the port stays open.
  EXPECT_FALSE(w.core->Link.State.SessionActive);
  EXPECT_TRUE(w.port->PortOpen()) << "the port is reset, ready for the port search";
}

TEST_F(EngineTest, AnUpdateCutShortConvergesWhenItIsRunAgain) {
  // Every cut position is tried. No failing retry is added; the check after the final run looks at
  // the kept log.
  testing::ExpectEveryCutToConverge(w.config, SweepPackage().str(), {}, [](EngineWorld& run) {
    // The retry keeps the log of the run that was cut, and says so.
    EXPECT_TRUE(std::filesystem::exists(run.dir.path() / "UpdateBatch1-interrupted.txt"));
    EXPECT_NE(run.Message("Update log kept"), "");
  });
}

TEST_F(EngineTest, ANoisyLineStillEndsByteExact) {
  const std::string package = SweepPackage().str();
  EngineWorld reference(kInstrument);
  ASSERT_EQ(reference.Update(package), UpdateOutcome::Succeeded);

  // Received and sent bytes are each corrupted with a probability of 0.001. The reference run
  // above had no faults.
  w.config.Faults.push_back({sim::FaultMode::kCorruptRx, 0.001, 0});
  w.config.Faults.push_back({sim::FaultMode::kCorruptTx, 0.001, 0});
  w.Start(w.config);
  ASSERT_EQ(w.Update(package), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
  int retries = 0;
  // rfind with position 0 matches only lines that begin with the retry status.
  for (const auto& s : w.ui.progress_status) retries += s.rfind("Status: Error! Retrying", 0) == 0;
  EXPECT_GT(retries, 0) << "the line was noisy enough to retry";
  // Despite the retries, every block of every chip must match the clean run byte for byte.
  EXPECT_EQ(AllFlash(w), AllFlash(reference));
}

}  // namespace
}  // namespace lagunor
