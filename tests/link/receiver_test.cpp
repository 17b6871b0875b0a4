// The receive state machine and the handling of 'C', 'B' and 'E' replies,
// hostile ones included.
#include "link/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "instrument/connection.h"
#include "link_fixture.h"

namespace lagunor::testing {
namespace {

using scripted::Ack;
using scripted::Cat;
using scripted::ChipInfo;

// The escape byte that introduces each control code in the cases below; doubled, it stands for one
// literal 0x1B byte.
constexpr std::uint8_t E = 0x1B;

// Receiver tests that also file what the link hands up into the picture, so a case can check both
// the heard results and the picture that results from them.
class ReceiverTest : public LinkTest {
 protected:
  // A reply fed to the receiver, then filed into the picture as the chip
  // query files what the link hands up; the replies are checked against the
  // table as the picture holds it.
  std::vector<Heard> FeedAndFile(const Bytes& bytes) {
    // The table is sized from the picture before any byte arrives, because the receiver checks
    // replies against it: with three records and ChipCount 2, a description from chip 3 is refused
    // with "the instrument has 2 chips".
    core.Link.State.Query.Records = static_cast<int>(core.Pic.Chips.size());
    core.Link.State.Query.ChipCount = core.Pic.ChipCount;
    const std::vector<Heard> heard = Feed(bytes);
    // Only descriptions and absence reports carry a notice; acks, refusals and blocks are heard
    // but filed nowhere.
    std::vector<ChipNotice> notices;
    for (const Heard& h : heard)
      if (h.Kind == Heard::Kind::Description || h.Kind == Heard::Kind::ChipAbsent) notices.push_back(h.Notice);
    TakeChipNotices(core.Pic, notices);
    return heard;
  }
};

// The receiver's states, one byte sequence at a time, from a wait that is
// still open (AwaitingReply) with nothing collected yet.
TEST_F(ReceiverTest, StatesAsByteSequences) {
  // One row per byte sequence: the receiver's flags before it, then the state, counters and heard
  // kinds expected after it.
  struct Case {
    const char* name;
    bool collecting;  // before the bytes
    Bytes bytes;
    // After the bytes:
    bool escape_pending, still_collecting;
    int rx_index;
    // Only the first rx_index bytes are compared; whatever lies past the index in the buffer is
    // not part of the expectation.
    Bytes stored;  // RxPacket[0 .. rx_index - 1]
    bool awaiting_reply, got_nak, stray;
    // The signs of a noisy line counted: NAKs and stray bytes (unknown
    // codes, data outside a packet).
    int naks = 0, stray_bytes = 0;
  };
  // Worked row "idle literal 1B dropped": E, E outside a packet yields one literal 0x1B, which is
  // data with no packet to hold it, then 'A' is another, so two stray bytes are counted and
  // nothing is stored.
  const std::vector<Case> cases = {
      {"idle drops data", false, {'A', 'B'}, false, false, 0, {}, true, false, false, 0, 2},
      {"idle escape pending", false, {E}, true, false, 0, {}, true, false, false},
      {"idle literal 1B dropped", false, {E, E, 'A'}, false, false, 0, {}, true, false, false, 0, 2},
      {"ACK ends the wait", false, {E, 0x06}, false, false, 0, {}, false, false, false},
      {"NAK rejects", false, {E, 0x15}, false, false, 0, {}, false, true, false, 1, 0},
      {"BEL starts collecting", false, {E, 0x07, 'x'}, false, true, 1, {'x'}, true, false, false},
      {"unknown code", false, {E, 0x42}, false, false, 0, {}, true, true, true, 0, 1},
      {"collecting stores", true, {'A', 'B'}, false, true, 2, {'A', 'B'}, true, false, false},
      {"1B 1B stores one 1B", true, {'A', E, E, 'B'}, false, true, 3, {'A', E, 'B'}, true, false, false},
      {"ACK inside a packet", true, {'A', E, 0x06, 'B'}, false, true, 2, {'A', 'B'}, false, false, false},
      {"NAK inside a packet", true, {'A', E, 0x15, 'B'}, false, true, 2, {'A', 'B'}, false, true, false, 1, 0},
      {"BEL restarts the packet", true, {'A', 'B', E, 0x07, 'C'}, false, true, 1, {'C'}, true, false, false},
      {"trailing escape", true, {'A', E}, true, true, 1, {'A'}, true, false, false},
      {"stray code inside a packet", true, {'A', E, 0x30, 'B'}, false, true, 2, {'A', 'B'}, true, true, true, 0, 1},
  };
  // Every row starts from a freshly reset LinkState, so counters and flags from one row cannot
  // leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkState& l = core.Link.State;
    l = LinkState{};
    // The reset would otherwise drop the session the fixture set up, and in-session handling is
    // part of what the rows expect.
    l.SessionActive = true;  // the fixture's session
    // Every row starts with the wait open, so the ACK and NAK rows show whether they end it.
    l.AwaitingReply = true;
    l.CollectingPacket = c.collecting;
    const std::vector<Heard> heard = Feed(c.bytes);
    EXPECT_EQ(l.EscapePending, c.escape_pending);
    EXPECT_EQ(l.CollectingPacket, c.still_collecting);
    EXPECT_EQ(l.RxIndex, c.rx_index);
    EXPECT_EQ(Bytes(l.RxPacket.begin(), l.RxPacket.begin() + l.RxIndex), c.stored);
    EXPECT_EQ(l.AwaitingReply, c.awaiting_reply);
    // Failing covers both a NAK and an unknown code; the unknown-code rows expect a failure
    // without a NAK being counted.
    EXPECT_EQ(Fails(heard), c.got_nak);
    const std::vector<enum Heard::Kind> kinds = Kinds(heard);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Heard::Kind::StrayControl), c.stray ? 1 : 0);
    // Only the NAK and stray-byte counters vary between rows; the other two stay zero for every
    // sequence here.
    EXPECT_EQ(l.Trouble, (LineTrouble{0, c.naks, 0, c.stray_bytes}));
  }
}

