// Calibration and user data carry-over: the instrument's own data read back
// into the new layout, the PSoC 2 calibration table conversion, the EEPROM
// size of old instruments and the EEPROM merge with fresh record checksums.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/section.h"
#include "engine/settings_backup.h"
#include "link/hex.h"
#include "package/numeric.h"

namespace lagunor::engine {

namespace {

constexpr int kBlockBytes = 64;
constexpr unsigned char kFill = 0x30;

// The EEPROM sections: the EEPROM and the Roraz7 EEPROM.
constexpr std::int32_t kEepromSection = 9;
constexpr std::int32_t kRoraz7EepromSection = 30;

// Records of section 9 start at blocks 0 and 2 of the section, those of the
// other EEPROM sections at blocks 0 and 64.
constexpr std::int64_t kSecondRecordBlock = 64;
constexpr std::int64_t kEepromSecondRecordBlock = 2;

std::int64_t SecondRecordBlock(std::int64_t id) {
  return id == kEepromSection ? kEepromSecondRecordBlock : kSecondRecordBlock;
}

// Bytes of a hex text (pairs of digits); an unreadable text gives no bytes.
std::string BytesOf(std::string_view hex) {
  std::string out;
  if (!IsBlockHex(hex)) return out;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(HexDigitValue(hex[2 * i]) * 16 + HexDigitValue(hex[2 * i + 1]));
  return out;
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) out += ByteToHex(static_cast<std::uint8_t>(b));
  return out;
}

std::uint16_t RecordCrc(std::string_view record) {
  // Over every byte of the record before the CRC except the first.
  if (record.size() <= 1) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(record.data());
  return ShiftInCrc(std::span<const std::uint8_t>(p + 1, record.size() - 1));
}

}  // namespace

namespace {

const VersionTriple kCalFormatChange{1, 2, 0};

// Every condition of the conversion but the one on the saved code version.
bool ConvertedCodeVersion(const Pass& pass) {
  return pass.Settings.ProductID == 16 && CompareVersions(pass.Pic.CodeVersion, kCalFormatChange) >= 0 &&
         pass.SavedCodeVersion.Major >= 1 && !pass.OverwriteAll;
}

}  // namespace

bool CalibrationConversionDue(const Pass& pass) {
  return ConvertedCodeVersion(pass) && CompareVersions(pass.SavedCodeVersion, kCalFormatChange) < 0;
}

namespace {

// The table's first block: five signed bytes keep a quarter of their value.
void QuarterCalibrationBytes(std::string& hex) {
  for (int at : {20, 22, 23, 25, 28}) {
    std::string error;
    const std::int32_t v = HexToLong32(SafeMid(hex, 2 * at + 1, 2), error);
    const auto q = static_cast<std::int32_t>(numeric::RoundHalfEven(v / 4.0));
    hex.replace(static_cast<std::size_t>(2 * at), 2, ToHexBytes(q, 1));
  }
}

// The table's row in the new datamap: on chip 2, else on the first chip
// that has one. False when the package deleted it.
bool FindCalTable(InstrumentPicture& pic, int& chip, int& row) {
  const int chips = pic.PresentChips();
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < chips; ++c) {
      if ((round == 0) != (c == kPsoc2CalChip)) continue;
      const int j = FindEntry(pic.Chip(c), kPsoc2CalTable);
      if (j < 0) continue;
      chip = c;
      row = j;
      return true;
    }
  }
  return false;
}

}  // namespace

Outcome PlanCalibrationConversion(Pass& pass) {
  using Conversion = Pass::CalConversion;
  if (CalibrationConversionDue(pass)) {
    if (!pass.CalTableFound) return Outcome::Fail(msg::kNoPsoc2Cal);
    pass.CalConvert = Conversion::Due;
    return Outcome::Ok();
  }
  // An instrument that reads 1.2.0 already may still hold its old table: an
  // update to 1.2.0 cut short after the master's datamap, before the
  // table's (ConvertCalibration).
  pass.CalConvert = ConvertedCodeVersion(pass) ? Conversion::IfInterrupted : Conversion::None;
  return Outcome::Ok();
}

