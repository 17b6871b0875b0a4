#pragma once
// The engine's block reads, for the runs that decide without the engine's
// own run (the plan, the settings backup): they go to the instrument over
// the core's link, as the engine's do.
#include <cstdint>
#include <string>

#include "engine/plan.h"
#include "shell/core.h"

namespace lagunor {

class InstrumentBlocks : public engine::BlockSource {
 public:
  explicit InstrumentBlocks(Core& core) : c_(core) {}
  bool ReadBlock(int chip, std::int32_t block, std::string& hex) override {
    const BlockRead got = c_.link.ReadBlock(chip, block);
    if (!got.Received()) return false;
    hex = got.Hex();
    return true;
  }

 private:
  Core& c_;
};

}  // namespace lagunor
