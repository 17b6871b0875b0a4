// libFuzzer target for the datamap decoding.
//
// Byte 0 chooses the chip (bits 0-2, index modulo 6), its size (bit 3: 65536
// blocks, else 256) and how the rest is taken (bit 4: as the image text
// itself, digits or not; else as the bytes of the datamap blocks, padded with
// erased bytes to whole blocks and written as hex text, as the chip query
// does).
//
// Besides crashes and sanitizer reports it checks that a datamap is either
// refused with one "Bad Datamap" box and left with no entries, or accepted
// with rows that all lie within the image, section IDs up to 150 and every
// field within 16 bits (or -1 for digits that are not hexadecimal); other
// chips are never touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "link/hex.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"

namespace {

using namespace lagunor;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Field16(std::int32_t v) { return v >= -1 && v <= 65535; }

// One program core for every input: only the chip table and the identity
// values are put back between inputs.
struct World {
  World() { core.app.ProductName = "Lagunor"; }
  VirtualHost host;
  VirtualSerialPort port{host};
  testing::RecordingDialogs ui;
  Core core{host, port, ui};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const int chip = (data[0] & 0x07) % wire::kMaxChips;
  const bool large = (data[0] & 0x08) != 0;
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

  InstrumentPicture& pic = w.core.pic;
  pic = InstrumentPicture{};
  pic.ChipCount = wire::kMaxChips;
  pic.Chips.assign(wire::kMaxChips + 1, ChipRecord{});
  ChipRecord& rec = pic.Chip(chip);
  rec.Present = true;
  rec.BlockCount = large ? 65536 : 256;
  rec.DatamapBlocks = static_cast<std::int32_t>(image.size() / (2 * wire::kBlockSize));
  rec.DatamapStart = rec.BlockCount - rec.DatamapBlocks;
  w.ui.messages.clear();

  w.core.query.DecodeDatamap(image, chip);

  const ChipRecord& after = pic.Chip(chip);
  Check(after.EntryCount >= 0 && after.EntryCount <= 65535);
  Check(after.Entries.size() == static_cast<std::size_t>(after.EntryCount) + 1);
  Check(w.ui.messages.size() <= 1);
  if (!w.ui.messages.empty()) {
    Check(w.ui.messages[0].caption == "Bad Datamap");
    Check(w.ui.messages[0].text ==
          "Error: Chip #" + std::to_string(chip + 1) + " contains an invalid datamap!\r\n(Press OK to continue)");
    Check(after.EntryCount == 0);
  } else {
    // Accepted: every row lies within the image.
    Check(after.EntryCount == 0 || 4 + 20 * static_cast<std::size_t>(after.EntryCount) <= image.size());
    for (std::int32_t k = 0; k < after.EntryCount; ++k) {
      const DatamapEntry& e = after.Entries[static_cast<std::size_t>(k)];
      Check(e.SectionID <= ChipQuery::kMaxSectionID && Field16(e.SectionID));
      Check(Field16(e.Version) && Field16(e.StartBlock) && Field16(e.Length) && Field16(e.CRC));
      Check(!e.Pending);
      if (!raw_text) Check(e.SectionID >= 0 && e.CRC >= 0);  // hex text from bytes always reads
    }
  }
  Check(after.Entries.back().SectionID == 0);  // the spare slot stays clear
  for (int i = 0; i <= wire::kMaxChips; ++i) {
    if (i != chip) Check(pic.Chip(i).Entries.empty());
  }
  if (!raw_text) {  // fields of 0..65535 give identity values in range
    Check(pic.FoundProductID >= 0 && pic.FoundProductID <= 4095);
    Check(pic.SerialNumber >= 0 && pic.SerialNumber < 16 * 65536);
  }
  return 0;
}