// Runs once the whole package is merged, so that the order of the sections
// does not matter: the instrument's table, read from where the instrument's
// datamap places it, goes converted to where the new datamap places it. The
// converted first block is written after every other block but the
// datamaps. An earlier run of this update that was cut short listed the
// table's new place with the table converted: the pass ends by putting back
// every block such a run listed, so the table is never converted twice,
// whatever the instrument holds now (half of an erase unit erased, the table
// converted in place, the master stating 1.2.0 already).
Outcome ConvertCalibration(Pass& pass) {
  using Conversion = Pass::CalConversion;
  InstrumentPicture& pic = pass.Pic;
  if (pass.CalConvert == Conversion::None || !pass.CalTableFound) return Outcome::Ok();
  // A table the package brings itself is taken as it is.
  if (pass.CalTableSetBy == 'W' || pass.CalTableSetBy == 'N') return Outcome::Ok();
  int d = 0;
  int j = 0;
  if (!FindCalTable(pic, d, j)) return Outcome::Ok();

  const ChipRecord& source = pic.Chips[kPsoc2CalChip];
  const std::int32_t start = pass.CalTableStart;
  const std::int32_t length = pass.CalTableLength;
  if (start < 0 || static_cast<std::int64_t>(start) + length > source.BlockCount) {
    return Outcome::Cancel("The instrument's datamap places the PSoC 2 calibration table outside chip 2. Nothing was "
                           "written to the instrument.");
  }
  ChipRecord& dest = pic.Chip(d);
  DatamapEntry& e = dest.Entries[static_cast<std::size_t>(j)];
  const std::int32_t to = e.StartBlock;
  const std::int32_t n = std::min(length, e.Length);
  if (n <= 0) return Outcome::Ok();
  if (to < 0 || static_cast<std::int64_t>(to) + n > dest.BlockCount) {
    return Outcome::Cancel("The PSoC 2 calibration table would lie outside chip " + std::to_string(d + 1) +
                           ". Nothing was written to the instrument.");
  }
  // The instrument states 1.2.0 already: only the table of an update to
  // 1.2.0 cut short before the table's row is still to be stated.
  if (pass.CalConvert == Conversion::IfInterrupted && !ListedBefore(pass, d, to)) return Outcome::Ok();

  // These reads are not interrupted by closing the window.
  for (std::int32_t b = 0; b < n; ++b) {
    if (Outcome o = TakeBlock(pass, kPsoc2CalChip, start + b, d, to + b, true); !o.Succeeded) return o;
  }
  BlockSlot& first = dest.Blocks[static_cast<std::size_t>(to)];
  QuarterCalibrationBytes(first.Hex);
  first.Pending = true;
  pass.LateBlocks.emplace_back(d, to);
  e.Version = 1;
  e.Pending = true;
  e.CrcGiven = false;
  return Outcome::Ok();
}

Outcome CheckEepromRecords(const Pass& pass, const SectionRecord& s, const Placement& p) {
  const auto id = static_cast<std::int32_t>(s.ID);
  if (!IsEeprom(id) || !p.Write) return Outcome::Ok();
  if (!pass.Pic.Chip(s.Chip).Present) return Outcome::Ok();
  const std::string section = "Section \"" + s.Name + "\" (section ID " + std::to_string(id) + ") of the update package";
  const std::string nothing = " Nothing was written to the instrument.";
  const DatamapEntry* installed =
      p.Prior.Found()
          ? &pass.Pic.Chip(p.Prior.Chip).Entries[static_cast<std::size_t>(p.Prior.Entry)]
          : nullptr;
  // The record size the datamap will state: the package's, or the
  // instrument's for a restored backup and for records it holds larger.
  std::int64_t size = std::llabs(s.Version);
  if (s.Kind == 'N') return Outcome::Cancel(section + " states an EEPROM row without its records." + nothing);
  if (s.Kind == 'M') {
    // Records moved as they are keep their size.
    if (!installed) return Outcome::Cancel(section + " would move EEPROM records, but the instrument has none." + nothing);
    const std::int64_t held = InstalledEepromSize(pass, id, installed->Version);
    if (held != size) {
      return Outcome::Cancel(section + " would move EEPROM records of " + std::to_string(held) + " bytes and state " +
                             std::to_string(size) + "; only a \"W\" section changes their size." + nothing);
    }
  }
  if (RestoresIntoInstalledRecord(pass, id)) {
    if (!installed) return Outcome::Ok();  // refused with the data lines
    size = std::llabs(static_cast<std::int64_t>(InstalledEepromSize(pass, id, installed->Version)));
  } else if (s.Kind == 'W' && installed && s.Version >= 2) {
    // Records the instrument holds larger than the package's stay whole.
    size = std::max<std::int64_t>(size, InstalledEepromSize(pass, id, installed->Version));
  }
  if (size == 0 || s.Length <= 0) return Outcome::Ok();  // no record: its blocks are blanked
  if (size < 2) {
    return Outcome::Cancel(section + " holds EEPROM records of " + std::to_string(size) +
                           " byte, too short for their 2-byte checksum." + nothing);
  }
  const std::int64_t starts[] = {0, SecondRecordBlock(id)};
  for (std::size_t r = 0; r < 2 && starts[r] < s.Length; ++r) {
    const std::int64_t end = (r == 0 && starts[1] < s.Length) ? starts[1] : s.Length;
    const std::int64_t room = (end - starts[r]) * kBlockBytes;
    if (size > room) {
      return Outcome::Cancel(section + " holds EEPROM records of " + std::to_string(size) +
                             " bytes, but the record at block " + std::to_string(starts[r]) +
                             " of the section has room for " + std::to_string(room) + " bytes." + nothing);
    }
  }
  return Outcome::Ok();
}

