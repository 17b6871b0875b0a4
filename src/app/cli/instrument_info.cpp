/*
 * Builds the plain-text report of an instrument picture: the identity values first, then each chip
 * with its flags, erase units and a datamap table. DescribeInstrument drives the output. It calls
 * EraseUnits to group erase units, HasVexaVersion to decide whether a Vexa version is printed, and
 * RowValue to decode the rows that carry a value instead of blocks. Counts read from the picture
 * are clamped to the size of the vectors they index, so only stored elements are printed.
 */
#include "app/cli/instrument_info.h"

#include <algorithm>
#include <string>

#include "app/cli/format.h"
#include "instrument/datamap_decode.h"

namespace lagunor::cli {

namespace {

// Merges runs of adjacent units of equal size into "N x S bytes" pieces. For example, sizes 4096,
// 4096, 65536 give "2 x 4096 bytes, 1 x 65536 bytes". Only neighbours merge, so 4096, 65536, 4096
// gives three pieces.
std::string EraseUnits(const ChipRecord& chip) {
  if (!chip.HasEraseUnits) return "none";
  // A set flag with a zero or negative count is told apart from "none".
  if (chip.EraseUnitCount <= 0) return "listed, but none";
  std::string out;
  // Clamped to the stored units, so the loop never indexes past the vector. If the vector is
  // empty, the result is an empty string.
  const int count = std::min<int>(chip.EraseUnitCount, static_cast<int>(chip.EraseUnits.size()));
  for (int i = 0; i < count;) {
    // j scans past every unit equal in size to unit i, and i then jumps to j, so each unit is
    // counted once.
    int j = i;
    while (j < count && chip.EraseUnits[j].Size == chip.EraseUnits[i].Size) ++j;
    if (!out.empty()) out += ", ";
    out += Format("%d x %lld bytes", j - i, static_cast<long long>(chip.EraseUnits[i].Size));
    i = j;
  }
  return out;
}

}  // namespace

std::string FormatVersion(const VersionTriple& v) {
  // Minor and build are padded to two digits but not cut: {1, 123, 4} prints "1.123.04".
  return Format("%d.%02d.%02d", v.Major, v.Minor, v.Build);
}

std::string RowValue(const DatamapEntry& e) {
  // Decoded as the connection takes the identity values.
  InstrumentPicture values;
  // A fresh picture is filled from this one entry, and only the field that matches the entry's
  // section is read back below.
  TakeIdentity(values, e);
  switch (e.SectionID) {
    case kCodeVersionSection: return FormatVersion(values.CodeVersion);
    case kVexaVersionSection: return FormatVersion(values.VexaVersion);
    case kSerialNumberSection: return std::to_string(values.SerialNumber);
    default: return {};
  }
}

bool HasVexaVersion(const InstrumentPicture& pic) {
  // Only the chips counted by PresentChips() are scanned, each entry count clamped to between zero
  // and the stored entries. The scan returns at the first Vexa-version row on any chip.
  for (int i = 0; i < pic.PresentChips(); ++i) {
    const ChipRecord& chip = pic.Chips[i];
    const int entries = std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
    for (int k = 0; k < entries; ++k)
      if (chip.Entries[k].SectionID == kVexaVersionSection) return true;
  }
  return false;
}

std::string DescribeInstrument(const InstrumentPicture& pic) {
  std::string out;
  out += Format("Product ID:    %d\n", pic.FoundProductID);
  out += Format("Serial number: %d\n", pic.SerialNumber);
  out += "Code version:  " + FormatVersion(pic.CodeVersion) + "\n";
  // Without a Vexa-version row, the picture's VexaVersion is no version, so "none" is printed
  // instead.
  out += "Vexa version:  " + (HasVexaVersion(pic) ? FormatVersion(pic.VexaVersion) : std::string("none")) + "\n";
  out += Format("Chips:         %d\n", pic.ChipCount);
  // The header prints ChipCount, while the loop runs over PresentChips(). An absent chip still
  // gets a heading line, then nothing else.
  const int chips = pic.PresentChips();
  for (int i = 0; i < chips; ++i) {
    const ChipRecord& chip = pic.Chips[i];
    out += Format("\nChip %d%s\n", i + 1, chip.Present ? "" : " (absent)");
    if (!chip.Present) continue;
    out += Format("  Blocks:      %d\n", chip.BlockCount);
    out += Format("  Datamap:     block %d, %d block%s\n", chip.DatamapStart, chip.DatamapBlocks,
                  chip.DatamapBlocks == 1 ? "" : "s");
    std::string flags = chip.TakesEot ? "takes EOT" : "no EOT";
    // A chip of exactly 65536 blocks is called out among the flags.
    if (chip.BlockCount == 65536) flags += ", 65536 blocks";
    if (chip.HasEraseUnits) flags += ", erase units";
    out += "  Flags:       " + flags + "\n";
    out += "  Erase units: " + EraseUnits(chip) + "\n";
    out += Format("  Datamap entries: %d\n", chip.EntryCount);
    // The column header is printed only when the count is positive; the rows then use the count
    // clamped to the stored entries.
    if (chip.EntryCount > 0) {
      out += "    Name                    ID  Start  Length  Version    CRC\n";
      const int entries = std::min<int>(chip.EntryCount, static_cast<int>(chip.Entries.size()));
      for (int k = 0; k < entries; ++k) {
        const DatamapEntry& e = chip.Entries[k];
        // A row that carries a value has no blocks, and no CRC over them.
        if (e.SectionID == kSerialNumberSection) {
          // The product is the row's Version divided by 16 in integers: Version 83 prints product
          // 5.
          out += Format("    %-20s %5d  serial number %s, product %d\n", e.Name.c_str(), e.SectionID,
                        RowValue(e).c_str(), e.Version / 16);
          continue;
        }
        if (e.SectionID == kCodeVersionSection || e.SectionID == kVexaVersionSection) {
          out += Format("    %-20s %5d  version %s\n", e.Name.c_str(), e.SectionID, RowValue(e).c_str());
          continue;
        }
        // The CRC is masked to its low 16 bits and printed as four upper-case hex digits. The
        // field widths line up under the header above.
        out += Format("    %-20s %5d  %5d  %6d  %7d  %04X\n", e.Name.c_str(), e.SectionID, e.StartBlock, e.Length,
                      e.Version, static_cast<unsigned>(e.CRC) & 0xFFFFu);
      }
    }
  }
  return out;
}

}  // namespace lagunor::cli
