// Snapshots: what is read from the instrument (and what never is), and the
// comparison of two snapshots.
#include "shell/snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "sim/config.h"
#include "sim/virtual_link.h"
#include "support/recording_dialogs.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;

// Each byte is written as two upper-case hex digits, which is the form a snapshot stores its
// blocks in. For example, bytes 0x0A and 0xFF give "0AFF". This lets a stored block be compared
// with the simulator's flash.
std::string Hex(const sim::Block& b) {
  std::string out;
  char buf[3];
  for (std::uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    out += buf;
  }
  return out;
}

// One 256-block chip whose datamap says more than its flash holds: a row
// that runs off the end of the chip, one far beyond it (the largest 16-bit
// fields), one whose CRC is wrong, and the serial number's identity row
// (start 12345 is a value, no block).
const char* const kHostileDatamap = R"({"baud": 0, "block_program_ms": 0, "chips": [{
  "datamap_start": 248, "datamap_blocks": 1,
  "flash": [{"start": 0, "count": 256, "random": 7}],
  "datamap": [
    {"id": 1, "version": 1, "start": 16, "length": 4},
    {"id": 5, "version": 1, "start": 250, "length": 10, "crc": "0x1234"},
    {"id": 9, "version": 1, "start": 65535, "length": 65535, "crc": 0},
    {"id": 11, "version": 1, "start": 20, "length": 2, "crc": "0xBEEF"},
    {"id": 17, "version": "0x0100", "start": 12345, "length": 0, "crc": 0}]}]})";

// Members are built in declaration order, so host, port and ui exist before core is constructed
// from them. sim is filled in only in the constructor body.
class TakeSnapshotTest : public ::testing::Test {
 protected:
  TakeSnapshotTest() : port(host), core(host, port, ui) {
    // A config that fails to parse is reported, and the sample config is used instead. The tests
    // then fail on their own checks rather than dereferencing an empty optional.
    const sim::ConfigResult config = sim::ParseConfig(kHostileDatamap);
    EXPECT_TRUE(config.Config.has_value()) << config.Error;
    sim = std::make_unique<sim::VirtualLink>(host, port, 1, config.Config ? *config.Config : sim::SampleConfig());
    core.Link.Serial.AttachPump();
    // This is the product the connection expects to find on the instrument.
    core.App.ProductName = "Lagunor";
    core.App.ProductID = 16;
  }

  // The blocks the instrument was asked for after the connection read its datamap.
  std::vector<int> BlocksRead() const {
    // Only the first read of the datamap block 248, made while connecting, is left out. Any later
    // read of 248, made by the snapshot itself, is kept and appears in the expected lists.
    std::vector<int> out;
    bool datamap_read = false;
    for (const auto& e : sim->instrument().Log()) {
      if (e.Cmd != "R") continue;
      if (!datamap_read && e.Block == 248) {
        datamap_read = true;
        continue;
      }
      out.push_back(e.Block);
    }
    return out;
  }
  int Count(const std::string& cmd) const {
    int n = 0;
    // The comparison adds 1 for each logged command with this name and 0 otherwise.
    for (const auto& e : sim->instrument().Log()) n += e.Cmd == cmd;
    return n;
  }

  VirtualHost host;
  VirtualSerialPort port;
  RecordingDialogs ui;
  Core core;
  std::unique_ptr<sim::VirtualLink> sim;
};

