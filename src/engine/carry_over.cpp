// Calibration and user data carry-over: the instrument's own data read back
// into the new layout, the PSoC 2 calibration table conversion, the EEPROM
// size of old instruments and the EEPROM merge with fresh record checksums.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/section.h"
#include "link/hex.h"
#include "package/numeric.h"

namespace lagunor::engine {

namespace {

constexpr int kBlockBytes = 64;
constexpr unsigned char kFill = 0x30;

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

bool CalibrationConversionDue(const Pass& pass) {
  const VersionTriple v120{1, 2, 0};
  return pass.settings.ProductID == 16 && CompareVersions(pass.SavedCodeVersion, v120) < 0 &&
         CompareVersions(pass.pic.CodeVersion, v120) >= 0 && pass.SavedCodeVersion.Major >= 1 && !pass.OverwriteAll;
}

Outcome ConvertCalibration(Pass& pass) {
  InstrumentPicture& pic = pass.pic;
  constexpr int kChip = 1;
  constexpr std::int32_t kPsoc2CalTable = 6;
  if (pic.ChipCount <= kChip || pic.Chips.size() <= static_cast<std::size_t>(kChip)) return Outcome::Fail(msg::kNoPsoc2Cal);
  ChipRecord& chip = pic.Chips[kChip];
  const int j = FindEntry(chip, kPsoc2CalTable);
  if (j < 0 || chip.Entries[static_cast<std::size_t>(j)].Length <= 0) return Outcome::Fail(msg::kNoPsoc2Cal);
  const std::int32_t start = chip.Entries[static_cast<std::size_t>(j)].StartBlock;
  const std::int32_t length = chip.Entries[static_cast<std::size_t>(j)].Length;
  if (start < 0 || static_cast<std::int64_t>(start) + length > chip.BlockCount) {
    return Outcome::Cancel("The instrument's datamap places the PSoC 2 calibration table outside chip 2. Nothing was "
                           "written to the instrument.");
  }
  // These reads are not interrupted by closing the window.
  for (std::int32_t b = start; b < start + length; ++b) {
    std::string hex;
    if (!pass.io.ReadBlock(kChip, b, hex)) return Outcome::ReadFailed();
    if (!StoreBlock(pic, kChip, b, std::move(hex), true)) return Outcome::ReadFailed();
  }
  // The table's first block: five signed bytes keep a quarter of their value.
  BlockSlot& first = chip.Blocks[static_cast<std::size_t>(start)];
  for (int at : {20, 22, 23, 25, 28}) {
    std::string error;
    const std::int32_t v = HexToLong32(SafeMid(first.Hex, 2 * at + 1, 2), error);
    const auto q = static_cast<std::int32_t>(numeric::RoundHalfEven(v / 4.0));
    first.Hex.replace(static_cast<std::size_t>(2 * at), 2, ToHexBytes(q, 1));
  }
  first.Pending = true;
  pass.LateBlocks.emplace_back(kChip, start);
  DatamapEntry& e = chip.Entries[static_cast<std::size_t>(j)];
  e.Version = 1;
  e.Pending = true;
  e.CrcGiven = false;
  return Outcome::Ok();
}

Outcome CarryOver(Pass& pass, const SectionRecord& s, const Placement& p) {
  InstrumentPicture& pic = pass.pic;
  const auto id = static_cast<std::int32_t>(s.ID);
  const bool qualifies =
      s.Kind == 'M' || (s.Kind == 'W' && p.chip_present &&
                        (IsEeprom(id) || p.rewrite_loader || (IsLoaderRewriter(id) && !p.prior.Found() && s.Version == 1)));
  if (!qualifies) return Outcome::Ok();

  if (p.old_length > s.Length && s.NoTruncate != 0) return Outcome::Fail(msg::kNoTruncate);

  const int from = p.prior.Found() ? p.prior.chip : static_cast<int>(s.Chip);
  const int to = static_cast<int>(s.Chip);
  const std::int64_t n = std::min(p.target_length, s.Length);
  if (n <= 0) return Outcome::Ok();
  const ChipRecord& source = pic.Chips[static_cast<std::size_t>(from)];
  const ChipRecord& target = pic.Chips[static_cast<std::size_t>(to)];
  if (p.old_start < 0 || p.old_start + n > source.BlockCount) {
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
  for (std::int64_t b = 0; b < n; ++b) {
    const std::int64_t dest = s.StartBlock + b;
    if (p.rewrite_loader && pic.Chips[static_cast<std::size_t>(to)].Blocks[static_cast<std::size_t>(dest)].Pending) continue;
    if (pass.io.ProgressWindowClosed()) return Outcome::Fail(msg::kCanceled);
    std::string hex;
    if (!pass.io.ReadBlock(from, static_cast<std::int32_t>(p.old_start + b), hex)) return Outcome::ReadFailed();
    if (!StoreBlock(pic, to, dest, std::move(hex), true)) return Outcome::ReadFailed();
  }
  return Outcome::Ok();
}

void AdjustOldEepromSize(Pass& pass, const Placement& p) {
  const VersionTriple& v = pass.SavedCodeVersion;
  DatamapEntry& e =
      pass.pic.Chips[static_cast<std::size_t>(p.prior.chip)].Entries[static_cast<std::size_t>(p.prior.entry)];
  if (v.Major != 1) return;
  if (v.Minor == 0) {
    e.Version = v.Build <= 2 ? 21 : 27;
  } else if (v.Minor == 1 || v.Minor == 2) {
    e.Version = 28;
  }
}

bool EepromMerge::RecordStart(std::int64_t b) const {
  return b == 0 || b == (s_.ID == 9 ? 2 : 64);
}

Outcome EepromMerge::Block(std::int64_t b, std::string_view line) {
  InstrumentPicture& pic = pass_.pic;
  const int chip = static_cast<int>(s_.Chip);
  const std::int64_t at = s_.StartBlock + b;
  BlockSlot& slot = pic.Chips[static_cast<std::size_t>(chip)].Blocks[static_cast<std::size_t>(at)];

  if (RecordStart(b)) {
    if (carry_) return Finish();
    k_ = 0;
    record_.clear();
  }
  const std::string prefix = carry_ ? std::string(1, static_cast<char>(carry_byte_)) : std::string();
  carry_ = false;

  const std::string pkg = BytesOf(line);
  std::string blk = BytesOf(slot.Hex);  // the instrument's block, when read
  const std::int64_t installed =
      p_.prior.Found()
          ? pic.Chips[static_cast<std::size_t>(p_.prior.chip)].Entries[static_cast<std::size_t>(p_.prior.entry)].Version
          : 0;
  const std::int64_t i = installed;
  std::int64_t crc_at = 0;  // record size (without the CRC) that gets the CRC
  bool use_installed_after_crc = false;

  if (!pass_.SettingsBackup || s_.ID == 9) {
    const std::int64_t v = s_.Version;
    const std::int64_t s = std::llabs(v);
    if (v <= 0 || !p_.prior.Found()) {
      blk.clear();
    } else if (i >= v) {
      // The user's settings stay as they are.
    } else {
      const std::int64_t r = i - 64 * k_ - 2;
      if (r <= 0) blk.clear();
      else if (r < 64) blk.resize(std::min<std::size_t>(blk.size(), static_cast<std::size_t>(r)));
    }
    const std::int64_t n = s - 64 * k_ - 2;
    if (n > 0 && blk.size() < kBlockBytes) {
      const std::size_t upto = static_cast<std::size_t>(std::min<std::int64_t>(n, kBlockBytes));
      if (blk.size() < upto && upto <= pkg.size()) blk += pkg.substr(blk.size(), upto - blk.size());
    }
    crc_at = s - 2;
  } else {
    // Settings-backup restore of the Roraz7 EEPROM.
    if (i < s_.Version) s_.Version = i;
    std::string old = blk;
    blk.clear();
    const std::int64_t r = std::llabs(i) - 64 * k_ - 2;
    if (r <= 64) old.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(r, 0, static_cast<std::int64_t>(old.size()))));
    const std::int64_t n = std::llabs(s_.Version) - 64 * k_ - 2;
    if (n > 64) {
      blk = pkg;
    } else {
      const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
      blk = pkg.substr(0, std::min(keep, pkg.size()));
      if (old.size() > keep) blk += old.substr(keep);
    }
    const std::int32_t product = pic.FoundProductID;
    if ((product == 1 || product == 4) && k_ == 0 && old.size() > 34 && blk.size() > 34) {
      blk[33] = old[33];
      blk[34] = old[34];
    }
    crc_at = std::llabs(i) - 2;
    use_installed_after_crc = true;
  }

