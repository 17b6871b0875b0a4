#pragma once
// One package section as the preparation pass reads it, and the per-section
// working values of the version policy and the carry-over. Internal to the
// engine.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/pass.h"
#include "package/line_reader.h"

namespace lagunor::engine {

// The calibration table whose format changed with code 1.2.0, and its chip.
inline constexpr std::int32_t kPsoc2CalTable = 6;
inline constexpr int kPsoc2CalChip = 1;

struct SectionRecord {
  char Kind = 'W';  // 'W', 'M' or 'N'
  std::int64_t ID = 0;
  std::string Name;
  bool OverwriteExisting = true;
  std::int64_t Version = 0;
  std::int64_t Chip = 0;  // index, from 0
  std::array<std::int64_t, 4> Numbers{};
  std::int64_t StartBlock = 0;
  std::int64_t Length = 0;
  std::int64_t NoTruncate = 0;
};

// Where a section's ID was found: chip and row, or none.
struct Location {
  int Chip = -1;
  int Entry = -1;
  bool Found() const { return Chip >= 0; }
};

// The working values of one section between placement and entry update.
struct Placement {
  int TargetEntry = -1;        // row on the target chip the section becomes
  std::int64_t TargetLength = 0;  // that row's length before the update
  Location Prior;
  std::int64_t OldStart = 0;
  std::int64_t OldLength = 0;
  bool Write = false;
  bool ChipPresent = false;
  bool RewriteLoader = false;
};

// What placement decided.
enum class Placed { Go, Keep, Delete };

// The loader a loader rewriter serves.
std::int32_t LoaderServedBy(std::int32_t rewriter);

// Version policy: the identity rules of a bare entry (code and Vexa version),
// and the placement of every section.
Outcome ApplyIdentity(Pass& pass, const SectionRecord& s);
Placed Place(Pass& pass, SectionRecord& s, Placement& p);
// The entry update after the data, and the rewrite request.
void UpdateEntry(Pass& pass, SectionRecord& s, const Placement& p);

// What a settings backup restores, decided before its sections are taken:
// the instrument it names must be this one (unless the settings say to
// restore onto another); a backup that names none is restored when the user
// says it is this instrument's. A backup saved at this instrument's code
// version writes its EEPROM record back at the size it was saved; otherwise
// (another code version, or none named) the record is restored into the
// record the instrument holds now, as the Roraz7 EEPROM's always is.
Outcome CheckBackupInstrument(Pass& pass, const package::Package& package);

// Serial number: refuses a package that would change it.
Outcome CheckSerialNumber(Pass& pass, const SectionRecord& s);

// Carry-over. The calibration conversion is decided by the code-version
// section and done when the whole package is merged.
bool CalibrationConversionDue(const Pass& pass);
Outcome PlanCalibrationConversion(Pass& pass);
Outcome ConvertCalibration(Pass& pass);
// Refuses an EEPROM section that would leave records whose checksum does
// not hold for the size the datamap states: records that do not fit their
// blocks, records moved at another size, a row without records.
Outcome CheckEepromRecords(const Pass& pass, const SectionRecord& s, const Placement& p);
Outcome CarryOver(Pass& pass, const SectionRecord& s, const Placement& p);
// A settings backup's EEPROM section restored into the record the instrument
// holds now (the backup's data, then the instrument's beyond it, and the
// instrument's record size), rather than written at the size it was saved.
bool RestoresIntoInstalledRecord(const Pass& pass, std::int64_t id);
// Refuses such a section when the instrument has no record to restore into.
Outcome CheckRestoreTarget(const Pass& pass, const SectionRecord& s, const Placement& p);
// The size of an installed EEPROM record: old instruments state another
// one for section 9 than they hold.
std::int32_t InstalledEepromSize(const Pass& pass, std::int32_t id, std::int32_t stated);
void AdjustOldEepromSize(Pass& pass, const Placement& p);

// Refuses a final picture in which a section written by this update (a
// loader rewriter included) shares blocks with another section or with its
// chip's datamap, or a chip is left without datamap rows.
Outcome CheckLayout(const Pass& pass);

// Merges the data lines of a written EEPROM section, block by block.
class EepromMerge {
 public:
  EepromMerge(Pass& pass, SectionRecord& s, const Placement& p) : pass_(pass), s_(s), p_(p) {}
  // Data line `line` of block `index` of the section.
  Outcome Block(std::int64_t index, std::string_view line);
  // After the last data line: a CRC byte still waiting for its block fails.
  Outcome Finish();

 private:
  // A record starts at block `index` of the section.
  bool RecordStart(std::int64_t index) const;
  // The instrument's record size, 0 when the instrument has none.
  std::int64_t InstalledSize() const;
  // The CRC byte the last block had no room for, as the start of this one.
  std::string TakeWaitingCrcByte();
  // Appends the record's CRC to the record and to `block`; its second byte
  // waits for the next block when `block` is full.
  void AppendCrc(std::string& block);

  Pass& pass_;
  SectionRecord& s_;
  const Placement& p_;
  std::int64_t block_in_record_ = 0;  // index of the block within its record
  std::string record_;                // bytes of the record so far
  bool crc_byte_waits_ = false;       // the CRC's second byte waits for the next block
  char waiting_crc_byte_ = 0;
  std::int64_t backup_size_ = -1;     // a restore: the backup's record size, once known
};

}  // namespace lagunor::engine
