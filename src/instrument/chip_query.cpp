// Reading the instrument: a 'Q' to every present chip, an 'R' for every
// datamap block, and the decoding of each datamap.
#include <string>

#include "instrument/connection.h"

namespace lagunor {

const char* const ChipQuery::kAdvice =
    "\r\n\r\nPlease try again. If problems persist, close any other programs"
    "\r\nthat might be using the comm port, double-check your wiring,"
    "\r\nand as a last resort, try a different PC.";

bool ChipQuery::MayBeAbsent(int chip) const {
  return chip >= 0 && chip < static_cast<int>(c_.State.ChipMayBeAbsent.size()) &&
         c_.State.ChipMayBeAbsent[static_cast<std::size_t>(chip)];
}

void ChipQuery::Fail(ChipsRead& read, const std::string& reason) {
  c_.Link.SetSessionActive(false);
  read.Failure = reason;
  read.Reason = reason + kAdvice;
}

std::optional<std::string> ChipQuery::ReadDatamap(int chip) {
  const std::int64_t start = c_.Pic.Chip(chip).DatamapStart;
  const std::int64_t blocks = c_.Pic.Chip(chip).DatamapBlocks;
  std::string image;
  for (std::int64_t b = 0; b < blocks; ++b) {
    // Block numbers are 16 bits on the wire.
    const BlockRead got = c_.Link.ReadBlock(chip, start + b);
    if (!got.Received()) return std::nullopt;
    image += got.Hex();
  }
  return image;
}

void TakeChipNotices(InstrumentPicture& pic, const std::vector<ChipNotice>& notices) {
  for (const ChipNotice& n : notices) {
    if (n.Absent) {
      // The link let only a chip the table holds report itself missing.
      if (n.Chip >= 0 && n.Chip < static_cast<int>(pic.Chips.size())) pic.Chip(n.Chip).Present = false;
      continue;
    }
    const ChipInfo& d = n.Description;
    if (d.Chip == 0) {
      pic.ChipCount = d.ChipCount;
      pic.Chips.resize(static_cast<std::size_t>(d.ChipCount) + 1);
      for (int i = 1; i < d.ChipCount; ++i) pic.Chip(i).Present = true;
    }
    if (d.Chip < 0 || d.Chip >= static_cast<int>(pic.Chips.size())) continue;
    ChipRecord& rec = pic.Chip(d.Chip);
    rec.DatamapStart = d.DatamapStart;
    rec.DatamapBlocks = d.DatamapBlocks;
    rec.TakesEot = d.TakesEot;
    rec.BlockCount = d.BlockCount;
    rec.HasEraseUnits = d.HasEraseUnits;
    // A chip without erase units has none: nothing of an earlier description
    // is kept.
    rec.EraseUnitCount = static_cast<std::int32_t>(d.EraseUnitSizes.size());
    rec.EraseUnits.clear();
    rec.EraseUnits.reserve(d.EraseUnitSizes.size() + 1);
    for (std::int64_t size : d.EraseUnitSizes) rec.EraseUnits.push_back(EraseUnit{size, false});
    rec.EraseUnits.push_back(EraseUnit{});  // the spare entry after the last unit
    // Emptied and regrown in place: default-made slots, no copies, and the
    // table's storage is kept when the chip describes itself again.
    rec.Blocks.clear();
    rec.Blocks.resize(static_cast<std::size_t>(d.BlockCount) + 1);
  }
}

ChipsRead ChipQuery::QueryChips() {
  ChipsRead read;
  InstrumentPicture& pic = c_.Pic;
  pic.CodeVersion = VersionTriple{};
  pic.SerialNumber = 0;
  pic.FoundProductID = 0;

  // The bound is read for every chip: chip 0's answer sets ChipCount.
  for (int i = 0; i <= pic.ChipCount - 1; ++i) {
    if (i >= static_cast<int>(pic.Chips.size())) break;
    if (!pic.Chip(i).Present) continue;

    QueryTable table;
    table.Records = static_cast<int>(pic.Chips.size());
    table.ChipCount = pic.ChipCount;
    table.MayBeAbsent = c_.State.ChipMayBeAbsent;
    const QueryReply reply = c_.Link.Query(i, table, MayBeAbsent(i));
    TakeChipNotices(pic, reply.Notices);
    if (!reply.Refusal.empty()) {
      read.Refusal = reply.Refusal;
    } else {
      for (const ChipNotice& n : reply.Notices) {
        if (n.Absent) continue;
        read.Refusal.clear();
        read.Described = true;
      }
    }

    // A chip that may be missing and was reported missing is passed over.
    if (i >= static_cast<int>(pic.Chips.size())) break;
    if (MayBeAbsent(i) && !pic.Chip(i).Present) continue;

    if (!reply.Acknowledged()) {
      if (!c_.State.InstrumentDetected) {
        // Nothing on this port has answered: let the caller try the next one.
        read.Reason =
            std::string(reply.StrayControl ? "Unintelligible data received" : "No instrument detected.") +
            kAdvice;
        return read;
      }
      Fail(read, "Unable to communicate with chip #" + std::to_string(i + 1));
      return read;
    }
    c_.State.InstrumentDetected = true;

    const std::optional<std::string> image = ReadDatamap(i);
    if (!image) {
      Fail(read, "Connection with device has been lost!");
      return read;
    }
    TakeDatamap(*image, i);
  }

  c_.Link.SetConnected(true);
  c_.Link.SetSessionActive(false);
  read.Ok = true;
  return read;
}

}  // namespace lagunor