  record_ += blk;
  blk = prefix + blk;
  if (blk.size() > kBlockBytes) blk.resize(kBlockBytes);
  if (blk.size() < kBlockBytes && static_cast<std::int64_t>(record_.size()) == crc_at) {
    const std::uint16_t crc = RecordCrc(record_);
    const char hi = static_cast<char>(crc >> 8);
    const char lo = static_cast<char>(crc & 0xFF);
    record_ += hi;
    record_ += lo;
    blk += hi;
    if (blk.size() < kBlockBytes) {
      blk += lo;
    } else {
      // The CRC's second byte belongs to the record's next block.
      carry_ = true;
      carry_byte_ = static_cast<unsigned char>(lo);
    }
    if (use_installed_after_crc) s_.Version = i;
  }
  blk.resize(kBlockBytes, static_cast<char>(kFill));
  slot.Hex = HexOf(blk);
  slot.Pending = true;
  ++k_;
  return Outcome::Ok();
}

Outcome EepromMerge::Finish() {
  if (!carry_) return Outcome::Ok();
  return Outcome::Cancel("The EEPROM record of section \"" + s_.Name + "\" (section ID " + std::to_string(s_.ID) +
                         ") does not fit its blocks: its checksum would fall outside the record. Nothing was written "
                         "to the instrument.");
}

}  // namespace lagunor::engine
