// The settings backup: the EEPROM sections read back and written as a
// settings-backup package.
#include "engine/settings_backup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "engine/section.h"
#include "package/backup_identity.h"

namespace lagunor::engine {

namespace {

constexpr std::int32_t kEepromSection = 9;
constexpr std::int64_t kBlockBytes = 64;
constexpr std::int64_t kCrcBytes = 2;
// The largest value a package field holds.
constexpr std::int64_t kMaxField = 65535;
// The largest record size a section's version line carries.
constexpr std::int64_t kMaxRecordSize = 32767;

// Block indexes, within the section, where its records start.
std::int64_t SecondRecordBlock(std::int32_t id) { return id == kEepromSection ? 2 : 64; }

std::string SectionText(const DatamapEntry& e, int chip) {
  return "section \"" + e.Name + "\" (section ID " + std::to_string(e.SectionID) + ") of chip " +
         std::to_string(chip + 1);
}

// Why the records of a row cannot be restored exactly; empty when they can.
std::string RecordsProblem(const DatamapEntry& e, const ChipRecord& chip, int c, std::int64_t size) {
  const std::string what = "The instrument's " + SectionText(e, c);
  const std::int64_t start = e.StartBlock;
  const std::int64_t length = e.Length;
  if (start < 0 || length < 0 || start + length > chip.BlockCount || start > kMaxField || length > kMaxField) {
    return what + " lies outside the chip's " + std::to_string(chip.BlockCount) + " blocks.";
  }
  if (size < kCrcBytes || size > kMaxRecordSize) {
    return what + " states records of " + std::to_string(size) + " bytes, which cannot hold their 2-byte checksum.";
  }
  const std::int64_t starts[] = {0, SecondRecordBlock(e.SectionID)};
  for (std::size_t r = 0; r < 2 && starts[r] < length; ++r) {
    const std::int64_t end = (r == 0 && starts[1] < length) ? starts[1] : length;
    const std::int64_t room = (end - starts[r]) * kBlockBytes;
    if (size > room) {
      return what + " states records of " + std::to_string(size) + " bytes, but the record at block " +
             std::to_string(starts[r]) + " of the section has room for " + std::to_string(room) + " bytes.";
    }
  }
  return {};
}

bool IsBlockText(const std::string& hex) {
  return hex.size() == static_cast<std::size_t>(2 * kBlockBytes) &&
         std::all_of(hex.begin(), hex.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; });
}

std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// A name line the package line reader gives back as it is: no blanks at its
// ends, never empty.
std::string NameLine(const DatamapEntry& e) {
  std::string name = e.Name;
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return SectionName(e.SectionID);
  name.erase(0, first);
  name.erase(name.find_last_not_of(' ') + 1);
  for (char& ch : name)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return name;
}

}  // namespace