TEST_F(TakeSnapshotTest, ReadsOnlyBlocksOnTheChipAndChecksEachSectionsCrc) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  SnapshotProgress progress;
  progress.Reading = [&](const event::Progress& p) {
    EXPECT_EQ(p.Phase, event::Phase::Reading);
    reports.emplace_back(p.Done, p.Total);
  };
  // false asks for only the blocks the datamap's rows and the datamap itself cover. The next test
  // passes true to read every block.
  const SnapshotResult r = TakeSnapshot(core, false, progress);
  ASSERT_EQ(r.Status, SnapshotStatus::Taken) << r.Reason;

  // The datamap block, the rows' blocks that lie on the chip, each once,
  // ascending; nothing at or past block 256, nothing for the identity row.
  const std::vector<int> expected = {16, 17, 18, 19, 20, 21, 248, 250, 251, 252, 253, 254, 255};
  // The 13 blocks are: row 1's blocks 16..19 (start 16, length 4), row 11's blocks 20..21, the
  // datamap 248, and blocks 250..255 of row 5. Row 5's blocks 256..259 lie off the 256-block chip
  // and are not read.
  EXPECT_EQ(BlocksRead(), expected);
  EXPECT_EQ(Count("W"), 0);
  // The snapshot only reads, and it ends with exactly one EOT.
  EXPECT_EQ(Count("EOT"), 1) << "the instrument is let go as --info lets it go";
  ASSERT_FALSE(reports.empty());
  // Progress is reported from 0 of 13 up to 13 of 13, with Total equal to the number of blocks
  // that will be read.
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{13}));
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{13}, std::int64_t{13}));

  ASSERT_EQ(r.Snapshot.Chips.size(), 1u);
  const SnapshotChip& chip = r.Snapshot.Chips[0];
  ASSERT_EQ(chip.Blocks.size(), expected.size());
  for (int b : expected) {
    SCOPED_TRACE(b);
    ASSERT_EQ(chip.Blocks.count(b), 1u);
    // Each stored block must equal the simulator's flash block in Hex form.
    EXPECT_EQ(chip.Blocks.at(b), Hex(sim->instrument().Flash(0).Read(static_cast<std::uint32_t>(b))));
  }

  struct Row {
    std::int32_t id;
    bool on_chip;
    // This is true only when the row lies wholly on the chip and is not an identity row.
    bool checked;  // a CRC was computed
    bool matches;
  };
  // The expected rows follow the datamap's order, which is also the order of chip.Rows.
  const Row rows[] = {
      {1, true, true, true},     // the simulator stored the CRC of its blocks
      {5, false, false, false},  // 250..259 runs off the chip
      {9, false, false, false},  // 65535..131069
      {11, true, true, false},   // stored 0xBEEF
      {17, true, false, false},  // identity: values, not blocks
  };
  ASSERT_EQ(chip.Rows.size(), std::size(rows));
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].id);
    EXPECT_EQ(chip.Rows[k].ID, rows[k].id);
    EXPECT_EQ(chip.Rows[k].OnChip, rows[k].on_chip);
    EXPECT_EQ(chip.Rows[k].CrcComputed.has_value(), rows[k].checked);
    EXPECT_EQ(chip.Rows[k].CrcMatches(), rows[k].matches);
  }
  // The identity row's start, 12345, is read as the serial number, not as a block.
  EXPECT_EQ(chip.Rows[4].Identity, true);
  EXPECT_EQ(r.Snapshot.SerialNumber, 12345);
}

TEST_F(TakeSnapshotTest, AllBlocksReadsEveryBlockOfTheChip) {
  const SnapshotResult r = TakeSnapshot(core, true, {});
  ASSERT_EQ(r.Status, SnapshotStatus::Taken);
  const std::vector<int> read = BlocksRead();
  ASSERT_EQ(read.size(), 256u);
  // All 256 blocks are read in ascending order, 248 included. The datamap read made while
  // connecting is left out by BlocksRead.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(read[static_cast<std::size_t>(b)], b);
  ASSERT_EQ(r.Snapshot.Chips[0].Blocks.size(), 256u);
  EXPECT_EQ(r.Snapshot.Chips[0].Blocks.at(255), Hex(sim->instrument().Flash(0).Read(255)));
}

