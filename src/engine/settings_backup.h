#pragma once
// A settings backup: the instrument's EEPROM settings (sections 9 and 30,
// every block their datamap rows cover) read back and written as a package
// that the ordinary update restores exactly.
//
// What each section's version makes the update do with it:
// - section 9 carries its record size negated: the update then writes the
//   backup's record whole, with a fresh checksum, whatever the instrument
//   holds, and the row states the size again (restored onto the
//   instrument it names at the code version it names; else restored into
//   the instrument's record as section 30 is);
// - section 30 carries its record size: a settings-backup package restores
//   the backup's data into the instrument's record (the instrument keeps its
//   record size, and on products 1 and 4 bytes 33 and 34 of the first block).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "instrument/chip_table.h"

namespace lagunor::engine {

// One section the backup holds.
struct BackedUpSection {
  int Chip = 0;  // index, from 0
  std::int32_t ID = 0;
  std::string Name;
  std::int32_t Version = 0;  // as written in the package
  std::int32_t Start = 0;
  std::int32_t Length = 0;
};

struct SettingsBackup {
  bool Ok = false;
  bool NothingToSave = false;  // !ok because the instrument holds no settings
  std::string Reason;  // why there is no backup, when !ok
  std::string Text;    // the package, lines ended by CR LF
  std::vector<BackedUpSection> Sections;
};

// Reads every block of the instrument's EEPROM sections through `blocks` and
// builds the package for `product_id`, its last line naming the instrument
// (product, serial number, code version) and `saved_at` (UTC, as
// "2026-12-14T03:34:54Z"). Refuses (ok false, a reason) an
// instrument without EEPROM settings, a row the engine could not restore
// exactly (outside its chip, records that do not fit their blocks or are too
// short for their checksum), and a block that cannot be read or reads as
// something other than 64 bytes. Rows of no blocks, and rows whose records
// are their checksum alone, hold no settings and are left out.
SettingsBackup MakeSettingsBackup(const InstrumentPicture& pic, BlockSource& blocks, std::int32_t product_id,
                                  const std::string& saved_at);


// The record size of an installed EEPROM section on an instrument whose code
// version is `code`: old instruments state another one for section 9 than
// they hold.
std::int32_t EepromRecordSize(const VersionTriple& code, std::int32_t id, std::int32_t stated);

}  // namespace lagunor::engine