// An unknown control code fails the attempt either way; only one that comes
// during the session marks the search's later queries as having met
// unintelligible data.
TEST_F(ReceiverTest, UnknownCodeOutsideASessionIsNotStray) {
  // Two records for one known chip, so the query for chip 0 fits the table and is acknowledged.
  QueryTable table;
  table.Records = 2;
  table.ChipCount = 1;
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "in the session" : "outside the session");
    // Each pass starts a fresh search before the stray code arrives, so what the query reports
    // comes from this pass alone.
    core.Link.PrepareForSearch();
    core.Link.SetSessionActive(session);
    EXPECT_EQ(Kinds(Feed({E, 0x42})), std::vector<enum Heard::Kind>{Heard::Kind::StrayControl});
    // The query itself always runs in the session; only when the stray code arrived differs
    // between the passes.
    core.Link.SetSessionActive(true);
    dev.Then(Cat(scripted::ChipReply({.chip = 0}), Ack()));
    const QueryReply reply = core.Link.Query(0, table, false);
    EXPECT_TRUE(reply.Acknowledged());
    // The StrayControl kind was heard in both passes, but only the in-session one carries over
    // into the later query's reply.
    EXPECT_EQ(reply.StrayControl, session);
  }
}

// Starting the timer schedules an event on the virtual host; an ACK must both clear the running
// flag and take that event off the queue.
TEST_F(ReceiverTest, AckStopsTheReplyTimer) {
  core.Link.Sender.StartReplyTimer();
  core.Link.State.AwaitingReply = true;
  EXPECT_EQ(Kinds(Feed(Ack())), std::vector<enum Heard::Kind>{Heard::Kind::Ack});
  EXPECT_FALSE(core.Link.State.ReplyTimerRunning);
  EXPECT_EQ(host.PendingEvents(), 0u);
  // Advancing the virtual clock afterwards runs no further event, so a timeout that was stopped
  // cannot fire late.
  const std::uint64_t events_before = host.EventsRun();
  host.RunUntilMs(5000);
  EXPECT_EQ(host.EventsRun(), events_before);  // the time limit never struck
}