TEST_F(TakeSnapshotTest, AStopEndsTheReadingAndLetsTheInstrumentGo) {
  std::int64_t done_so_far = 0;
  SnapshotProgress progress;
  progress.Reading = [&](const event::Progress& p) { done_so_far = p.Done; };
  // Stop is asked as blocks are read. It turns true once three blocks are reported done, so the
  // fourth block is never requested.
  progress.Stop = [&] { return done_so_far >= 3; };
  const SnapshotResult r = TakeSnapshot(core, true, progress);
  EXPECT_EQ(r.Status, SnapshotStatus::Stopped);
  EXPECT_EQ(BlocksRead().size(), 3u);
  EXPECT_EQ(Count("EOT"), 1);
  // A stopped snapshot holds no chips.
  EXPECT_TRUE(r.Snapshot.Chips.empty());
  for (std::int32_t b : {0, 1, 2}) {
    // The blocks already read are not kept in core.Pic either.
    EXPECT_TRUE(core.Pic.Chip(0).Blocks[static_cast<std::size_t>(b)].Hex.empty()) << "nothing is left in the picture";
  }
}

// ---------------------------------------------------------------------------
// Comparing snapshots.

std::string Block(char digit) { return std::string(128, digit); }

// Chip 1 of 256 blocks: code at 16-17, EEPROM at 20, the code version's
// identity row, the datamap at 248 and block 100 that no row covers.
InstrumentSnapshot Base() {
  InstrumentSnapshot s;
  s.ProductID = 16;
  s.SerialNumber = 12345;
  s.CodeVersion = {1, 2, 3};
  s.ChipCount = 1;
  SnapshotChip c;
  c.Chip = 0;
  c.Present = true;
  c.BlockCount = 256;
  c.DatamapStart = 248;
  c.DatamapBlocks = 1;
  c.TakesEot = true;
  // Every row has version 1, so a changed section with untouched versions shows as "v1>1" in the
  // summaries.
  auto row = [](std::int32_t id, std::int32_t start, std::int32_t length, bool identity = false) {
    SnapshotRow r;
    r.ID = id;
    r.Name = SectionName(id);
    r.Version = 1;
    r.Start = start;
    r.Length = length;
    r.Identity = identity;
    return r;
  };
  // Section 1 covers blocks 16..17 and section 9 covers block 20. Section 12 is an identity row
  // whose start and length are values, so it covers no blocks.
  c.Rows = {row(1, 16, 2), row(9, 20, 1), row(12, 2, 3, true)};
  // Block 100 lies in no row, and block 248 is the datamap. A change to them is reported as
  // "other" and "datamap" respectively.
  c.Blocks = {{16, Block('1')}, {17, Block('1')}, {20, Block('9')}, {100, Block('0')}, {248, Block('D')}};
  s.Chips.push_back(c);
  return s;
}

// The differences, one token a change, for comparing with a table.
std::string Summary(const SnapshotDiff& d) {
  std::string out;
  auto blocks = [](const char* what, const std::vector<std::int32_t>& v) {
    std::string s;
    // The first number of a list is preceded by " what:" and each later one by ",". For example,
    // {16, 17} under "only_a" gives " only_a:16,17", and an empty list gives nothing.
    for (std::int32_t b : v) s += (s.empty() ? std::string(" ") + what + ":" : ",") + std::to_string(b);
    return s;
  };
  auto all = [&](const BlockChanges& b) {
    return blocks("differ", b.Differ) + blocks("only_a", b.OnlyA) + blocks("only_b", b.OnlyB);
  };
  // Instrument-level fields are shown as "[field a>b]", ahead of any chip.
  for (const FieldChange& f : d.Instrument) out += "[" + f.Field + " " + f.A + ">" + f.B + "]";
  for (const ChipChanges& c : d.Chips) {
    // Chips are shown 1-based: chip index 0 appears as "chip 1".
    out += "[chip " + std::to_string(c.Chip + 1);
    for (const FieldChange& f : c.Description) out += " " + f.Field + " " + f.A + ">" + f.B;
    for (const SectionChange& s : c.Sections) {
      out += " {" + std::to_string(s.ID) + " " + s.Kind();
      // Versions are shown only when both snapshots hold the row. An added or removed section
      // shows only its kind.
      if (s.A && s.B) out += " v" + std::to_string(s.A->Version) + ">" + std::to_string(s.B->Version);
      for (const FieldChange& f : s.Row) out += " " + f.Field;
      out += all(s.Blocks) + "}";
    }
    if (!c.Datamap.empty()) out += " {datamap" + all(c.Datamap) + "}";
    if (!c.Other.empty()) out += " {other" + all(c.Other) + "}";
    out += "]";
  }
  return out;
}

