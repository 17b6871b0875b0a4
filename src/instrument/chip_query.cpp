// Reading the instrument: a 'Q' to every present chip, an 'R' for every
// datamap block, and the decoding of each datamap.
#include <string>

#include "shell/core.h"

namespace lagunor {

const char* const ChipQuery::kAdvice =
    "\r\n\r\nPlease try again. If problems persist, close any other programs"
    "\r\nthat might be using the comm port, double-check your wiring,"
    "\r\nand as a last resort, try a different PC.";

bool ChipQuery::MayBeAbsent(int chip) const {
  return chip >= 0 && chip < static_cast<int>(c_.app.ChipMayBeAbsent.size()) &&
         c_.app.ChipMayBeAbsent[static_cast<std::size_t>(chip)];
}

std::string ChipQuery::Fail(const std::string& reason) {
  c_.progress.AbortUpload(reason);
  c_.app.SessionActive = false;
  c_.disconnection.Disconnect();
  return reason + kAdvice;
}

bool ChipQuery::ReadDatamap(int chip, std::string& image) {
  // The chip record may move while a reply is handled (chip 0's description
  // resizes the table), so it is looked up afresh after every exchange.
  const std::int64_t start = c_.pic.Chip(chip).DatamapStart;
  const std::int64_t blocks = c_.pic.Chip(chip).DatamapBlocks;
  image.clear();
  for (std::int64_t b = 0; b < blocks; ++b) {
    // Block numbers are 16 bits on the wire.
    std::string hex;
    if (!c_.sender.ReadBlockHex(chip, start + b, hex)) return false;
    image += hex;
  }
  return true;
}

std::string ChipQuery::QueryChips() {
  InstrumentPicture& pic = c_.pic;
  LinkState& link = c_.link;
  pic.CodeVersion = VersionTriple{};
  pic.SerialNumber = 0;
  pic.FoundProductID = 0;

  // The bound is read for every chip: chip 0's answer sets ChipCount.
  for (int i = 0; i <= pic.ChipCount - 1; ++i) {
    if (i >= static_cast<int>(pic.Chips.size())) break;
    if (!pic.Chip(i).Present) continue;

    link.TxPacket[0] = wire::kQuery;
    link.TxPacket[1] = static_cast<std::uint8_t>(i);
    link.ProbingChip = MayBeAbsent(i);
    link.AwaitingChipInfo = true;
    link.CollectingPacket = true;
    c_.sender.SendPacket();
    link.ProbingChip = false;

    // A chip that may be missing and was reported missing is passed over.
    if (i >= static_cast<int>(pic.Chips.size())) break;
    if (MayBeAbsent(i) && !pic.Chip(i).Present) continue;

    if (!link.PacketAcknowledged) {
      if (!c_.app.InstrumentDetected) {
        // Nothing on this port has answered: let the caller try the next one.
        return std::string(link.StrayControl ? "Unintelligible data received" : "No instrument detected.") +
               kAdvice;
      }
      return Fail("Unable to communicate with chip #" + std::to_string(i + 1));
    }
    c_.app.InstrumentDetected = true;

    std::string image;
    if (!ReadDatamap(i, image)) return Fail("Connection with device has been lost!");
    DecodeDatamap(image, i);
  }

  c_.app.Connected = true;
  c_.app.SessionActive = false;
  return "Success";
}

}  // namespace lagunor