class BlockReplyTest : public ReceiverTest {
 protected:
  // The outgoing buffer holds a read request for chip 0, block 0x0102 with its high byte first; a
  // block reply is only taken when its chip and both block bytes match these.
  void SetUp() override {
    ReceiverTest::SetUp();
    SetTx({'R', 0, 0x01, 0x02});
    core.Link.State.CollectingPacket = true;
    core.Link.State.AwaitingBlock = true;
    // 64 data bytes, from 3 for i = 0 up to 255 for i = 63.
    for (int i = 0; i < 64; ++i) data.push_back(static_cast<std::uint8_t>(i * 4 + 3));
    for (std::uint8_t b : data) hex += ByteToHexText(b);
  }
  // A separate upper-case formatter, so the expected text does not come from the hex helper under
  // test; 0xAB gives "AB".
  static std::string ByteToHexText(std::uint8_t b) {
    const char* d = "0123456789ABCDEF";
    return {d[b >> 4], d[b & 15]};
  }
  Bytes data;
  std::string hex;
};

TEST_F(BlockReplyTest, MatchingBlockIsKeptAndStoredOnRequest) {
  EXPECT_EQ(Kinds(Feed(scripted::BlockReply(0, 0x0102, data))), std::vector<enum Heard::Kind>{Heard::Kind::Block});
  // A kept block clears the expectation and rewinds the index to 0, while collecting stays on for
  // the next packet.
  EXPECT_FALSE(core.Link.State.AwaitingBlock);
  EXPECT_EQ(core.Link.State.RxIndex, 0);
  EXPECT_TRUE(core.Link.State.CollectingPacket);

  // The same reply to a request: the request returns the block.
  dev.Then(Cat(scripted::BlockReply(0, 0x0102, data), Ack()));
  // The same bytes, this time answering a request sent through the scripted device, so the whole
  // exchange is exercised.
  const BlockRead got = core.Link.Sender.RequestBlock(0, 0x0102);
  ASSERT_TRUE(got.Received());
  EXPECT_EQ(got.Hex(), hex);
  EXPECT_EQ(Bytes(got.Data.begin(), got.Data.end()), data);

  // Filed into the picture, the way the deciding stages file a block read.
  const auto Store = [&](int chip, std::int32_t block) {
    return engine::StoreBlock(core.Pic, chip, block, got.Hex(), true);
  };
  // 299 blocks in 300 slots: indices 0 to 298 hold blocks, and 299 is the spare slot after the
  // last one.
  core.Pic.Chips[0].BlockCount = 299;
  core.Pic.Chips[0].Blocks.resize(300);
  EXPECT_TRUE(Store(0, 258));
  EXPECT_EQ(core.Pic.Chips[0].Blocks[258].Hex, hex);
  // A slot filed by this call is left marked pending.
  EXPECT_TRUE(core.Pic.Chips[0].Blocks[258].Pending);
  // Slots and chips that do not exist are refused and left alone; so is the
  // spare slot after the last block.
  EXPECT_FALSE(Store(0, 299));
  EXPECT_FALSE(Store(0, 300));
  EXPECT_FALSE(Store(0, -1));
  EXPECT_FALSE(Store(5, 0));
  // Refused stores neither add chips nor resize the block list.
  EXPECT_EQ(core.Pic.Chips.size(), 1u);
  EXPECT_EQ(core.Pic.Chips[0].Blocks.size(), 300u);
  EXPECT_FALSE(core.Pic.Chips[0].Blocks[299].Pending);
}

