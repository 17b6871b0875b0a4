#pragma once
// The engine's block reads, for the runs that decide without the engine's
// own run (the plan, the settings backup): they go to the instrument over
// the link, as the engine's do.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/plan.h"
#include "link/link.h"

namespace lagunor {

class InstrumentBlocks : public engine::BlockSource {
 public:
  explicit InstrumentBlocks(Link& link) : link_(link) {}
  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override {
    const BlockRead got = link_.ReadBlock(chip, block);
    if (!got.Received()) return std::nullopt;
    return got.Hex();
  }

 private:
  Link& link_;
};

}  // namespace lagunor
