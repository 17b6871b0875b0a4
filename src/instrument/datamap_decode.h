#pragma once
// Decoding a chip's datamap image: a pure function of the text read from the
// chip.
#include <cstdint>
#include <string>
#include <vector>

#include "instrument/chip_table.h"

namespace lagunor {

struct DecodedDatamap {
  // The rows read, in order. Empty when the count was unreadable or the
  // image too short for the rows it counts.
  std::vector<DatamapEntry> Entries;
  // The datamap is refused: its count does not fit the image, or a row has a
  // section ID above kMaxSectionID (the rows read are still given: the
  // identity values they carry are taken all the same).
  bool Invalid = false;
};

// Decodes a datamap image (hex text, two digits per byte: a 16-bit count,
// then rows of five 16-bit fields). The text is untrusted: a garbled field
// reads -1, and nothing is read outside it.
DecodedDatamap DecodeDatamap(const std::string& image_hex);

// The identity value a row carries in its number fields (code version,
// VEXA version, serial number and product), into the picture.
void TakeIdentity(InstrumentPicture& pic, const DatamapEntry& e);

}  // namespace lagunor
