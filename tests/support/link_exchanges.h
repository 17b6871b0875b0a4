#pragma once
// The link's exchanges as the host tests use them against a simulator:
// chip 0's description, and a block read as a byte vector.
#include <optional>
#include <vector>

#include "link/link.h"

namespace lagunor::testing {

// Chip 0's description of itself, asked with a table of one known chip.
inline std::optional<ChipInfo> QueryMaster(Link& link) {
  QueryTable table;
  table.Records = 2;
  table.ChipCount = 1;
  const QueryReply reply = link.Query(0, table, false);
  if (!reply.Acknowledged || reply.Notices.empty() || reply.Notices.back().Absent) return std::nullopt;
  return reply.Notices.back().Description;
}

inline std::optional<std::vector<std::uint8_t>> ReadBytes(Link& link, int chip, int block) {
  const std::optional<BlockBytes> got = link.ReadBlock(chip, block);
  if (!got) return std::nullopt;
  return std::vector<std::uint8_t>(got->begin(), got->end());
}

}  // namespace lagunor::testing
