// Sending packets: escaping, acknowledgement, retries and their timing; the
// wake-up and the end of a session.
#include "link/sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/hex.h"
#include "link_fixture.h"

namespace lagunor::testing {
namespace {

using scripted::Ack;
using scripted::Cat;
using scripted::Nak;
using Kind = ScriptedDevice::Heard::Kind;

class SenderTest : public LinkTest {
 protected:
  // The packet buffer: a write of block 5 to chip 1, data bytes as given.
  Payload WritePayload(std::initializer_list<std::uint8_t> data) {
    Payload p{};
    p[0] = 'W';
    p[1] = 1;
    p[3] = 5;
    std::size_t i = 6;
    for (std::uint8_t b : data) p[i++] = b;
    return p;
  }
  void Load(const Payload& p) { std::copy(p.begin(), p.end(), core.Link.State.TxPacket.begin()); }
};

// Payloads found by search: a checksum with 0x1B as its high byte (0x1B31),
// as its low byte (0xAF1B) and as both (0x1B1B); and 0x1B inside the data.
TEST_F(SenderTest, EscapesEvery1BOnceInTheDataAndInTheChecksum) {
  struct Case {
    Payload payload;
    std::size_t wire_bytes;
  };
  Payload in_data = WritePayload({});
  in_data[5] = 0x1B;
  const Case cases[] = {
      {WritePayload({}), 72},
      {in_data, 73},
      {WritePayload({0x01, 0x0C}), 73},
      {WritePayload({0x08, 0x1F}), 73},
      {WritePayload({0x4A, 0x5E}), 74},
  };
  for (const auto& c : cases) {
    const std::uint16_t crc = scripted::Checksum(c.payload);
    SCOPED_TRACE(::testing::Message() << "checksum " << std::hex << crc);
    port.ClearWrites();
    dev.ClearLog();
    dev.Then(Ack());
    Load(c.payload);
    ASSERT_EQ(core.Link.Sender.SendPacket(), Delivery::Acknowledged);
    const Bytes wire = port.WrittenBytes(1);
    EXPECT_EQ(wire.size(), c.wire_bytes);
    EXPECT_EQ(wire, scripted::Escape(scripted::Frame(c.payload, crc)));
    ASSERT_EQ(dev.Packets().size(), 1u);
    EXPECT_TRUE(dev.Packets()[0].CrcOk());
    // TxCrc ran on through the two checksum bytes: the remainder of the 72
    // bytes is the XMODEM value of the payload XOR its checksum.
    EXPECT_EQ(core.Link.State.TxCrc, static_cast<std::uint32_t>(scripted::Xmodem(c.payload) ^ crc));
  }
}

TEST_F(SenderTest, OneWriteCarriesTheBytesOfTheByteByByteSend) {
  for (const Payload& p : {WritePayload({0x4A, 0x5E, 0x1B, 0x00, 0x1B, 0x1B}), WritePayload({0x10})}) {
    port.ClearWrites();
    core.Link.State.TxCrc = 0;
    for (std::uint8_t b : p) core.Link.Sender.SendDataByte(b);
    const auto c = static_cast<std::uint16_t>(core.Link.State.TxCrc);
    EXPECT_EQ(c, ShiftInCrc(std::span(p.data(), p.size())));
    core.Link.Sender.SendDataByte(static_cast<std::uint8_t>(c / 256));
    core.Link.Sender.SendDataByte(static_cast<std::uint8_t>(c % 256));
    const Bytes byte_by_byte = port.WrittenBytes(1);
    const std::uint32_t tx_crc = core.Link.State.TxCrc;
    EXPECT_EQ(port.Writes().size(), byte_by_byte.size());  // one write per byte

    port.ClearWrites();
    dev.Then(Ack());
    Load(p);
    core.Link.Sender.SendPacket();
    EXPECT_EQ(port.Writes().size(), 1u);
    EXPECT_EQ(port.WrittenBytes(1), byte_by_byte);
    EXPECT_EQ(core.Link.State.TxCrc, tx_crc);
  }
}

TEST_F(SenderTest, SendControlWritesEscapeAndCode) {
  core.Link.Sender.SendControl(0x18);
  EXPECT_EQ(port.WrittenBytes(1), (Bytes{0x1B, 0x18}));
}

// An instrument that never answers: four transmissions, each followed by the
// cancel sequence and its status line.
TEST_F(SenderTest, SilentInstrumentGetsFourTransmissionsAndFourCancels) {
  Load(WritePayload({1, 2, 3}));
  core.Link.State.CollectingPacket = true;
  EXPECT_EQ(core.Link.Sender.SendPacket(), Delivery::Unanswered);

  EXPECT_EQ(host.NowMs(), 4 * (1000 + 50 + 500));  // 6200 ms
  std::vector<std::string> timeline;
  for (const auto& h : dev.Log()) {
    timeline.push_back((h.kind == Kind::Packet ? "packet @" : "control " + std::to_string(h.code) + " @") +
                       std::to_string(h.t_ms));
  }
  EXPECT_EQ(timeline, (std::vector<std::string>{"packet @0", "control 24 @1050", "packet @1550", "control 24 @2600",
                                                "packet @3100", "control 24 @4150", "packet @4650",
                                                "control 24 @5700"}));
  EXPECT_EQ(ui.progress_status, RetryLines(4));
  EXPECT_FALSE(core.Link.State.CollectingPacket);
}

TEST_F(SenderTest, RetryLinesAreShownOnlyWhileTheStatusDisplayIsOn) {
  core.App.StatusDisplayEnabled = false;
  dev.Then(Nak());
  dev.Then(Ack());
  EXPECT_EQ(core.Link.Sender.SendPacket(), Delivery::Acknowledged);
  EXPECT_TRUE(ui.progress_status.empty());
}

// Outcomes of one exchange against scripted answers (each 2 ms after its
// packet unless said otherwise): a write, a block request, a chip query.
TEST_F(SenderTest, AnswersDecideAcceptanceRetriesAndDuration) {
  using Answer = ScriptedDevice::Answer;
  const Bytes block(64, 0xA5);
  struct Case {
    const char* name;
    char command;  // 'R' and 'Q' expect a reply packet
    std::vector<Answer> script;
    Delivery delivery;
    int retries;
    std::int64_t end_ms;
  };
  const Answer ack{{2, Ack()}};
  const Answer nak{{2, Nak()}};
  const Answer silence{};
  const Answer block_ack{{2, Cat(scripted::BlockReply(1, 5, block), Ack())}};
  const std::vector<Case> cases = {
      {"ack", 'W', {ack}, Delivery::Acknowledged, 0, 2},
      {"nak then ack", 'W', {nak, ack}, Delivery::Acknowledged, 1, 2 + 550 + 2},
      // The timer left running by the NAK restarts with the second packet:
      // that one times out a full 1000 ms after it went out.
      {"nak, silence, ack", 'W', {nak, silence, ack}, Delivery::Acknowledged, 2, 2 + 550 + 1000 + 550 + 2},
      {"four naks", 'W', {nak, nak, nak, nak}, Delivery::Refused, 4, 4 * 552},
      {"naks, then silence", 'W', {nak, nak, nak, silence}, Delivery::Unanswered, 4, 3 * 552 + 1550},
      {"read answered by ack only", 'R', {ack, block_ack}, Delivery::Acknowledged, 1, 554},
      {"read answered by ack only, always", 'R', {ack, ack, ack, ack}, Delivery::ReplyMissing, 4, 4 * 552},
      {"read answered by block and ack", 'R', {block_ack}, Delivery::Acknowledged, 0, 2},
      // The ACK must come after the reply packet; a packet after it is late.
      {"ack before the block", 'R', {{{2, Ack()}, {10, scripted::BlockReply(1, 5, block)}}, block_ack},
       Delivery::Acknowledged, 1, 554},
      {"query answered by chip info", 'Q', {{{2, Cat(scripted::ChipReply({.chip = 1}), Ack())}}},
       Delivery::Acknowledged, 0, 2},
      {"stray control code", 'W', {{{2, Cat(scripted::Control(0x30), Ack())}}, ack}, Delivery::Acknowledged, 1, 554},
      {"error report", 'W', {{{2, Cat(scripted::ErrorReply(0, "GBYE", 1), Ack())}}, ack}, Delivery::Acknowledged, 1,
       554},
      {"bad checksum", 'R', {{{2, Cat(scripted::PacketWithCrc(scripted::BlockPayload(1, 5, block), 0x1234), Ack())}},
                              block_ack}, Delivery::Acknowledged, 1, 554},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualHost h;
    VirtualSerialPort p(h);
    RecordingDialogs dialogs;
    Core k(h, p, dialogs);
    ScriptedDevice d(h, p, 1);
    k.Link.Serial.AttachPump();
    ASSERT_TRUE(k.Link.Serial.OpenPort(1));
    k.Link.State.SessionActive = true;
    k.App.StatusDisplayEnabled = true;
    for (const auto& a : c.script) d.Then(a);

    Delivery got = Delivery::Unanswered;
    if (c.command == 'R') {
      const BlockRead read = k.Link.Sender.RequestBlock(1, 5);
      got = read.Delivery;
      if (read.Received()) {
        std::string a5;
        for (int i = 0; i < 64; ++i) a5 += "A5";
        EXPECT_EQ(read.Hex(), a5);
      }
    } else if (c.command == 'Q') {
      // The chip table the replies are checked against: two chips.
      QueryTable table;
      table.ChipCount = 2;
      table.Records = 3;
      got = k.Link.Query(1, table, false).Delivery;
    } else {
      k.Link.State.TxPacket[0] = static_cast<std::uint8_t>(c.command);
      k.Link.State.TxPacket[1] = 1;
      k.Link.State.TxPacket[2] = 0;
      k.Link.State.TxPacket[3] = 5;
      got = k.Link.Sender.SendPacket();
    }

    const bool acknowledged = c.delivery == Delivery::Acknowledged;
    EXPECT_EQ(got, c.delivery);
    EXPECT_EQ(h.NowMs(), c.end_ms);
    EXPECT_EQ(dialogs.progress_status, RetryLines(c.retries));
    EXPECT_EQ(d.Packets().size(), static_cast<std::size_t>(c.retries + (acknowledged ? 1 : 0)));
    EXPECT_EQ(d.Controls().size(), static_cast<std::size_t>(c.retries));
    EXPECT_FALSE(k.Link.State.CollectingPacket || k.Link.State.AwaitingBlock || k.Link.State.AwaitingChipInfo);
  }
}

// An absent chip reported while it is being probed ends the wait at once;
// with no description the attempt still fails and is repeated.
TEST_F(SenderTest, AbsentChipReportEndsEachWaitAtOnce) {
  core.Pic.ChipCount = 3;
  core.Pic.Chips.resize(4);
  core.Pic.Chips[2].Present = true;
  QueryTable table;
  table.Records = 4;
  table.ChipCount = 3;
  table.MayBeAbsent[2] = true;
  dev.Repeat(4, scripted::ErrorReply(0, "SNAK", 2));
  const QueryReply reply = core.Link.Query(2, table, true);
  // Neither refused nor unanswered: the description never came.
  EXPECT_EQ(reply.Delivery, Delivery::ReplyMissing);
  // Each report is passed on as a notice that chip 2 is missing.
  ASSERT_EQ(reply.Notices.size(), 4u);
  for (const ChipNotice& n : reply.Notices) {
    EXPECT_TRUE(n.Absent);
    EXPECT_EQ(n.Chip, 2);
  }
  EXPECT_EQ(host.NowMs(), 4 * (2 + 550));
  EXPECT_EQ(dev.Packets().size(), 4u);
}

class WakeTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    core.Link.State.SessionActive = false;
  }
};