TEST_F(BlockReplyTest, MismatchedOrDamagedRepliesChangeNothing) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool got_nak;
    int bad_checksums = 0;
  };
  Payload good = scripted::BlockPayload(0, 0x0102, data);
  Payload zero{};
  Payload unknown = good;
  // Only the command byte is changed; the row expects the attempt to fail without the packet being
  // counted as a bad checksum.
  unknown[0] = 'Z';
  const std::vector<Case> cases = {
      {"other block", scripted::BlockReply(0, 0x0103, data), false},
      {"other block high byte", scripted::BlockReply(0, 0x0202, data), false},
      {"other chip", scripted::BlockReply(1, 0x0102, data), false},
      {"bad checksum", scripted::PacketWithCrc(good, static_cast<std::uint16_t>(scripted::Checksum(good) ^ 1)), true, 1},
      {"all zero", scripted::PacketWithCrc(zero, 0), true, 1},
      {"unknown first byte", scripted::Packet(unknown), true},
  };
  // The checksum counter accumulates across rows, so each row compares the change it caused, not
  // the total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t bad_before = core.Link.State.Trouble.BadChecksums;
    const std::vector<Heard> heard = Feed(c.bytes);
    EXPECT_EQ(core.Link.State.Trouble.BadChecksums - bad_before, c.bad_checksums);
    // Replies for another chip or block are ignored without a NAK, and every row leaves the
    // expectation set and the index rewound.
    EXPECT_TRUE(core.Link.State.AwaitingBlock);
    EXPECT_EQ(Fails(heard), c.got_nak);
    for (const Heard& h : heard) EXPECT_NE(h.Kind, Heard::Kind::Block);
    EXPECT_EQ(core.Link.State.RxIndex, 0);
  }
  // Collecting goes on: the next packet is read from its first byte.
  EXPECT_EQ(Kinds(Feed(scripted::BlockReply(0, 0x0102, data))), std::vector<enum Heard::Kind>{Heard::Kind::Block});
  // After all the rejected packets, the matching one is still recognised from its first byte.
  EXPECT_FALSE(core.Link.State.AwaitingBlock);
}

class ChipReplyTest : public ReceiverTest {
 protected:
  // Every chip test starts expecting a description of the master, chip 0.
  void SetUp() override {
    ReceiverTest::SetUp();
    Expect(0);
  }
  // Sets up a query for the given chip; a description is only taken when its chip byte matches the
  // one written here.
  void Expect(std::uint8_t chip) {
    SetTx({'Q', chip});
    core.Link.State.CollectingPacket = true;
    core.Link.State.AwaitingChipInfo = true;
  }
  static std::vector<enum Heard::Kind> Described() { return {Heard::Kind::Description}; }
  // The sizes include the spare entry after the last unit, so a chip without units still yields
  // one size of 0.
  std::vector<std::int64_t> UnitSizes(int chip) const {
    std::vector<std::int64_t> out;
    for (const auto& u : core.Pic.Chip(chip).EraseUnits) out.push_back(u.Size);
    return out;
  }
};

TEST_F(ChipReplyTest, MasterSizesTheTableAndMarksTheSlavesPresent) {
  // Set beforehand to show the description updates the existing record rather than replacing it.
  core.Pic.Chips[0].EntryCount = 4;  // kept: the record is not replaced
  EXPECT_EQ(Kinds(FeedAndFile(scripted::ChipReply({.chip = 0, .chip_count = 3, .flags = 0x01,
                                                    .datamap_start = 0x00F0, .datamap_blocks = 0x0003}))),
            Described());
  EXPECT_FALSE(core.Link.State.AwaitingChipInfo);
  EXPECT_EQ(core.Pic.ChipCount, 3);
  // Three chips need four records: 0 to 2 for the chips plus one after the last, which is not
  // marked present.
  ASSERT_EQ(core.Pic.Chips.size(), 4u);
  EXPECT_TRUE(core.Pic.Chips[1].Present);
  EXPECT_TRUE(core.Pic.Chips[2].Present);
  EXPECT_FALSE(core.Pic.Chips[3].Present);
  const ChipRecord& r = core.Pic.Chips[0];
  EXPECT_EQ(r.EntryCount, 4);
  // 0x00F0 read back as 240.
  EXPECT_EQ(r.DatamapStart, 240);
  EXPECT_EQ(r.DatamapBlocks, 3);
  EXPECT_TRUE(r.TakesEot);
  // Flags 0x01 here give TakesEot and a 256-block flash; the table holds one slot more than the
  // block count, hence 257.
  EXPECT_EQ(r.BlockCount, 256);
  EXPECT_EQ(r.Blocks.size(), 257u);
  EXPECT_FALSE(r.HasEraseUnits);
  EXPECT_EQ(r.EraseUnitCount, 0);
  EXPECT_EQ(UnitSizes(0), std::vector<std::int64_t>{0});
}

