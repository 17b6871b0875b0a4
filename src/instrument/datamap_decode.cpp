// Decoding a chip's datamap image into its entries and the identity values.
//
// The image is untrusted text from the wire: every field is read with
// SafeMid/HexToLong, so a garbled field reads -1 and nothing is read outside
// the text. An entry count that the image cannot hold is refused like an
// invalid section ID: rows that are not there are not made up.
#include <string>

#include "link/hex.h"
#include "shell/core.h"

namespace lagunor {

namespace {

constexpr int kCountDigits = 4;
constexpr int kFieldDigits = 4;
constexpr int kEntryDigits = 5 * kFieldDigits;

// Four hex digits at 1-based position `pos` of `text`.
std::int32_t Field(const std::string& text, std::int64_t pos) {
  return HexToLong(SafeMid(text, pos, kFieldDigits));
}

// The identity values some entries carry in their number fields.
void TakeIdentity(InstrumentPicture& pic, const DatamapEntry& e) {
  switch (e.SectionID) {
    case kCodeVersionSection:
      pic.CodeVersion = {e.Version, e.StartBlock, e.Length};
      break;
    case kVexaVersionSection:
      pic.VexaVersion = {e.Version, e.StartBlock, e.Length};
      break;
    case kSerialNumberSection:
      pic.SerialNumber = (e.Version % 16) * 65536 + e.StartBlock;
      pic.FoundProductID = e.Version / 16;
      break;
    default:
      break;
  }
}

}  // namespace

void ChipQuery::DecodeDatamap(const std::string& image_hex, int chip) {
  InstrumentPicture& pic = c_.pic;
  if (chip < 0 || chip >= static_cast<int>(pic.Chips.size())) return;
  const std::size_t c = static_cast<std::size_t>(chip);

  // The count is four digits, so at most 65535 entries whatever the image.
  std::int32_t n = HexToLong(SafeMid(image_hex, 1, kCountDigits));
  if (n == -1) n = 0;
  // Every row must lie wholly within the image; if not, nothing of it is
  // taken (not even identity values) and the datamap is refused.
  const std::int64_t needed = kCountDigits + std::int64_t{n} * kEntryDigits;
  bool invalid = n > 0 && needed > static_cast<std::int64_t>(image_hex.size());
  if (invalid) n = 0;
  pic.Chips[c].EntryCount = n;
  pic.Chips[c].Entries.assign(static_cast<std::size_t>(n) + 1, DatamapEntry{});

  std::int64_t pos = 1 + kCountDigits;
  for (std::int32_t k = 0; k < n; ++k, pos += kEntryDigits) {
    DatamapEntry& e = pic.Chips[c].Entries[static_cast<std::size_t>(k)];
    e.SectionID = Field(image_hex, pos);
    e.Version = Field(image_hex, pos + kFieldDigits);
    e.StartBlock = Field(image_hex, pos + 2 * kFieldDigits);
    e.Length = Field(image_hex, pos + 3 * kFieldDigits);
    e.CRC = Field(image_hex, pos + 4 * kFieldDigits);
    if (e.SectionID > kMaxSectionID) invalid = true;
    TakeIdentity(pic, e);
    e.Pending = false;
  }

  if (invalid) {
    // Identity values already taken from this datamap stay.
    c_.ui.MessageBox("Error: Chip #" + std::to_string(chip + 1) + " contains an invalid datamap!\r\n" +
                         "(Press OK to continue)",
                     "Bad Datamap", MsgButtons::Ok, MsgIcon::Critical);
    if (c >= pic.Chips.size()) return;  // the box may run events
    pic.Chips[c].EntryCount = 0;
    pic.Chips[c].Entries.assign(1, DatamapEntry{});
  }
}

}  // namespace lagunor