TEST_F(WakeTest, AnsweredWakeUpStartsTheSession) {
  dev.Then(Ack(), 60);  // 60 ms after the second '*'
  EXPECT_EQ(core.Link.Sender.WakeDevice(), WakeReply::Acknowledged);
  EXPECT_TRUE(core.Link.State.SessionActive);
  EXPECT_EQ(host.NowMs(), 10 + 60);
  EXPECT_EQ(port.WrittenBytes(1), (Bytes{'*', '*'}));
  ASSERT_EQ(dev.WakeUps().size(), 1u);
}

TEST_F(WakeTest, NakCountsAsAnAnswer) {
  dev.Then(Nak(), 60);
  const WakeReply reply = core.Link.Sender.WakeDevice();
  EXPECT_EQ(reply, WakeReply::Refused);
  EXPECT_TRUE(Answered(reply));
}

TEST_F(WakeTest, ThreeTimeOutsGiveUpButLeaveTheSessionOn) {
  const WakeReply reply = core.Link.Sender.WakeDevice();
  EXPECT_EQ(reply, WakeReply::Silent);
  EXPECT_FALSE(Answered(reply));
  EXPECT_TRUE(core.Link.State.SessionActive);
  EXPECT_EQ(host.NowMs(), 3 * (10 + 10 + 16 + 1000));  // 3108 ms
  std::vector<std::int64_t> times;
  for (const auto& h : dev.WakeUps()) times.push_back(h.t_ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{10, 1046, 2082}));
}

