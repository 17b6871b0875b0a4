#include "app/cli/instrument_info.h"

#include <algorithm>
#include <string>

#include "app/cli/format.h"

namespace lagunor::cli {

namespace {

std::string EraseUnits(const ChipRecord& chip) {
  if (!chip.HasEraseUnits) return "none";
  if (chip.EraseUnitCount <= 0) return "listed, but none";
  std::string out;
  const int count = std::min<int>(chip.EraseUnitCount, static_cast<int>(chip.EraseUnits.size()));
  for (int i = 0; i < count;) {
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
  return Format("%d.%02d.%02d", v.Major, v.Minor, v.Build);
}

std::string DescribeInstrument(const InstrumentPicture& pic) {
  std::string out;
  out += Format("Product ID:    %d\n", pic.FoundProductID);
  out += Format("Serial number: %d\n", pic.SerialNumber);
  out += "Code version:  " + FormatVersion(pic.CodeVersion) + "\n";
  out += "Vexa version:  " + FormatVersion(pic.VexaVersion) + "\n";
  out += Format("Chips:         %d\n", pic.ChipCount);
  const int chips = pic.PresentChips();
  for (int i = 0; i < chips; ++i) {
    const ChipRecord& chip = pic.Chips[i];
    out += Format("\nChip %d%s\n", i + 1, chip.Present ? "" : " (absent)");
    if (!chip.Present) continue;
    out += Format("  Blocks:      %d\n", chip.BlockCount);
    out += Format("  Datamap:     block %d, %d block%s\n", chip.DatamapStart, chip.DatamapBlocks,
                  chip.DatamapBlocks == 1 ? "" : "s");
    std::string flags = chip.TakesEot ? "takes EOT" : "no EOT";
    if (chip.BlockCount == 65536) flags += ", 65536 blocks";
    if (chip.HasEraseUnits) flags += ", erase units";
    out += "  Flags:       " + flags + "\n";
    out += "  Erase units: " + EraseUnits(chip) + "\n";
    out += Format("  Datamap entries: %d\n", chip.EntryCount);
    if (chip.EntryCount > 0) {
      out += "    Name                    ID  Start  Length  Version    CRC\n";
      const int entries = std::min<int>(chip.EntryCount, static_cast<int>(chip.Entries.size()));
      for (int k = 0; k < entries; ++k) {
        const DatamapEntry& e = chip.Entries[k];
        out += Format("    %-20s %5d  %5d  %6d  %7d  %04X\n", e.Name.c_str(), e.SectionID, e.StartBlock, e.Length,
                      e.Version, static_cast<unsigned>(e.CRC) & 0xFFFFu);
      }
    }
  }
  return out;
}

}  // namespace lagunor::cli
