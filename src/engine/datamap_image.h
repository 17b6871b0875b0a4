#pragma once
// The datamap image a chip stores: the entry count, then five 16-bit fields
// per entry (ID, version, start block, length, CRC), high byte first, as
// upper-case hex digits.
#include <string>

#include "engine/pass.h"

namespace lagunor::engine {

class DatamapImage {
 public:
  explicit DatamapImage(std::int32_t entry_count);
  // Appends one entry; refuses a field that 16 bits cannot hold.
  Outcome Append(int chip, const DatamapEntry& e);
  // Puts the image into the chip's datamap blocks and marks them for
  // writing; refuses an image larger than those blocks.
  Outcome WriteBack(ChipRecord& chip);
  const std::string& Digits() const { return digits_; }

 private:
  std::string digits_;
};

}  // namespace lagunor::engine