TEST_F(ChipReplyTest, SlaveDescriptionFillsItsRecordWithEmptySlots) {
  FeedAndFile(scripted::ChipReply({.chip = 0, .chip_count = 2}));
  // Stale slots put in beforehand, so the check below proves the record is rebuilt with empty
  // ones.
  core.Pic.Chips[1].Blocks.assign(3, BlockSlot{true, "FF"});
  Expect(1);
  FeedAndFile(scripted::ChipReply({.chip = 1, .chip_count = 9, .flags = 0x02, .datamap_start = 0xFFF0,
                            .datamap_blocks = 0x10}));
  EXPECT_FALSE(core.Link.State.AwaitingChipInfo);
  // The slave reported a count of 9, outside the 1 to 6 a master is held to, yet its description
  // is taken and the picture's count is unchanged.
  EXPECT_EQ(core.Pic.ChipCount, 2);  // only the master's count counts
  const ChipRecord& r = core.Pic.Chips[1];
  // Flags 0x02 give the 65536-block size; 0x01 is clear, so the chip does not take an EOT.
  EXPECT_EQ(r.BlockCount, 65536);
  EXPECT_EQ(r.DatamapStart, 0xFFF0);
  EXPECT_FALSE(r.TakesEot);
  ASSERT_EQ(r.Blocks.size(), 65537u);
  EXPECT_FALSE(r.Blocks[0].Pending);
  EXPECT_EQ(r.Blocks[0].Hex, "");
}

// Expecting chip 1, a description of chip 2 is neither heard nor filed, even though record 2
// exists.
TEST_F(ChipReplyTest, ReplyFromAnotherChipIsIgnored) {
  Expect(1);
  core.Pic.Chips.resize(3);
  EXPECT_TRUE(FeedAndFile(scripted::ChipReply({.chip = 2, .chip_count = 3, .datamap_blocks = 4})).empty());
  EXPECT_TRUE(core.Link.State.AwaitingChipInfo);
  EXPECT_EQ(core.Pic.Chips[2].DatamapBlocks, 0);
}

// Erase-unit descriptor lists that fit the chip.
TEST_F(ChipReplyTest, EraseUnits) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes descriptors;
    // Each descriptor pair gives a unit size and a count, as 0x30, 0x04 for four units of 64 bytes
    // in the first row.
    std::vector<std::int64_t> sizes;  // the units, then the spare entry
  };
  // 28 pairs of 0x30, 0x01, each one unit of 64 bytes, followed by the spare entry.
  std::vector<std::int64_t> full(28, 64);
  full.push_back(0);
  Bytes full_list;
  for (int i = 0; i < 28; ++i) full_list.insert(full_list.end(), {0x30, 0x01});
  // Sixteen units of 1024 bytes cover 16 × 1024 / 64 = 256 blocks, the whole of a flash sized
  // without flag 0x02.
  std::vector<std::int64_t> sixteen(16, 1024);
  sixteen.push_back(0);
  // The three units of 2 bytes round down to no blocks each, so they fit even after the flash is
  // already full.
  std::vector<std::int64_t> with_small(16, 1024);
  with_small.insert(with_small.end(), {2, 2, 2, 0});
  const std::vector<Case> cases = {
      {"two runs", 0x04, {0x30, 0x04, 0x50, 0x02, 0x00}, {64, 64, 64, 64, 1024, 1024, 0}},
      {"empty list", 0x04, {0x00, 0x30, 0x01}, {0}},
      {"flag clear", 0x00, {0x30, 0x04}, {0}},
      {"list ends after byte 69", 0x04, full_list, full},
      {"exactly the whole flash", 0x04, {0x50, 0x10}, sixteen},
      {"one unit of 2^22 bytes on a large chip", 0x06, {0xB0, 0x01}, {std::int64_t{1} << 22, 0}},
      {"a run of no units, largest exponent", 0x04, {0xF0, 0x00, 0x30, 0x01}, {64, 0}},
      // Units smaller than a block cover no block of their own (s / 64
      // rounds to 0), so they never count against the flash.
      {"units of 32 bytes", 0x04, {0x28, 0x02, 0x30, 0x01}, {32, 32, 64, 0}},
      {"smaller units on a full flash", 0x04, {0x50, 0x10, 0x08, 0x03}, with_small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale units marked for rewrite, so each row proves the list is replaced and the marks
    // cleared.
    core.Pic.Chips[0].EraseUnits.assign(3, EraseUnit{4096, true});  // from an earlier session
    Expect(0);
    EXPECT_EQ(Kinds(FeedAndFile(
                  scripted::ChipReply({.chip = 0, .chip_count = 1, .flags = c.flags, .erase_units = c.descriptors}))),
              Described());
    EXPECT_FALSE(core.Link.State.AwaitingChipInfo);
    EXPECT_EQ(core.Pic.Chips[0].HasEraseUnits, (c.flags & 0x04) != 0);
    // The count leaves out the spare entry: four units of 64 and two of 1024 give 6.
    EXPECT_EQ(core.Pic.Chips[0].EraseUnitCount, static_cast<std::int32_t>(c.sizes.size() - 1));
    EXPECT_EQ(UnitSizes(0), c.sizes);
    for (const auto& u : core.Pic.Chips[0].EraseUnits) EXPECT_FALSE(u.NeedsRewrite);
  }
}

