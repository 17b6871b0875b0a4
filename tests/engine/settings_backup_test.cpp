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

// Reads from an in-memory instrument.
struct Reads : BlockSource {
  MemoryIo& io;
  explicit Reads(MemoryIo& m) : io(m) {}
  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override { return io.ReadBlock(chip, block); }
};

constexpr const char* kSavedAt = "2026-12-14T03:34:54Z";

// The backup's reads, from an in-memory instrument.
SettingsBackup Backup(const InstrumentPicture& pic, MemoryIo& io, std::int32_t product) {
  Reads reads(io);
  return MakeSettingsBackup(pic, reads, product, kSavedAt);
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
  // Its last line names the instrument it was saved from.
  expected += "INSTRUMENT product 16 serial 12345 code 1.01.04 saved 2026-12-14T03:34:54Z\r\n";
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

// The line that names the instrument reads back as what was written, and
// nothing else reads as one.
TEST(BackupIdentity, ReadsBackAsWrittenAndNothingElseDoes) {
  package::BackupIdentity b;
  b.ProductID = 16;
  b.SerialNumber = 201268;
  b.CodeMajor = 1;
  b.CodeMinor = 2;
  b.CodeBuild = 3;
  b.SavedAt = kSavedAt;
  const std::string line = package::FormatBackupIdentity(b);
  EXPECT_EQ(line, "INSTRUMENT product 16 serial 201268 code 1.02.03 saved 2026-12-14T03:34:54Z");
  EXPECT_EQ(package::ParseBackupIdentity(line), b);
  for (const char* bad : {"", "W", "INSTRUMENT product 16 serial 201268 code 1.02.03",
                          "INSTRUMENT product 16 serial 201268 code 1.02 saved 2026-12-14T03:34:54Z",
                          "INSTRUMENT product 16 serial 201268 code 1.02.03.4 saved 2026-12-14T03:34:54Z",
                          "INSTRUMENT product x serial 201268 code 1.02.03 saved 2026-12-14T03:34:54Z",
                          "INSTRUMENT product 16 serial 99999999999 code 1.02.03 saved 2026-12-14T03:34:54Z",
                          "INSTRUMENT product 16 serial 201268 code 1.02.03 saved yesterday",
                          "instrument product 16 serial 201268 code 1.02.03 saved 2026-12-14T03:34:54Z",
                          "INSTRUMENT product 16 serial 201268 code 1.02.03 saved 2026-12-14T03:34:54Z more"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(package::ParseBackupIdentity(bad), std::nullopt);
  }
}

// A backup is a package the validator passes, its instrument on the line
// the format ignores.
TEST(SettingsBackupPackage, NamesItsInstrumentWhereEveryReaderOfPackagesIgnoresIt) {
  MemoryIo io;
  Store(io, 0, 40, Records(28, 4, 2, 1));
  const SettingsBackup backup = Backup(Picture({Chip(256, 248, 2, {Entry(9, 28, 40, 4)})}, {1, 2, 3}), io, 16);
  ASSERT_TRUE(backup.Ok) << backup.Reason;
  const package::Validation checked = package::ValidateText(backup.Text);
  ASSERT_FALSE(checked.Refused) << checked.Reason;
  EXPECT_EQ(checked.Checked->Sections.size(), 1u);
  const auto identity = package::ParseBackupIdentity(checked.Checked->Trailer);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(package::DescribeBackupIdentity(*identity),
            "product 16, serial number 12345, code 1.02.03, saved 2026-12-14T03:34:54Z");
}

// The instrument and its settings as saved, and an instrument to restore
// them onto: its serial number, its code version and its EEPROM record.
struct RestoreCase {
  const char* name;
  std::int32_t serial;
  VersionTriple code;
  bool named;        // the backup names its instrument (else: an older backup)
  bool onto_other;   // the restore is told to restore onto another instrument
  MsgAnswer answer;  // to a question, if one is asked
  // What comes of it.
  bool asked;
  bool refused;
  bool at_saved_size;  // the backup's record is written at its size (else merged into the instrument's)
};

TEST(SettingsRestore, OnlyOntoTheInstrumentItNamesAndIntoTheRecordItsCodeVersionHolds) {
  const VersionTriple code{2, 0, 0};
  const RestoreCase cases[] = {
      {"the same instrument", 12345, code, true, false, MsgAnswer::No, false, false, true},
      {"another serial number", 54321, code, true, false, MsgAnswer::Yes, false, true, false},
      {"another serial number, told to", 54321, code, true, true, MsgAnswer::No, false, false, true},
      {"another code version", 12345, {2, 1, 0}, true, false, MsgAnswer::No, false, false, false},
      {"an older backup, confirmed", 12345, code, false, false, MsgAnswer::Yes, true, false, false},
      {"an older backup, declined", 12345, code, false, false, MsgAnswer::No, true, true, false},
      {"an older backup, told to", 54321, code, false, true, MsgAnswer::No, false, false, false},
  };
  // Saved: a record of 100 bytes; the instrument holds one of 112 now.
  MemoryIo saved_io;
  const Lines saved_blocks = Records(100, 4, 2, 3);
  Store(saved_io, 0, 40, saved_blocks);
  const SettingsBackup backup =
      Backup(Picture({Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(9, 100, 40, 4)})}, code), saved_io, 16);
  ASSERT_TRUE(backup.Ok) << backup.Reason;
  const std::string last_line = backup.Text.substr(backup.Text.rfind("INSTRUMENT"));
  const Lines held = Records(112, 4, 2, 5);
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    lagunor::testing::Plan p;
    p.AddChip(Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(9, 112, 40, 4)}));
    p.pic.CodeVersion = c.code;
    p.pic.SerialNumber = c.serial;
    p.pic.FoundProductID = 16;
    Store(p.io, 0, 40, held);
    p.io.answers = {c.answer};
    const std::string text = c.named ? backup.Text : backup.Text.substr(0, backup.Text.size() - last_line.size());
    // The deciding stages with the restore's settings.
    p.pic.Chips.emplace_back();
    Pass pass(p.pic, p.io, Settings{16, c.onto_other});
    const package::Validation checked = package::ValidateText(text);
    ASSERT_FALSE(checked.Refused) << checked.Reason;
    const LogBuilt built = DecideUpdate(pass, *checked.Checked);
    EXPECT_EQ(p.io.messages.size(), c.asked ? 1u : 0u) << ::testing::PrintToString(p.io.messages);
    if (c.asked && !p.io.messages.empty()) {
      EXPECT_EQ(p.io.messages[0].rfind("Restore settings?: This settings backup does not name the instrument it was "
                                       "saved from",
                                       0),
                0u)
          << p.io.messages[0];
    }
    EXPECT_EQ(built.Outcome.Succeeded, !c.refused) << built.Outcome.Message;
    if (c.refused) {
      EXPECT_TRUE(built.Outcome.CleanCancel);
      EXPECT_TRUE(built.Records.empty());
      if (c.named) {
        EXPECT_EQ(built.Outcome.Message,
                  "This settings backup holds the settings of another instrument (product 16, serial number 12345, "
                  "code 2.00.00, saved 2026-12-14T03:34:54Z); this instrument is serial number " +
                      std::to_string(c.serial) +
                      ", product 16. One instrument's settings are not restored onto another unless the restore is "
                      "told to (lagunor-update-cli --restore-onto-other). Nothing was written to the instrument.");
      } else {
        EXPECT_EQ(built.Outcome.Message, "Upload Canceled");
      }
      continue;
    }
    // The blocks written: the backup's record at its size, or the backup's
    // data bytes, then the instrument's beyond them, with a fresh checksum
    // over the instrument's record size.
    std::vector<std::uint8_t> want;
    if (c.at_saved_size) {
      for (const auto& b : saved_blocks) {
        const auto bytes = lagunor::testing::BytesOfHex(b);
        want.insert(want.end(), bytes.begin(), bytes.end());
      }
    } else {
      std::vector<std::uint8_t> from_backup, from_instrument;
      for (const auto& b : saved_blocks) {
        const auto bytes = lagunor::testing::BytesOfHex(b);
        from_backup.insert(from_backup.end(), bytes.begin(), bytes.end());
      }
      for (const auto& b : held) {
        const auto bytes = lagunor::testing::BytesOfHex(b);
        from_instrument.insert(from_instrument.end(), bytes.begin(), bytes.end());
      }
      want.assign(4 * 64, 0x30);
      for (std::size_t at : {std::size_t{0}, std::size_t{128}}) {
        std::vector<std::uint8_t> record(from_backup.begin() + at, from_backup.begin() + at + 98);
        record.insert(record.end(), from_instrument.begin() + at + 98, from_instrument.begin() + at + 110);
        const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(record.data() + 1, record.size() - 1));
        record.push_back(static_cast<std::uint8_t>(crc >> 8));
        record.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        std::copy(record.begin(), record.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    std::vector<std::uint8_t> written;
    for (int b = 40; b < 44; ++b) {
      std::string hex;
      for (const auto& r : built.Records)
        if (!r.Eot && r.Chip == 0 && r.Block == b) hex = r.Hex;
      const auto bytes = lagunor::testing::BytesOfHex(hex);
      written.insert(written.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(written, want);
    const ChipRecord& chip = p.pic.Chip(0);
    EXPECT_EQ(chip.Entries[static_cast<std::size_t>(FindEntry(chip, 9))].Version, c.at_saved_size ? 100 : 112);
  }
}

// What the plan says of a restore: the backup's bytes are written; and a
// restore of what the instrument's rows state already is current only while
// the instrument's blocks match their CRC.
TEST(SettingsRestore, ThePlanSaysTheBackupIsWrittenAndDamagedBlocksAreNotCurrent) {
  const Lines saved = Records(28, 4, 2, 7);
  const std::uint16_t crc = lagunor::testing::CrcOf(saved);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the instrument's blocks damaged since" : "the instrument holds the backup");
    MemoryIo io;
    Store(io, 0, 40, saved);
    InstrumentPicture pic = Picture({Chip(256, 248, 2, {Entry(1, 1, 16, 8), Entry(9, 28, 40, 4, crc)})});
    pic.Chips.emplace_back();
    const SettingsBackup backup = Backup(pic, io, 16);
    ASSERT_TRUE(backup.Ok) << backup.Reason;
    if (damaged) {
      std::string block = saved[1];
      block[10] = block[10] == '0' ? '1' : '0';
      io.flash[{0, 41}] = block;
    }
    const package::Validation checked = package::ValidateText(backup.Text);
    ASSERT_FALSE(checked.Refused) << checked.Reason;
    Reads reads(io);
    PlanInput input;
    input.Settings = Settings{16};
    const UpdatePlan plan = MakePlan(pic, reads, *checked.Checked, input);
    ASSERT_EQ(plan.Kind, UpdatePlan::Kind::Update);
    const SectionPlan* eeprom = nullptr;
    for (const SectionPlan& s : plan.Branch.Chips[0].Sections)
      if (s.ID == 9) eeprom = &s;
    ASSERT_NE(eeprom, nullptr);
    EXPECT_NE(eeprom->Why.find("the settings backup's bytes are written, its record of 28 bytes as it was saved"),
              std::string::npos)
        << eeprom->Why;
    EXPECT_EQ(eeprom->Why.find("carried over"), std::string::npos) << eeprom->Why;
    EXPECT_EQ(plan.Branch.Current.All, !damaged);
    EXPECT_EQ(plan.Branch.Current.Held.size(), damaged ? 0u : 1u);
  }
}

}  // namespace
}  // namespace lagunor::engine