bool RestoresIntoInstalledRecord(const Pass& pass, std::int64_t id) {
  if (!pass.SettingsBackup || !IsEeprom(static_cast<std::int32_t>(id))) return false;
  return id != kEepromSection || !pass.BackupAtSavedSize;
}

Outcome CheckRestoreTarget(const Pass& pass, const SectionRecord& s, const Placement& p) {
  if (!RestoresIntoInstalledRecord(pass, s.ID) || p.Prior.Found()) return Outcome::Ok();
  if (s.ID == kRoraz7EepromSection) {
    return Outcome::Cancel(
        "This settings backup holds Roraz7 EEPROM settings, but the instrument has no Roraz7 EEPROM section to "
        "restore them into. Nothing was written to the instrument.");
  }
  return Outcome::Cancel("This settings backup holds EEPROM settings saved at another code version than the "
                         "instrument's, and the instrument has no EEPROM section to restore them into. Nothing was "
                         "written to the instrument.");
}

Outcome CarryOver(Pass& pass, const SectionRecord& s, const Placement& p) {
  InstrumentPicture& pic = pass.Pic;
  const auto id = static_cast<std::int32_t>(s.ID);
  const bool qualifies =
      s.Kind == 'M' || (s.Kind == 'W' && p.ChipPresent &&
                        (IsEeprom(id) || p.RewriteLoader || (IsLoaderRewriter(id) && !p.Prior.Found() && s.Version == 1)));
  if (!qualifies) return Outcome::Ok();

  if (p.OldLength > s.Length && s.NoTruncate != 0) return Outcome::Fail(msg::kNoTruncate);

  const int from = p.Prior.Found() ? p.Prior.Chip : static_cast<int>(s.Chip);
  const int to = static_cast<int>(s.Chip);
  const std::int64_t n = std::min(p.TargetLength, s.Length);
  if (n <= 0) return Outcome::Ok();
  const ChipRecord& source = pic.Chip(from);
  const ChipRecord& target = pic.Chip(to);
  if (p.OldStart < 0 || p.OldStart + n > source.BlockCount) {
    return Outcome::Cancel("The instrument's datamap places section \"" + s.Name + "\" (section ID " + std::to_string(id) +
                           ") outside chip " + std::to_string(from + 1) + ", so its data cannot be carried over. "
                           "Nothing was written to the instrument.");
  }
  if (s.StartBlock + n > target.BlockCount) {
    return Outcome::Cancel("Section \"" + s.Name + "\" (section ID " + std::to_string(id) +
                           ") of the update package does not fit chip " + std::to_string(to + 1) + ": it needs block " +
                           std::to_string(s.StartBlock + n - 1) + ", and the chip has " +
                           std::to_string(target.BlockCount) + " blocks. Nothing was written to the instrument.");
  }
  // A section this package has placed already (a section moved twice) is
  // not on the instrument where its row now says: the blocks this update is
  // still to write there hold nothing of it yet.
  if (p.Prior.Found() && pic.Chip(from).Entries[static_cast<std::size_t>(p.Prior.Entry)].Pending) {
    const BlockTable& blocks = pic.Chip(from).Blocks;
    for (std::int64_t b = 0; b < n; ++b) {
      if (!blocks[static_cast<std::size_t>(p.OldStart + b)].Pending) continue;
      const std::string where = n == 1 ? "block " + std::to_string(p.OldStart)
                                       : "blocks " + std::to_string(p.OldStart) + " to " +
                                             std::to_string(p.OldStart + n - 1);
      return Outcome::Cancel("Section \"" + s.Name + "\" (section ID " + std::to_string(id) +
                             ") of the update package would carry its data over from " + where + " of chip " +
                             std::to_string(from + 1) +
                             ", where an earlier section of the package places it and the instrument does not hold "
                             "it yet; an update moves a section once at most. Nothing was written to the instrument.");
    }
  }
  for (std::int64_t b = 0; b < n; ++b) {
    const std::int64_t dest = s.StartBlock + b;
    if (p.RewriteLoader && pic.Chip(to).Blocks[static_cast<std::size_t>(dest)].Pending) continue;
    if (pass.Io.ProgressWindowClosed()) return Outcome::Fail(msg::kCanceled);
    if (Outcome o = TakeBlock(pass, from, p.OldStart + b, to, dest, true); !o.Succeeded) return o;
  }
  return Outcome::Ok();
}

