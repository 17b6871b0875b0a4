// The link on its own: a Link over a virtual port and a scripted instrument,
// with no program core around it. The exchanges return what came of them;
// retries reach the observer; a chip's description comes back parsed and
// nothing else is touched.
#include "link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "link/hex.h"
#include "support/scripted_device.h"

namespace lagunor::testing {
namespace {

using scripted::Ack;
using scripted::Cat;
using scripted::Nak;

class Retries : public LinkObserver {
 public:
  void Notify(const Retrying& event) override { attempts.push_back(event.Attempt); }
  std::vector<int> attempts;
};

class LinkApi : public ::testing::Test {
 protected:
  void SetUp() override {
    link.Serial.AttachPump();
    ASSERT_TRUE(link.Serial.OpenPort(1));
    link.State.SessionActive = true;
  }
  static QueryTable OneChipKnown() {
    QueryTable t;
    t.Records = 2;
    t.ChipCount = 1;
    return t;
  }

  VirtualHost host;
  VirtualSerialPort port{host};
  Retries retries;
  Link link{host, port, retries};
  ScriptedDevice dev{host, port, 1};
};

TEST_F(LinkApi, AQueryReturnsTheParsedDescription) {
  dev.Then(Cat(scripted::ChipReply({.chip = 0, .chip_count = 3, .flags = 0x07, .datamap_start = 0x0100,
                                    .datamap_blocks = 4, .erase_units = {0x50, 0x02, 0x60, 0x01}}),
               Ack()));
  const QueryReply reply = link.Query(0, OneChipKnown(), false);
  ASSERT_EQ(reply.Delivery, Delivery::Acknowledged);
  EXPECT_EQ(reply.Refusal, "");
  ASSERT_EQ(reply.Notices.size(), 1u);
  const ChipNotice& n = reply.Notices[0];
  EXPECT_FALSE(n.Absent);
  EXPECT_EQ(n.Chip, 0);
  EXPECT_EQ(n.Description.ChipCount, 3);
  EXPECT_EQ(n.Description.BlockCount, 65536);
  EXPECT_EQ(n.Description.DatamapStart, 0x0100);
  EXPECT_EQ(n.Description.DatamapBlocks, 4);
  EXPECT_TRUE(n.Description.TakesEot);
  EXPECT_TRUE(n.Description.HasEraseUnits);
  // Two units of 2^10 bytes, one of 2^12.
  EXPECT_EQ(n.Description.EraseUnitSizes, (std::vector<std::int64_t>{1024, 1024, 4096}));
  EXPECT_TRUE(retries.attempts.empty());
  ASSERT_EQ(dev.Packets().size(), 1u);
  EXPECT_EQ(dev.Packets()[0].Command(), 'Q');
}

// A description that does not fit the table is refused on every attempt:
// the exchange fails after four, each retry told, the reason kept, and no
// description handed up.
TEST_F(LinkApi, AnImpossibleDescriptionFailsTheQueryAndSaysWhy) {
  dev.Repeat(4, Cat(scripted::ChipReply({.chip = 2, .chip_count = 3}), Ack()));
  const QueryReply reply = link.Query(2, OneChipKnown(), false);
  EXPECT_EQ(reply.Delivery, Delivery::Refused);
  EXPECT_TRUE(reply.Notices.empty());
  EXPECT_EQ(retries.attempts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(reply.Refusal, "Chip #3 described itself, but the instrument has 1 chips");
  EXPECT_EQ(dev.Packets().size(), 4u);

  // The reason belongs to its query, and a description taken after it voids it.
  dev.Then(Cat(scripted::ChipReply({.chip = 0, .chip_count = 7}), Ack()));
  dev.Then(Cat(scripted::ChipReply({.chip = 0, .chip_count = 3}), Ack()));
  const QueryReply again = link.Query(0, OneChipKnown(), false);
  EXPECT_TRUE(again.Acknowledged());
  EXPECT_EQ(again.Refusal, "");
  ASSERT_EQ(again.Notices.size(), 1u);
  EXPECT_EQ(again.Notices[0].Description.ChipCount, 3);
}

TEST_F(LinkApi, AProbedChipMayReportItselfMissing) {
  QueryTable table = OneChipKnown();
  table.Records = 3;
  table.MayBeAbsent[1] = true;
  dev.Then(scripted::ErrorReply(0, "SNAK", 1));
  dev.Then(Cat(scripted::ChipReply({.chip = 1}), Ack()));
  const QueryReply reply = link.Query(1, table, true);
  // The report ends the first wait; the description then completes the query.
  EXPECT_TRUE(reply.Acknowledged());
  ASSERT_EQ(reply.Notices.size(), 2u);
  EXPECT_TRUE(reply.Notices[0].Absent);
  EXPECT_EQ(reply.Notices[0].Chip, 1);
  EXPECT_FALSE(reply.Notices[1].Absent);
  EXPECT_EQ(retries.attempts, std::vector<int>{1});
}

TEST_F(LinkApi, BlocksAreWrittenAndReadExactly) {
  BlockBytes data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 29 + 1);
  data[0] = wire::kEsc;  // escaped on the line, one byte in the block
  dev.Then(Ack());
  ASSERT_EQ(link.WriteBlock(1, 0x0203, data), Delivery::Acknowledged);
  const auto packets = dev.Packets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& w = packets[0];
  EXPECT_EQ(w.Command(), 'W');
  EXPECT_EQ(w.Chip(), 1);
  EXPECT_EQ(w.Block(), 0x0203);
  EXPECT_TRUE(w.CrcOk());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), w.packet.begin() + 6));

  // A reply for another block is not this block: the request goes again.
  const Bytes bytes(data.begin(), data.end());
  dev.Then(Cat(scripted::BlockReply(1, 0x0204, bytes), Ack()));
  dev.Then(Cat(scripted::BlockReply(1, 0x0203, bytes), Ack()));
  const BlockRead got = link.ReadBlock(1, 0x0203);
  ASSERT_EQ(got.Delivery, Delivery::Acknowledged);
  EXPECT_EQ(got.Data, data);
  EXPECT_EQ(retries.attempts, std::vector<int>{1});
  std::string as_hex;
  for (std::uint8_t b : data) as_hex += ByteToHex(b);
  EXPECT_EQ(got.Hex(), as_hex);

  // Blocks held as hex text become these bytes; missing digits read 0xFF.
  std::string hex;
  for (std::uint8_t b : data) hex += ByteToHex(b);
  EXPECT_EQ(HexToBlock(hex), data);
  BlockBytes erased{};
  erased.fill(0xFF);
  EXPECT_EQ(HexToBlock(""), erased);
}

TEST_F(LinkApi, AnUnansweredExchangeReturnsNothingAfterFourAttempts) {
  const std::int64_t t0 = host.NowMs();
  EXPECT_EQ(link.ReadBlock(0, 5).Delivery, Delivery::Unanswered);
  EXPECT_EQ(retries.attempts, (std::vector<int>{1, 2, 3, 4}));
  // Each attempt: the reply time limit, then the cancel's lead and trail.
  EXPECT_EQ(host.NowMs() - t0, 4 * (timing::kReplyTimeoutMs + timing::kCancelLeadMs + timing::kCancelTrailMs));
  EXPECT_EQ(dev.Packets().size(), 4u);

  retries.attempts.clear();
  dev.Repeat(4, Nak());
  EXPECT_EQ(link.EndOfTransmission(0), Delivery::Refused);
  EXPECT_EQ(retries.attempts.size(), 4u);
  EXPECT_EQ(dev.Packets().back().Command(), wire::kEot);
}

}  // namespace
}  // namespace lagunor::testing