// Input waiting when the wake-up settles (the idle text stream, even an ACK
// in it) is flushed; an answer that comes before the wait starts is lost and
// the attempt times out.
TEST_F(WakeTest, InputBeforeTheFlushIsDiscarded) {
  dev.SendAtMs(36, Cat(Bytes{'O', 'K', '\r', '\n'}, Ack()));
  dev.Then(Ack(), 60);
  EXPECT_EQ(core.Link.Sender.WakeDevice(), WakeReply::Acknowledged);
  EXPECT_EQ(host.NowMs(), 70);

  core.Link.State.SessionActive = false;
  host.RunUntilMs(1000);
  const std::int64_t t0 = host.NowMs();
  dev.Then(Ack(), 5);   // too early: it goes to port discovery, not the receiver
  dev.Then(Ack(), 60);  // the second attempt is answered in time
  EXPECT_EQ(core.Link.Sender.WakeDevice(), WakeReply::Acknowledged);
  EXPECT_EQ(host.NowMs() - t0, 36 + 1000 + 10 + 60);
}

class EndSessionTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    core.Link.State.Connected = true;
    core.Pic.Chips.resize(2);  // one chip and the spare record
    core.Pic.Chips[0].EntryCount = 7;
    core.Pic.Chips[0].TakesEot = true;
  }
  std::vector<int> EotChips() const {
    std::vector<int> out;
    for (const auto& p : dev.Packets()) {
      EXPECT_EQ(p.Command(), 0x04);
      out.push_back(p.Chip());
    }
    return out;
  }
};