std::int32_t InstalledEepromSize(const Pass& pass, std::int32_t id, std::int32_t stated) {
  return EepromRecordSize(pass.SavedCodeVersion, id, stated);
}

std::int32_t EepromRecordSize(const VersionTriple& v, std::int32_t id, std::int32_t stated) {
  if (id != kEepromSection || v.Major != 1) return stated;
  if (v.Minor == 0) return v.Build <= 2 ? 21 : 27;
  if (v.Minor == 1 || v.Minor == 2) return 28;
  return stated;
}

void AdjustOldEepromSize(Pass& pass, const Placement& p) {
  DatamapEntry& e =
      pass.Pic.Chip(p.Prior.Chip).Entries[static_cast<std::size_t>(p.Prior.Entry)];
  e.Version = InstalledEepromSize(pass, kEepromSection, e.Version);
}

namespace {

// Every record ends in its CRC, two bytes, high first.
constexpr std::int64_t kCrcBytes = 2;

// The data bytes (the bytes before the CRC) of a record of `size` bytes
// that lie in or after its block `block_in_record`.
std::int64_t DataBytesFrom(std::int64_t size, std::int64_t block_in_record) {
  return size - kBlockBytes * block_in_record - kCrcBytes;
}

// A settings restore on these products keeps two bytes of the first block
// of the instrument's record.
constexpr std::size_t kInstrumentBytesAt = 33;
constexpr std::size_t kInstrumentBytesCount = 2;

bool KeepsInstrumentBytes(std::int32_t product) { return product == 1 || product == 4; }

// A block of a record the update writes: the user's bytes, then the
// package's defaults for the rest of the data of the new record of `stated`
// bytes. `installed` is the instrument's record size.
std::string UpgradeBlock(std::string block, const std::string& package, std::int64_t stated, std::int64_t installed,
                         bool has_installed, std::int64_t block_in_record) {
  if (stated <= 0 || !has_installed) {
    block.clear();
  } else if (installed >= stated) {
    // The user's settings stay as they are.
  } else {
    // The record grows: all of the user's data bytes, without their old
    // checksum.
    const std::int64_t kept = DataBytesFrom(installed, block_in_record);
    if (kept <= 0) block.clear();
    else if (kept < kBlockBytes) block.resize(std::min<std::size_t>(block.size(), static_cast<std::size_t>(kept)));
  }
  const std::int64_t data = DataBytesFrom(std::llabs(stated), block_in_record);
  if (data > 0 && block.size() < kBlockBytes) {
    const auto upto = static_cast<std::size_t>(std::min<std::int64_t>(data, kBlockBytes));
    if (block.size() < upto && upto <= package.size()) block += package.substr(block.size(), upto - block.size());
  }
  return block;
}

// A block of a settings backup's record of `backup` bytes restored into the
// instrument's record of `installed` bytes: the backup's data, then the
// instrument's data beyond it.
std::string RestoreBlock(std::string old, const std::string& package, std::int64_t backup, std::int64_t installed,
                         std::int64_t block_in_record, bool keep_instrument_bytes) {
  const std::int64_t old_data = DataBytesFrom(std::llabs(installed), block_in_record);
  if (old_data <= kBlockBytes) {
    old.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(old_data, 0, static_cast<std::int64_t>(old.size()))));
  }
  const std::int64_t backup_data = DataBytesFrom(backup, block_in_record);
  std::string block;
  if (backup_data > kBlockBytes) {
    block = package;
  } else {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(backup_data, 0));
    block = package.substr(0, std::min(keep, package.size()));
    if (old.size() > keep) block += old.substr(keep);
  }
  constexpr std::size_t kInstrumentBytesEnd = kInstrumentBytesAt + kInstrumentBytesCount;
  if (keep_instrument_bytes && block_in_record == 0 && old.size() >= kInstrumentBytesEnd &&
      block.size() >= kInstrumentBytesEnd) {
    block.replace(kInstrumentBytesAt, kInstrumentBytesCount, old, kInstrumentBytesAt, kInstrumentBytesCount);
  }
  return block;
}

}  // namespace

