// Decoding a chip's datamap image into its entries and the identity values.
//
// The image is untrusted text from the wire: every field is read with
// SafeMid/HexToLong, so a garbled field reads -1 and nothing is read outside
// the text. An entry count that the image cannot hold is refused like an
// invalid section ID: rows that are not there are not made up.
#include "instrument/datamap_decode.h"

#include <string>
#include <utility>

#include "instrument/connection.h"
#include "link/hex.h"

namespace lagunor {

namespace {

constexpr int kCountDigits = 4;
constexpr int kFieldDigits = 4;
constexpr int kEntryDigits = 5 * kFieldDigits;

// Four hex digits at 1-based position `pos` of `text`.
std::int32_t Field(const std::string& text, std::int64_t pos) {
  return HexToLong(SafeMid(text, pos, kFieldDigits));
}

}  // namespace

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

DecodedDatamap DecodeDatamap(const std::string& image_hex) {
  DecodedDatamap out;
  // The count is four digits, so at most 65535 entries whatever the image.
  std::int32_t n = HexToLong(SafeMid(image_hex, 1, kCountDigits));
  if (n == -1) n = 0;
  // Every row must lie wholly within the image; if not, nothing of it is
  // taken (not even identity values) and the datamap is refused.
  const std::int64_t needed = kCountDigits + std::int64_t{n} * kEntryDigits;
  if (n > 0 && needed > static_cast<std::int64_t>(image_hex.size())) {
    out.Invalid = true;
    return out;
  }
  out.Entries.resize(static_cast<std::size_t>(n));
  std::int64_t pos = 1 + kCountDigits;
  for (DatamapEntry& e : out.Entries) {
    e.SectionID = Field(image_hex, pos);
    e.Version = Field(image_hex, pos + kFieldDigits);
    e.StartBlock = Field(image_hex, pos + 2 * kFieldDigits);
    e.Length = Field(image_hex, pos + 3 * kFieldDigits);
    e.CRC = Field(image_hex, pos + 4 * kFieldDigits);
    if (e.SectionID > kMaxSectionID) out.Invalid = true;
    pos += kEntryDigits;
  }
  return out;
}

void ChipQuery::TakeDatamap(const std::string& image_hex, int chip) {
  InstrumentPicture& pic = c_.Pic;
  if (chip < 0 || chip >= static_cast<int>(pic.Chips.size())) return;
  DecodedDatamap decoded = DecodeDatamap(image_hex);
  // Identity values are taken from every row read, even of a datamap that
  // is refused below.
  for (const DatamapEntry& e : decoded.Entries) TakeIdentity(pic, e);
  ChipRecord& rec = pic.Chip(chip);
  rec.EntryCount = static_cast<std::int32_t>(decoded.Entries.size());
  rec.Entries = std::move(decoded.Entries);
  rec.Entries.push_back(DatamapEntry{});  // the spare row after the last

  if (decoded.Invalid) {
    c_.Observer.Message(
        "Error: Chip #" + std::to_string(chip + 1) + " contains an invalid datamap!\r\n" + "(Press OK to continue)",
        "Bad Datamap", MsgButtons::Ok, MsgIcon::Critical);
    if (static_cast<std::size_t>(chip) >= pic.Chips.size()) return;  // the box may run events
    pic.Chip(chip).EntryCount = 0;
    pic.Chip(chip).Entries.assign(1, DatamapEntry{});
  }
}

}  // namespace lagunor