// Descriptions that do not fit the tables: refused as a failed attempt, with
// the reason (the expectation stays set), and the picture is left untouched.
TEST_F(ChipReplyTest, HostileDescriptionsAreRefusedWithoutTouchingThePicture) {
  struct Case {
    const char* name;
    ChipInfo info;
    std::string reason;  // kept for the front end
  };
  const std::vector<Case> cases = {
      {"no chips", {.chip = 0, .chip_count = 0}, "Chip #1 reported 0 chips; 1 to 6 are supported"},
      {"seven chips", {.chip = 0, .chip_count = 7}, "Chip #1 reported 7 chips; 1 to 6 are supported"},
      {"255 chips", {.chip = 0, .chip_count = 255}, "Chip #1 reported 255 chips; 1 to 6 are supported"},
      {"chip without a record", {.chip = 3, .chip_count = 1}, "Chip #4 described itself, but the instrument has 2 chips"},
      {"chip far outside", {.chip = 200, .chip_count = 1}, "Chip #201 described itself, but the instrument has 2 chips"},
      {"unit exponent 31", {.chip = 0, .chip_count = 1, .flags = 0x06, .erase_units = {0xF8, 0x01}},
       "Chip #1 reported erase units of 2^31 bytes; at most 2^30 are supported"},
      {"units past a small flash", {.chip = 0, .chip_count = 1, .flags = 0x04, .erase_units = {0x50, 0x11}},
       "Chip #1 reported erase units beyond its 256 blocks"},
      {"second run past the flash",
       {.chip = 0, .chip_count = 1, .flags = 0x04, .erase_units = {0x50, 0x10, 0x30, 0x01}},
       "Chip #1 reported erase units beyond its 256 blocks"},
      {"huge units on a large flash", {.chip = 0, .chip_count = 1, .flags = 0x06, .erase_units = {0xF7, 0xFF}},
       "Chip #1 reported erase units beyond its 65536 blocks"},
      {"datamap past a small flash", {.chip = 0, .chip_count = 1, .datamap_start = 250, .datamap_blocks = 7},
       "Chip #1 reported a datamap at blocks 250 to 256, past its 256 blocks"},
      {"datamap past a large flash",
       {.chip = 0, .chip_count = 1, .flags = 0x02, .datamap_start = 0xFFFF, .datamap_blocks = 0xFFFF},
       "Chip #1 reported a datamap of 65535 blocks; none needs more than 10240"},
      // 65535 rows of 10 bytes and the count fit in 10240 blocks.
      {"datamap larger than any needs", {.chip = 0, .chip_count = 1, .flags = 0x02, .datamap_blocks = 10241},
       "Chip #1 reported a datamap of 10241 blocks; none needs more than 10240"},
  };
  // Three records but a count of 2, so the chip index checks reject chip 3 while records 0 to 2
  // exist; the reasons number chips from 1, making chip 3 "#4".
  core.Pic.Chips.resize(3);
  core.Pic.ChipCount = 2;
  core.Pic.Chips[0].BlockCount = 256;
  // Pending slots with set text let the checks below see whether any refusal touched the blocks.
  core.Pic.Chips[0].Blocks.assign(257, BlockSlot{true, "AB"});
  core.Pic.Chips[0].EraseUnits.assign(2, EraseUnit{1024, true});
  core.Pic.Chips[0].EraseUnitCount = 1;
  core.Pic.Chips[0].DatamapBlocks = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query expects the chip named in the reply, so the row is refused for its contents rather
    // than ignored for its chip.
    Expect(c.info.chip);
    const std::vector<Heard> heard = FeedAndFile(scripted::ChipReply(c.info));
    ASSERT_EQ(Kinds(heard), std::vector<enum Heard::Kind>{Heard::Kind::Refusal});
    EXPECT_TRUE(heard[0].FailsAttempt());
    // The expectation stays set, so a later correct reply can still complete the same query.
    EXPECT_TRUE(core.Link.State.AwaitingChipInfo);
    EXPECT_EQ(heard[0].Reason, c.reason);
    EXPECT_EQ(core.Pic.ChipCount, 2);
    ASSERT_EQ(core.Pic.Chips.size(), 3u);
    const ChipRecord& r = core.Pic.Chips[0];
    EXPECT_EQ(r.BlockCount, 256);
    EXPECT_EQ(r.Blocks.size(), 257u);
    EXPECT_TRUE(r.Blocks[0].Pending);
    EXPECT_EQ(r.EraseUnitCount, 1);
    EXPECT_EQ(UnitSizes(0), (std::vector<std::int64_t>{1024, 1024}));
    EXPECT_EQ(r.DatamapBlocks, 2);
    // A refused master description must not mark any slave present.
    EXPECT_FALSE(core.Pic.Chips[1].Present);
  }
}

