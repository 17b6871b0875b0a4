// Section CRCs and loader verification: every section this upload changed
// gets the CRC of the bytes that will be in flash, and a first-version
// loader must have a known-good CRC.
#include <array>
#include <string>

#include "engine/datamap_image.h"
#include "engine/known_loaders.h"
#include "engine/section.h"

namespace lagunor::engine {

namespace {

constexpr std::array<KnownLoader, 5> kKnownLoaders = {{
    {0, 19, 0x6445, -1, "Bad Loader CRC on PSoC1. (Bad CRC is "},
    {1, 20, 0xFD82, 0x23F5, "Bad Loader CRC on PSoC2. (Bad CRC is "},
    {2, 21, 0xEE8A, 0x5A3A, "Bad Loader CRC on PSoC3. (Bad CRC is "},
    {3, 22, 0x53A5, -1, "Bad Loader CRC on PSoC4. (Bad CRC is "},
    {4, 23, 0x6098, -1, "Bad Loader CRC on PSoC5. (Bad CRC is "},
}};

// Slots of a changed section that hold no data (a section that grows keeps
// what the instrument has there) are read first, so the CRC is that of the
// flash after the update (as an earlier run of this update listed them, when
// one did). Only those an earlier run listed are marked for writing.
Outcome FillFromInstrument(Pass& pass, int c, const DatamapEntry& e) {
  ChipRecord& chip = pass.Pic.Chip(c);
  if (e.Length <= 0) return Outcome::Ok();
  if (e.StartBlock < 0 || static_cast<std::int64_t>(e.StartBlock) + e.Length > chip.BlockCount) {
    return Outcome::Cancel("Section \"" + SectionName(e.SectionID) + "\" (section ID " + std::to_string(e.SectionID) +
                           ") would lie outside chip " + std::to_string(c + 1) + " (blocks " +
                           std::to_string(e.StartBlock) + " to " +
                           std::to_string(static_cast<std::int64_t>(e.StartBlock) + e.Length - 1) + " of " +
                           std::to_string(chip.BlockCount) + "). Nothing was written to the instrument.");
  }
  for (std::int32_t b = e.StartBlock; b < e.StartBlock + e.Length; ++b) {
    if (IsBlockHex(chip.Blocks[static_cast<std::size_t>(b)].Hex)) continue;
    // A block an earlier run of this update listed is written again with
    // that data, so that the flash holds what the CRC is taken over.
    if (Outcome o = TakeBlock(pass, c, b, c, b, ListedBefore(pass, c, b)); !o.Succeeded) return o;
  }
  return Outcome::Ok();
}

Outcome VerifyLoader(int c, DatamapEntry& e) {
  const KnownLoader* k = FindKnownLoader(c, e.SectionID);
  switch (CheckLoader(c, e.SectionID, e.Version, static_cast<std::uint16_t>(e.CRC))) {
    case LoaderVerdict::kNotChecked:
    case LoaderVerdict::kVersion1:
      return Outcome::Ok();
    case LoaderVerdict::kVersion2:
      e.Version = 2;
      return Outcome::Ok();
    case LoaderVerdict::kBad:
      break;
  }
  return Outcome::Fail(std::string(k->Failure) + std::to_string(e.CRC) + ")\r\n" +
                       "Please write down this error message and call Orvane technical support");
}

}  // namespace

const KnownLoader* FindKnownLoader(int chip, std::int32_t id) {
  for (const KnownLoader& k : kKnownLoaders)
    if (k.Chip == chip && k.ID == id) return &k;
  return nullptr;
}

LoaderVerdict CheckLoader(int chip, std::int32_t id, std::int32_t version, std::uint16_t crc) {
  const KnownLoader* k = FindKnownLoader(chip, id);
  if (k == nullptr || version != 1) return LoaderVerdict::kNotChecked;
  if (crc == k->Version1) return LoaderVerdict::kVersion1;
  if (k->Version2 >= 0 && crc == k->Version2) return LoaderVerdict::kVersion2;
  return LoaderVerdict::kBad;
}

Outcome FinishDatamaps(Pass& pass) {
  InstrumentPicture& pic = pass.Pic;
  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;

    // Loader rewriters have done their work by the time the datamap counts.
    for (std::int32_t id : {24, 25, 26, 27, 28, 33})
      while (FindEntry(chip, id) >= 0) RemoveEntry(chip, id);

    DatamapImage image(chip.EntryCount);
    for (int j = 0; j < chip.EntryCount; ++j) {
      DatamapEntry& e = chip.Entries[static_cast<std::size_t>(j)];
      if (!IsIdentitySection(e.SectionID) && e.Pending) {
        if (!e.CrcGiven) {
          if (Outcome o = FillFromInstrument(pass, c, e); !o.Succeeded) return o;
          e.CRC = ChipBlocksCrc(pic, c, e.StartBlock, e.Length);
        }
        if (e.Version == 1 && e.SectionID >= 19 && e.SectionID <= 23) {
          if (Outcome o = VerifyLoader(c, e); !o.Succeeded) return o;
        }
      }
      if (Outcome o = image.Append(c, e); !o.Succeeded) return o;
    }
    if (Outcome o = image.WriteBack(chip); !o.Succeeded) return o;
  }
  return Outcome::Ok();
}

}  // namespace lagunor::engine