TEST_F(EndSessionTest, MasterOnlyGetsOneEotThenThePortIsReset) {
  dev.responder = [](const ScriptedDevice::Heard&) { return ScriptedDevice::Answer{{2, Ack()}}; };
  const SessionEnd end = EndSession(core.Link, core.Pic);
  EXPECT_TRUE(end.MasterAcknowledged);
  EXPECT_TRUE(end.PortReset);
  EXPECT_TRUE(end.Ended());
  EXPECT_EQ(EotChips(), std::vector<int>{0});
  EXPECT_EQ(core.Pic.Chips[0].EntryCount, 0);
  EXPECT_EQ(port.CloseCount(1), 1);
  EXPECT_EQ(port.OpenCount(1), 2);
  EXPECT_TRUE(port.PortOpen());
  EXPECT_EQ(host.NowMs(), 2 + 500 + 2000);
  EXPECT_FALSE(core.Link.State.SessionActive);
  EXPECT_FALSE(core.Link.State.Connected);
}

TEST_F(EndSessionTest, SlavesThatTakeEotGoFirstHighestIndexFirst) {
  dev.responder = [](const ScriptedDevice::Heard&) { return ScriptedDevice::Answer{{2, Ack()}}; };
  core.Pic.ChipCount = 5;
  core.Pic.Chips.resize(6);
  auto chip = [&](int i, bool present, bool eot) {
    core.Pic.Chip(i).Present = present;
    core.Pic.Chip(i).TakesEot = eot;
    core.Pic.Chip(i).EntryCount = 3;
  };
  chip(1, true, true);
  chip(2, true, false);
  chip(3, false, true);
  chip(4, true, true);
  chip(5, true, true);  // the spare record is not a chip
  EXPECT_TRUE(EndSession(core.Link, core.Pic).Ended());
  EXPECT_EQ(EotChips(), (std::vector<int>{4, 1, 0}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(core.Pic.Chip(i).EntryCount, 0) << i;
  EXPECT_EQ(host.NowMs(), 3 * 2 + 2500);
}

// Only the master's refusal is reported; a slave's is not.
TEST_F(EndSessionTest, RefusedMasterEotIsReported) {
  core.Pic.ChipCount = 2;
  core.Pic.Chips.resize(3);
  core.Pic.Chips[1].Present = true;
  core.Pic.Chips[1].TakesEot = true;
  for (const bool slave_accepts : {true, false}) {
    SCOPED_TRACE(slave_accepts ? "slave accepts" : "slave refuses");
    dev.ClearLog();
    core.Link.State.SessionActive = true;
    if (slave_accepts) {
      dev.Then(Ack());
    } else {
      dev.Repeat(4, Nak());
    }
    dev.Repeat(4, Nak());
    const SessionEnd end = EndSession(core.Link, core.Pic);
    EXPECT_FALSE(end.MasterAcknowledged);
    EXPECT_TRUE(end.PortReset);
    EXPECT_FALSE(end.Ended());
    EXPECT_EQ(dev.Packets().size(), (slave_accepts ? 1u : 4u) + 4u);
    ASSERT_TRUE(core.Link.Serial.OpenPort(1));
  }
}

TEST_F(EndSessionTest, PortThatCannotBeReopenedFailsTheResult) {
  dev.Then(Ack());
  host.StartTimer(100, [&] { port.SetBusy(1, true); });
  const SessionEnd end = EndSession(core.Link, core.Pic);
  EXPECT_TRUE(end.MasterAcknowledged);
  EXPECT_FALSE(end.PortReset);
  EXPECT_FALSE(end.Ended());
  EXPECT_FALSE(port.PortOpen());
  EXPECT_EQ(host.NowMs(), 2 + 500 + 2000);
  EXPECT_FALSE(core.Link.State.SessionActive);
  EXPECT_FALSE(core.Link.State.Connected);
}

}  // namespace
}  // namespace lagunor::testing