// The boundaries next to the refusals are accepted.
TEST_F(ChipReplyTest, LimitsThemselvesAreAccepted) {
  // 55296 + 10240 = 65536: the largest allowed datamap ends exactly at the last block of a
  // 65536-block flash.
  EXPECT_EQ(Kinds(FeedAndFile(scripted::ChipReply(
                {.chip = 0, .chip_count = 1, .flags = 0x02, .datamap_start = 55296, .datamap_blocks = 10240}))),
            Described());
  EXPECT_EQ(core.Pic.Chips[0].DatamapBlocks, 10240);
  Expect(0);
  // Blocks 250 to 255 are the last six of 256; the refusal above asked for 250 to 256.
  EXPECT_EQ(Kinds(FeedAndFile(
                scripted::ChipReply({.chip = 0, .chip_count = 6, .datamap_start = 250, .datamap_blocks = 6}))),
            Described());
  EXPECT_EQ(core.Pic.ChipCount, 6);
  EXPECT_EQ(core.Pic.Chips.size(), 7u);
  // Six chips give seven records, and a description of chip 6, the record after the last chip, is
  // still accepted.
  Expect(6);  // the record after the last chip exists
  EXPECT_EQ(Kinds(FeedAndFile(scripted::ChipReply({.chip = 6, .flags = 0x04, .erase_units = {0x30, 0x01}}))),
            Described());
  EXPECT_FALSE(core.Link.State.AwaitingChipInfo);
}