TEST(DiffSnapshots, NamesEachChangeByItsSectionAndBlock) {
  struct Case {
    const char* name;
    std::function<void(InstrumentSnapshot&)> change;  // made to the second snapshot
    const char* expected;
  };
  auto chip = [](InstrumentSnapshot& s) -> SnapshotChip& { return s.Chips[0]; };
  const Case cases[] = {
      {"nothing", [](InstrumentSnapshot&) {}, ""},
      {"a block of a section", [&](InstrumentSnapshot& s) { chip(s).Blocks[17] = Block('2'); },
       "[chip 1 {1 changed v1>1 differ:17}]"},
      {"a row's version and CRC only", [&](InstrumentSnapshot& s) {
         // Only row fields change, so the section lists "version crc" and no blocks.
         chip(s).Rows[1].Version = 2;
         chip(s).Rows[1].Crc = 0x1234;
       },
       "[chip 1 {9 changed v1>2 version crc}]"},
      {"a section moved", [&](InstrumentSnapshot& s) {
         chip(s).Rows[0].Start = 30;
         // Section 1 moves from blocks 16..17 to 30..31. Its old blocks show as only in the first
         // snapshot and its new ones as only in the second, under the same section.
         chip(s).Blocks.erase(16);
         chip(s).Blocks.erase(17);
         chip(s).Blocks[30] = Block('1');
         chip(s).Blocks[31] = Block('1');
       },
       "[chip 1 {1 changed v1>1 start only_a:16,17 only_b:30,31}]"},
      {"a section added", [&](InstrumentSnapshot& s) {
         // Section 9's row is copied under ID 5 at block 40. It has no counterpart in the first
         // snapshot, so it is "added" and its block is only in the second.
         SnapshotRow r = chip(s).Rows[1];
         r.ID = 5;
         r.Start = 40;
         chip(s).Rows.push_back(r);
         chip(s).Blocks[40] = Block('5');
       },
       "[chip 1 {5 added only_b:40}]"},
      {"a section removed", [&](InstrumentSnapshot& s) {
         chip(s).Rows.erase(chip(s).Rows.begin() + 1);
         chip(s).Blocks.erase(20);
       },
       "[chip 1 {9 removed only_a:20}]"},
      {"an identity row's values", [&](InstrumentSnapshot& s) {
         // Moving an identity row changes a row field only and no blocks. The code version is
         // shown with two-digit minor and patch parts, for example {1,3,0} as 1.03.00.
         chip(s).Rows[2].Start = 3;
         s.CodeVersion = {1, 3, 0};
       },
       "[code_version 1.02.03>1.03.00][chip 1 {12 changed v1>1 start}]"},
      {"the datamap block", [&](InstrumentSnapshot& s) { chip(s).Blocks[248] = Block('E'); },
       "[chip 1 {datamap differ:248}]"},
      {"a block no row covers", [&](InstrumentSnapshot& s) { chip(s).Blocks[100] = Block('F'); },
       "[chip 1 {other differ:100}]"},
      {"a block read only the second time", [&](InstrumentSnapshot& s) { chip(s).Blocks[101] = Block('F'); },
       "[chip 1 {other only_b:101}]"},
      {"a chip that appeared", [&](InstrumentSnapshot& s) {
         // The new chip has no rows or blocks. Its description is compared with a chip the first
         // snapshot lacks, so each field goes from its empty value: "no", 0.
         SnapshotChip c = chip(s);
         c.Chip = 1;
         c.Rows.clear();
         c.Blocks.clear();
         s.Chips.push_back(c);
         s.ChipCount = 2;
       },
       "[chip_count 1>2][chip 2 present no>yes blocks 0>256 datamap_start 0>248 datamap_blocks 0>1 takes_eot no>yes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentSnapshot b = Base();
    c.change(b);
    // Each case compares an untouched Base with a changed copy. identical() must be true exactly
    // when the summary is empty.
    const SnapshotDiff d = DiffSnapshots(Base(), b);
    EXPECT_EQ(Summary(d), c.expected);
    EXPECT_EQ(d.identical(), std::string(c.expected).empty());
  }
}

// Rows with the same ID are matched in order: a change to the second is
// not taken for the first's.
TEST(DiffSnapshots, RowsWithOneIdAreMatchedInOrder) {
  InstrumentSnapshot a = Base();
  // A second row with ID 1 is added at block 50, so the chip holds two sections with one ID.
  SnapshotRow second = a.Chips[0].Rows[0];
  second.Start = 50;
  second.Length = 1;
  a.Chips[0].Rows.push_back(second);
  a.Chips[0].Blocks[50] = Block('3');
  InstrumentSnapshot b = a;
  b.Chips[0].Blocks[50] = Block('4');
  const SnapshotDiff d = DiffSnapshots(a, b);
  ASSERT_EQ(d.Chips.size(), 1u);
  ASSERT_EQ(d.Chips[0].Sections.size(), 1u);
  // The change at block 50 is attributed to the second row of ID 1. The first row, which is
  // unchanged, yields no section of its own.
  EXPECT_EQ(d.Chips[0].Sections[0].A->Start, 50);
  EXPECT_EQ(Summary(d), "[chip 1 {1 changed v1>1 differ:50}]");
}


// Rows of a garbled datamap claim far more blocks than a snapshot holds, and
// rows overlap: each section lists the changed blocks its rows cover in
// either snapshot, each once and in order; a block some row covers is never
// "outside every section", whichever snapshot's row covers it.
TEST(DiffSnapshots, RowsClaimingMoreThanIsHeldListEachChangedBlockTheyCoverOnce) {
  struct Case {
    const char* name;
    std::function<void(InstrumentSnapshot& a, InstrumentSnapshot& b)> change;
    const char* expected;
  };
  auto chip = [](InstrumentSnapshot& s) -> SnapshotChip& { return s.Chips[0]; };
  // The row's start and length are set directly, so a row may claim blocks far beyond what the
  // snapshot holds.
  auto claim = [&](InstrumentSnapshot& s, std::size_t k, std::int32_t start, std::int32_t length) {
    chip(s).Rows[k].Start = start;
    chip(s).Rows[k].Length = length;
  };
  const Case cases[] = {
      {"a row over the whole wire range",
       [&](InstrumentSnapshot& a, InstrumentSnapshot& b) {
         // Row 9 now covers blocks 0..65534. Changed block 17 is listed under both sections 1 and
         // 9, block 100 counts as covered, not "other", and block 101, read only in the second
         // snapshot, is listed as only_b.
         claim(a, 1, 0, 65535);
         claim(b, 1, 0, 65535);
         chip(b).Blocks[17] = Block('2');
         chip(b).Blocks[100] = Block('F');
         chip(b).Blocks[101] = Block('F');
       },
       "[chip 1 {1 changed v1>1 differ:17} {9 changed v1>1 differ:17,100 only_b:101}]"},
      {"a row starting before the chip and running past the wire's limit",
       [&](InstrumentSnapshot& a, InstrumentSnapshot& b) {
         // The row runs from -5 to past 65535. Removing block 16 from the second snapshot shows up
         // once under each section that covers it.
         claim(a, 1, -5, 70000);
         claim(b, 1, -5, 70000);
         chip(b).Blocks.erase(16);
       },
       "[chip 1 {1 changed v1>1 only_a:16} {9 changed v1>1 only_a:16}]"},
      {"the two snapshots' rows of one section overlap",
       [&](InstrumentSnapshot& a, InstrumentSnapshot& b) {
         // Row 9 covers 15..24 in the first snapshot and 18..67 in the second, so it lists changed
         // blocks in either range: 16 and 20. Block 100 is in neither range and stays "other".
         claim(a, 1, 15, 10);
         claim(b, 1, 18, 50);
         chip(b).Blocks[16] = Block('2');
         chip(b).Blocks[20] = Block('A');
         chip(b).Blocks[100] = Block('F');
       },
       "[chip 1 {1 changed v1>1 differ:16} {9 changed v1>1 start length differ:16,20}"
       " {other differ:100}]"},
      {"only the second snapshot's row covers a block",
       [&](InstrumentSnapshot&, InstrumentSnapshot& b) {
         // Row 9 now covers 20..100 in the second snapshot only. That is enough for block 100 to
         // be listed under the row instead of "other".
         claim(b, 1, 20, 81);
         chip(b).Blocks[100] = Block('F');
       },
       "[chip 1 {9 changed v1>1 length differ:100}]"},
      {"an identity row's values are no blocks",
       [&](InstrumentSnapshot& a, InstrumentSnapshot& b) {
         // The identity row's claim covers no blocks, so the changed block 100 is still outside
         // every section.
         claim(a, 2, 0, 65535);
         claim(b, 2, 0, 65535);
         chip(b).Blocks[100] = Block('F');
       },
       "[chip 1 {other differ:100}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentSnapshot a = Base();
    InstrumentSnapshot b = Base();
    c.change(a, b);
    EXPECT_EQ(Summary(DiffSnapshots(a, b)), c.expected);
  }
}

// Many rows of one ID, each claiming the whole chip, against blocks spread
// over it: every row pair is matched in order and lists the same blocks.
TEST(DiffSnapshots, ManyRowsOfOneIdOverTheWholeChip) {
  InstrumentSnapshot a = Base();
  SnapshotChip& ca = a.Chips[0];
  // The chip gets 65536 blocks, and 300 rows of ID 1 each start at k with length 65535. Each row
  // therefore covers k..k+65534, which includes both 640 and 65472 for every k below 300.
  ca.BlockCount = 65536;
  ca.Rows.clear();
  ca.Blocks.clear();
  for (int k = 0; k < 300; ++k) {
    SnapshotRow r;
    r.ID = 1;
    r.Name = SectionName(1);
    r.Version = k;
    r.Start = k;
    r.Length = 65535;
    ca.Rows.push_back(r);
  }
  // Every 64th block is held, 1024 blocks in all.
  for (int b = 0; b < 65536; b += 64) ca.Blocks[b] = Block('1');
  InstrumentSnapshot b = a;
  b.Chips[0].Blocks[640] = Block('2');
  b.Chips[0].Blocks[65472] = Block('3');
  b.Chips[0].Rows[299].Version = 1000;
  const SnapshotDiff d = DiffSnapshots(a, b);
  ASSERT_EQ(d.Chips.size(), 1u);
  // Every one of the 300 row pairs covers the two changed blocks, so each yields a section.
  ASSERT_EQ(d.Chips[0].Sections.size(), 300u);
  for (std::size_t k = 0; k < 300; ++k) {
    const SectionChange& s = d.Chips[0].Sections[k];
    ASSERT_TRUE(s.A && s.B);
    EXPECT_EQ(s.A->Start, static_cast<std::int32_t>(k)) << "the k-th row with the k-th";
    EXPECT_EQ(s.Blocks.Differ, (std::vector<std::int32_t>{640, 65472})) << k;
    // Only row 299's version changed, so only the last section lists a row field.
    EXPECT_EQ(s.Row.size(), k == 299 ? 1u : 0u);
  }
  // Every held block lies under some row, so nothing is left over as "other".
  EXPECT_TRUE(d.Chips[0].Other.empty());
}

}  // namespace
}  // namespace lagunor