SettingsBackup MakeSettingsBackup(const InstrumentPicture& pic, BlockSource& blocks, std::int32_t product_id,
                                  const std::string& saved_at) {
  SettingsBackup out;
  const char* const eol = "\r\n";
  std::string text = std::string("10") + eol + std::to_string(product_id) + eol + "TYPE=SETTINGSBACKUP" + eol;

  const int chips = pic.PresentChips();
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    const int rows = std::min<int>(chip.EntryCount, static_cast<int>(chip.Entries.size()));
    for (int k = 0; k < rows; ++k) {
      const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(k)];
      if (!IsEeprom(e.SectionID)) continue;
      // The update finds a section by the first row with its ID.
      if (FindEntry(chip, e.SectionID) != k) continue;
      // A row without blocks holds no settings; a section of no blocks in a
      // package would delete it.
      if (e.Length <= 0) continue;
      const std::int64_t size = EepromRecordSize(pic.CodeVersion, e.SectionID, e.Version);
      // Records of their checksum alone hold no settings.
      if (size == kCrcBytes) continue;
      if (std::string problem = RecordsProblem(e, chip, c, size); !problem.empty()) {
        out.Reason = problem;
        return out;
      }

      BackedUpSection b;
      b.Chip = c;
      b.ID = e.SectionID;
      b.Name = NameLine(e);
      // Section 9 forces the backup's record; section 30 is restored into
      // the instrument's record.
      b.Version = static_cast<std::int32_t>(e.SectionID == kEepromSection ? -size : size);
      b.Start = e.StartBlock;
      b.Length = e.Length;
      text += std::string("W") + eol + std::to_string(b.ID) + eol + b.Name + eol + "TRUE" + eol +
              std::to_string(b.Version) + eol + std::to_string(c + 1) + eol + std::to_string(b.Start) + eol +
              std::to_string(b.Length) + eol;
      for (std::int32_t i = 0; i < b.Length; ++i) {
        const std::int32_t block = b.Start + i;
        std::optional<std::string> hex = blocks.ReadBlock(c, block);
        if (!hex) {
          out.Reason = "Block " + std::to_string(block) + " of chip " + std::to_string(c + 1) +
                       " could not be read from the instrument.";
          return out;
        }
        if (!IsBlockText(*hex)) {
          out.Reason = "Block " + std::to_string(block) + " of chip " + std::to_string(c + 1) +
                       " did not read as 64 bytes.";
          return out;
        }
        text += Upper(std::move(*hex)) + eol;
      }
      out.Sections.push_back(std::move(b));
    }
  }
  if (out.Sections.empty()) {
    out.NothingToSave = true;
    out.Reason = "The instrument holds no EEPROM settings (section 9 or 30) to save.";
    return out;
  }
  // The instrument, on the last line: after the last record, where a lone
  // line is ignored by every reader of packages.
  package::BackupIdentity identity;
  identity.ProductID = pic.FoundProductID;
  identity.SerialNumber = pic.SerialNumber;
  identity.CodeMajor = pic.CodeVersion.Major;
  identity.CodeMinor = pic.CodeVersion.Minor;
  identity.CodeBuild = pic.CodeVersion.Build;
  identity.SavedAt = saved_at;
  text += package::FormatBackupIdentity(identity) + eol;
  out.Ok = true;
  out.Text = std::move(text);
  return out;
}

Outcome CheckBackupInstrument(Pass& pass, const package::Package& package) {
  const InstrumentPicture& pic = pass.Pic;
  pass.Backup = package::ParseBackupIdentity(package.Trailer);
  pass.BackupAtSavedSize = false;
  const std::string here = "serial number " + std::to_string(pic.SerialNumber) + ", product " +
                           std::to_string(pic.FoundProductID);
  if (!pass.Backup) {
    if (pass.Settings.RestoreOntoOther) return Outcome::Ok();
    const MsgAnswer answer = pass.Io.Message(
        "This settings backup does not name the instrument it was saved from (older versions of this program did "
        "not). Restore it onto this instrument (" + here + ") only if it was saved from this instrument. Restore it?",
        "Restore settings?", MsgButtons::YesNo, MsgIcon::Question);
    if (answer != MsgAnswer::Yes) return Outcome::Cancel(msg::kCanceled);
    return Outcome::Ok();
  }
  const package::BackupIdentity& b = *pass.Backup;
  if ((b.SerialNumber != pic.SerialNumber || b.ProductID != pic.FoundProductID) && !pass.Settings.RestoreOntoOther) {
    return Outcome::Cancel("This settings backup holds the settings of another instrument (" +
                           package::DescribeBackupIdentity(b) + "); this instrument is " + here +
                           ". One instrument's settings are not restored onto another unless the restore is told "
                           "to (lagunor-update-cli --restore-onto-other). Nothing was written to the instrument.");
  }
  const VersionTriple saved{b.CodeMajor, b.CodeMinor, b.CodeBuild};
  pass.BackupAtSavedSize = CompareVersions(saved, pic.CodeVersion) == 0;
  return Outcome::Ok();
}

}  // namespace lagunor::engine