// Through the query: a hostile description is retried like any refusal and
// finally reported as a refused packet, with the reason.
TEST_F(ChipReplyTest, HostileDescriptionFailsTheExchange) {
  // Every attempt gets the same refused description, so all four are used up.
  dev.Repeat(4, Cat(scripted::ChipReply({.chip = 0, .chip_count = 9}), Ack()));
  QueryTable table;
  table.Records = 1;
  table.ChipCount = 1;
  const QueryReply reply = core.Link.Query(0, table, false);
  EXPECT_EQ(reply.Delivery, Delivery::Refused);
  EXPECT_EQ(reply.Refusal, "Chip #1 reported 9 chips; 1 to 6 are supported");
  EXPECT_TRUE(reply.Notices.empty());
  EXPECT_EQ(dev.Packets().size(), 4u);
  // Each of the four failed attempts puts one retry line on the progress window, numbered 1 to 4.
  EXPECT_EQ(ui.progress_status, RetryLines(4));
  EXPECT_EQ(core.Pic.ChipCount, 1);
  EXPECT_EQ(core.Pic.Chips.size(), 1u);
}

class ErrorReportTest : public ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    // Three chips plus the spare record, all present, so an absence report has something to clear.
    core.Pic.ChipCount = 3;
    core.Pic.Chips.resize(4);
    for (auto& r : core.Pic.Chips) r.Present = true;
    // Only chips 2 to 5 may be missing; the table has no entry for chip 6 or higher.
    core.Link.State.Query.MayBeAbsent = {false, false, true, true, true, true};
    core.Link.State.ProbingChip = true;
  }
};

TEST_F(ErrorReportTest, Reports) {
  struct Case {
    const char* name;
    std::string code;
    std::uint8_t concerns;
    bool probing;
    bool awaiting_reply;
    std::vector<enum Heard::Kind> heard;
    // Worked row: SNAK about chip 2 while probing clears record 2's Present and ends the wait;
    // every other record stays present.
    int absent_chip;  // -1: every record stays present
  };
  constexpr enum Heard::Kind Absent = Heard::Kind::ChipAbsent;
  constexpr enum Heard::Kind Report = Heard::Kind::ErrorReport;
  const std::vector<Case> cases = {
      {"INIT is ignored", "INIT", 2, true, true, {}, -1},
      {"SNAK about a chip that may be absent", "SNAK", 2, true, false, {Absent}, 2},
      {"SPI! about a chip that may be absent", "SPI!", 3, true, false, {Absent}, 3},
      {"SNAK while not probing", "SNAK", 2, false, true, {Report}, -1},
      {"SNAK about a chip that must be there", "SNAK", 1, true, true, {Report}, -1},
      {"SNAK about chip 6", "SNAK", 6, true, true, {Report}, -1},
      {"SPI! about chip 255", "SPI!", 255, true, true, {Report}, -1},
      {"GBYE", "GBYE", 2, true, true, {Report}, -1},
      {"INAK", "INAK", 2, true, true, {Report}, -1},
      {"unknown code", "ABCD", 2, true, true, {Report}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row restores presence and the flags it depends on, since an earlier row may have marked
    // a chip absent.
    for (auto& r : core.Pic.Chips) r.Present = true;
    core.Link.State.AwaitingReply = true;
    core.Link.State.ProbingChip = c.probing;
    core.Link.State.CollectingPacket = false;
    const std::vector<Heard> heard = FeedAndFile(scripted::ErrorReply(0, c.code, c.concerns));
    EXPECT_EQ(core.Link.State.AwaitingReply, c.awaiting_reply);
    EXPECT_EQ(Kinds(heard), c.heard);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(core.Pic.Chip(i).Present, i != c.absent_chip) << i;
  }
  // No row, report or absence, opens a message for the user.
  EXPECT_TRUE(ui.messages.empty());
}

// A chip that may be absent but has no record (here: the table holds chips
// 0 and 1 only) cannot be marked: the report is a plain refusal.
TEST_F(ErrorReportTest, AbsentChipWithoutARecordIsARefusal) {
  // Only records 0 and 1 remain, so chip 2, although allowed to be absent, has no record to mark.
  core.Pic.Chips.resize(2);
  core.Link.State.AwaitingReply = true;
  EXPECT_EQ(Kinds(FeedAndFile(scripted::ErrorReply(0, "SNAK", 2))),
            std::vector<enum Heard::Kind>{Heard::Kind::ErrorReport});
  EXPECT_TRUE(core.Link.State.AwaitingReply);
  EXPECT_EQ(core.Pic.Chips.size(), 2u);
}

}  // namespace
}  // namespace lagunor::testing
