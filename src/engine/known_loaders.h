#pragma once
// The loaders whose first version is known by its CRC: a first-version
// loader the update writes must have one of these CRCs, and one of them
// marks the second version. The update checks them when it rebuilds the
// datamaps; a package review names them before any instrument is near.
#include <cstdint>

namespace lagunor::engine {

struct KnownLoader {
  int Chip;                // index, from 0
  std::int32_t ID;         // the loader's section ID
  std::uint16_t Version1;  // the CRC kept as version 1
  std::int32_t Version2;   // the CRC that marks version 2; -1: none
  const char* Failure;     // the refusal's text, before the CRC in decimal
};

// The known loader `id` on chip `chip` (an index); nullptr when that loader
// is not checked on that chip.
const KnownLoader* FindKnownLoader(int chip, std::int32_t id);

// What the datamap makes of a loader row the update writes.
enum class LoaderVerdict {
  kNotChecked,  // not a first-version loader with a known CRC on this chip
  kVersion1,    // accepted as written
  kVersion2,    // accepted; the datamap states version 2
  kBad,         // the update stops before writing anything
};
LoaderVerdict CheckLoader(int chip, std::int32_t id, std::int32_t version, std::uint16_t crc);

}  // namespace lagunor::engine
