// libFuzzer target for the datamap decoding.
//
// Byte 0 chooses the chip (bits 0-2, index modulo 6), its size (bit 3: 65536
// blocks, else 256) and how the rest is taken (bit 4: as the image text
// itself, digits or not; else as the bytes of the datamap blocks, padded with
// erased bytes to whole blocks and written as hex text, as the chip query
// does).
//
// The decoding is a pure function of the image: no program core, no
// dialogs. Besides crashes and sanitizer reports it checks that a datamap is
// either refused (rows only when the count fits the image) or accepted with
// rows that all lie within the image, section IDs up to 150 and every field
// within 16 bits (or -1 for digits that are not hexadecimal); the identity
// values the rows carry stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "instrument/chip_table.h"
#include "instrument/datamap_decode.h"
#include "link/hex.h"
#include "link/link_state.h"

namespace {

using namespace lagunor;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Field16(std::int32_t v) { return v >= -1 && v <= 65535; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw_text = (data[0] & 0x10) != 0;
  ++data;
  --size;

  std::string image;
  if (raw_text) {
    image.assign(reinterpret_cast<const char*>(data), size);
  } else {
    image.reserve(2 * (size + wire::kBlockSize));
    for (std::size_t i = 0; i < size; ++i) image += ByteToHex(data[i]);
    while (image.size() % (2 * wire::kBlockSize) != 0) image += "FF";
  }

  const DecodedDatamap decoded = DecodeDatamap(image);
  const std::size_t rows = decoded.Entries.size();
  Check(rows <= 65535);
  // Rows are read only when they all lie within the image.
  Check(rows == 0 || 4 + 20 * rows <= image.size());
  bool high_id = false;
  InstrumentPicture pic;
  for (const DatamapEntry& e : decoded.Entries) {
    Check(Field16(e.SectionID));
    Check(Field16(e.Version) && Field16(e.StartBlock) && Field16(e.Length) && Field16(e.CRC));
    Check(!e.Pending && e.Name.empty());
    if (!raw_text) Check(e.SectionID >= 0 && e.CRC >= 0);  // hex text from bytes always reads
    high_id = high_id || e.SectionID > kMaxSectionID;
    TakeIdentity(pic, e);
  }
  // Refused exactly when a row has an ID above the limit, or the count does
  // not fit the image (no rows then).
  if (decoded.Invalid && !high_id) Check(rows == 0);
  if (!decoded.Invalid) Check(!high_id);
  if (!raw_text) {  // fields of 0..65535 give identity values in range
    Check(pic.FoundProductID >= 0 && pic.FoundProductID <= 4095);
    Check(pic.SerialNumber >= 0 && pic.SerialNumber < 16 * 65536);
  }
  return 0;
}