bool EepromMerge::RecordStart(std::int64_t index) const {
  return index == 0 || index == SecondRecordBlock(s_.ID);
}

std::int64_t EepromMerge::InstalledSize() const {
  if (!p_.Prior.Found()) return 0;
  return pass_.Pic.Chip(p_.Prior.Chip).Entries[static_cast<std::size_t>(p_.Prior.Entry)].Version;
}

std::string EepromMerge::TakeWaitingCrcByte() {
  if (!crc_byte_waits_) return {};
  crc_byte_waits_ = false;
  return std::string(1, waiting_crc_byte_);
}

void EepromMerge::AppendCrc(std::string& block) {
  const std::uint16_t crc = RecordCrc(record_);
  const char high = static_cast<char>(crc >> 8);
  const char low = static_cast<char>(crc & 0xFF);
  record_ += high;
  record_ += low;
  block += high;
  if (block.size() < kBlockBytes) {
    block += low;
  } else {
    // The CRC's second byte belongs to the record's next block.
    crc_byte_waits_ = true;
    waiting_crc_byte_ = low;
  }
}

Outcome EepromMerge::Block(std::int64_t index, std::string_view line) {
  BlockSlot& slot = pass_.Pic.Chip(s_.Chip).Blocks[static_cast<std::size_t>(s_.StartBlock + index)];
  if (RecordStart(index)) {
    if (crc_byte_waits_) return Finish();
    block_in_record_ = 0;
    record_.clear();
  }
  std::string block = TakeWaitingCrcByte();

  const std::string package = BytesOf(line);
  const std::string instrument = BytesOf(slot.Hex);  // the instrument's block, when read
  const std::int64_t installed = InstalledSize();
  // Settings-backup restore into the instrument's record: the Roraz7
  // EEPROM always, the EEPROM when the backup was saved at another code
  // version (else it is written at its size, as its negative version says).
  const bool restore = RestoresIntoInstalledRecord(pass_, s_.ID);
  std::int64_t data_bytes = 0;  // the record's bytes before its CRC
  std::string merged;
  if (!restore) {
    // A record the instrument holds larger than the package's stays whole,
    // and the datamap goes on stating its size.
    if (s_.Version > 0 && p_.Prior.Found() && installed > s_.Version) s_.Version = installed;
    merged = UpgradeBlock(instrument, package, s_.Version, installed, p_.Prior.Found(), block_in_record_);
    data_bytes = std::llabs(s_.Version) - kCrcBytes;
  } else {
    // The backup's record size, the instrument's when that is smaller: the
    // same for every record of the section (a record holds the backup's
    // data bytes, never its checksum or fill).
    if (backup_size_ < 0) {
      backup_size_ = std::llabs(s_.Version);
      if (installed < backup_size_) backup_size_ = installed;
      s_.Version = backup_size_;
    }
    merged = RestoreBlock(instrument, package, std::llabs(backup_size_), installed, block_in_record_,
                          s_.ID == kRoraz7EepromSection && KeepsInstrumentBytes(pass_.Pic.FoundProductID));
    data_bytes = std::llabs(installed) - kCrcBytes;
  }

  record_ += merged;
  block += merged;
  if (block.size() > kBlockBytes) block.resize(kBlockBytes);
  if (block.size() < kBlockBytes && static_cast<std::int64_t>(record_.size()) == data_bytes) {
    AppendCrc(block);
    // A restored record keeps the instrument's size in the datamap.
    if (restore) s_.Version = installed;
  }
  block.resize(kBlockBytes, static_cast<char>(kFill));
  slot.Hex = HexOf(block);
  slot.Pending = true;
  ++block_in_record_;
  return Outcome::Ok();
}

Outcome EepromMerge::Finish() {
  if (!crc_byte_waits_) return Outcome::Ok();
  return Outcome::Cancel("The EEPROM record of section \"" + s_.Name + "\" (section ID " + std::to_string(s_.ID) +
                         ") does not fit its blocks: its checksum would fall outside the record. Nothing was written "
                         "to the instrument.");
}

}  // namespace lagunor::engine
