#pragma once
// The link's exchanges as the host tests use them against a simulator:
// chip 0's description, a block read as a byte vector, and one whole session
// on a real port.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "link/link.h"

namespace lagunor::testing {

// Chip 0's description of itself, asked with a table of one known chip.
inline std::optional<ChipInfo> QueryMaster(Link& link) {
  QueryTable table;
  table.Records = 2;
  table.ChipCount = 1;
  const QueryReply reply = link.Query(0, table, false);
  if (!reply.Acknowledged() || reply.Notices.empty() || reply.Notices.back().Absent) return std::nullopt;
  return reply.Notices.back().Description;
}

inline std::optional<std::vector<std::uint8_t>> ReadBytes(Link& link, int chip, int block) {
  const BlockRead got = link.ReadBlock(chip, block);
  if (!got.Received()) return std::nullopt;
  return std::vector<std::uint8_t>(got.Data.begin(), got.Data.end());
}

// One session with the simulator on an open port, whatever the host: the
// wake-up, chip 0's description (`chips` chips, or at least one when 0) and
// its datamap, a block of awkward bytes (escapes, control characters, line
// ends, XON/XOFF) written and read back unchanged far from the datamap, and
// the end of the session.
inline void WakeQueryReadWriteAndEnd(Link& link, int chips) {
  ASSERT_EQ(link.Wake(), WakeReply::Acknowledged);
  EXPECT_TRUE(link.SessionActive());

  const std::optional<ChipInfo> master = QueryMaster(link);
  ASSERT_TRUE(master);
  if (chips > 0) {
    EXPECT_EQ(master->ChipCount, chips);
  } else {
    EXPECT_GE(master->ChipCount, 1);
  }
  ASSERT_GT(master->DatamapBlocks, 0);

  // The first datamap block holds the chip's populated datamap.
  const auto datamap = ReadBytes(link, 0, master->DatamapStart);
  ASSERT_TRUE(datamap);
  const int entries = (*datamap)[0] * 256 + (*datamap)[1];
  EXPECT_GE(entries, 1) << "the master's datamap lists its sections";
  EXPECT_LE(entries, (master->DatamapBlocks * wire::kBlockSize - 2) / 10);

  std::vector<std::uint8_t> data(wire::kBlockSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::uint8_t awkward[] = {0x1B, 0x1B, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0xFF};
  std::copy(std::begin(awkward), std::end(awkward), data.begin());
  const int block = master->BlockCount - 1;
  BlockBytes bytes{};
  std::copy(data.begin(), data.end(), bytes.begin());
  ASSERT_EQ(link.WriteBlock(0, block, bytes), Delivery::Acknowledged);
  EXPECT_EQ(ReadBytes(link, 0, block), data);

  const SessionEnd end = link.EndSession({});
  EXPECT_TRUE(end.MasterAcknowledged);
  EXPECT_TRUE(end.PortReset);
  EXPECT_FALSE(link.SessionActive());
}

}  // namespace lagunor::testing
