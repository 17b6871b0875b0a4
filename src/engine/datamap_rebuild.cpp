// Datamap rebuild and capacity check: each present chip's rows become the
// image it stores in its datamap blocks.
#include "engine/datamap_image.h"

#include "link/hex.h"

namespace lagunor::engine {

DatamapImage::DatamapImage(std::int32_t entry_count) {
  digits_.reserve(4 + 20 * static_cast<std::size_t>(std::max(entry_count, 0)));
  digits_ = ToHexBytes(entry_count, 2);
}

Outcome DatamapImage::Append(int chip, const DatamapEntry& e) {
  const std::pair<const char*, std::int32_t> fields[] = {
      {"section ID", e.SectionID}, {"version", e.Version}, {"start block", e.StartBlock},
      {"length", e.Length},        {"CRC", e.CRC},
  };
  for (const auto& [name, value] : fields) {
    if (value < 0 || value > 65535) {
      return Outcome::Cancel("Error! The datamap of chip " + std::to_string(chip + 1) + " cannot hold the " + name +
                             " " + std::to_string(value) + " of section \"" + SectionName(e.SectionID) +
                             "\" (section ID " + std::to_string(e.SectionID) +
                             "): datamap values must be 0 to 65535. Nothing was written to the instrument.");
    }
  }
  for (const auto& [name, value] : fields) digits_ += ToHexBytes(value, 2);
  return Outcome::Ok();
}

Outcome DatamapImage::WriteBack(ChipRecord& chip) {
  std::size_t at = 0;
  for (std::int32_t i = 0; at < digits_.size() && i < chip.DatamapBlocks; ++i) {
    const std::int64_t b = static_cast<std::int64_t>(chip.DatamapStart) + i;
    if (b < 0 || b >= chip.BlockCount || static_cast<std::uint64_t>(b) >= chip.Blocks.size())
      return Outcome::Fail(msg::kDatamapFull);
    std::string text = digits_.substr(at, 128);
    at += text.size();
    while (text.size() < 128) text += "30";
    BlockSlot& slot = chip.Blocks[static_cast<std::size_t>(b)];
    slot.Hex = std::move(text);
    slot.Pending = true;
  }
  if (at < digits_.size()) return Outcome::Fail(msg::kDatamapFull);
  return Outcome::Ok();
}

}  // namespace lagunor::engine
