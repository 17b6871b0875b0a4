// The section version policy: downgrade protection of the code and Vexa
// versions, and where each section of the package goes (replaced, kept,
// deleted, moved), with the loader and EEPROM keeps and the loader
// rewriters.
#include <string>

#include "engine/section.h"
#include "instrument/datamap_decode.h"

namespace lagunor::engine {

// The rewriter of the Roraz7 loader (33) does not follow the numbering of
// the others (24..28 serve 19..23).
std::int32_t LoaderServedBy(std::int32_t rewriter) { return rewriter == 33 ? 32 : rewriter - 5; }

namespace {

// The downgrade rule for one identity version. False when the upload stops.
Outcome CheckDowngrade(Pass& pass, VersionTriple& current, const VersionTriple& saved) {
  if (CompareVersions(current, saved) >= 0) return Outcome::Ok();
  const std::string was = VersionText(saved);
  const std::string now = VersionText(current);
  bool go = false;
  if (pass.OverwriteAll) {
    go = pass.Io.Message("Are you sure you want to overwrite newer code (version " + was + ") with older code (version " +
                             now + ")?",
                         msg::kDowngradeQuestionCaption, MsgButtons::YesNo, MsgIcon::None) == MsgAnswer::Yes;
  } else {
    pass.Io.Message("Error: Cannot overwrite newer code (version " + was + ") with older code (version " + now + ")",
                    msg::kDowngradeRefusedCaption, MsgButtons::Ok, MsgIcon::Critical);
  }
  if (go) return Outcome::Ok();
  current = saved;
  return Outcome::Cancel(msg::kCanceled);
}

VersionTriple TripleOf(const SectionRecord& s) {
  return {static_cast<std::int32_t>(s.Numbers[0]), static_cast<std::int32_t>(s.Numbers[1]),
          static_cast<std::int32_t>(s.Numbers[2])};
}

// An earlier run of this update listed chip `c`'s datamap (the blocks its
// rows take), without a row for `id`: the update takes the section off that
// chip. (A run cut short between the datamaps of two chips leaves a section
// it moves from one to the other on both.)
bool ListedDatamapLacks(const Pass& pass, int c, std::int32_t id) {
  const ChipRecord& chip = pass.Pic.Chip(c);
  std::string image;
  for (std::int32_t i = 0; i < chip.DatamapBlocks; ++i) {
    const auto it = pass.PreviousLog.find({c, chip.DatamapStart + i});
    if (it == pass.PreviousLog.end()) break;
    image += it->second;
  }
  if (image.empty()) return false;
  const DecodedDatamap listed = DecodeDatamap(image);
  if (listed.Invalid) return false;
  for (const DatamapEntry& e : listed.Entries)
    if (e.SectionID == id) return false;
  return true;
}

}  // namespace

Outcome ApplyIdentity(Pass& pass, const SectionRecord& s) {
  InstrumentPicture& pic = pass.Pic;
  if (s.ID == kCodeVersionSection) {
    pic.CodeVersion = TripleOf(s);
    if (Outcome o = CheckDowngrade(pass, pic.CodeVersion, pass.SavedCodeVersion); !o.Succeeded) return o;
    return PlanCalibrationConversion(pass);
  }
  if (s.ID == kVexaVersionSection) {
    pic.VexaVersion = TripleOf(s);
    const VersionTriple& saved = pass.SavedVexaVersion;
    // An instrument without a Vexa version takes any.
    if (saved.Major <= 0 && saved.Minor <= 0 && saved.Build <= 0) return Outcome::Ok();
    return CheckDowngrade(pass, pic.VexaVersion, saved);
  }
  return Outcome::Ok();
}

Placed Place(Pass& pass, SectionRecord& s, Placement& p) {
  InstrumentPicture& pic = pass.Pic;
  const int t = static_cast<int>(s.Chip);
  ChipRecord& target = pic.Chip(t);
  const auto id = static_cast<std::int32_t>(s.ID);

  // 1. The ID on the target chip.
  const int found = FindEntry(target, id);
  const DatamapEntry* installed = found >= 0 ? &target.Entries[static_cast<std::size_t>(found)] : nullptr;

  // 2. A loader is kept unless the package's is newer.
  if (IsLoader(id) && installed && installed->Version >= s.Version) s.OverwriteExisting = false;
  // 3. EEPROM settings of the same version are kept.
  if (IsEeprom(id) && !pass.SettingsBackup && s.Version > 0 && installed && installed->Version == s.Version)
    s.OverwriteExisting = false;

  // 4. Where the section is now.
  p.Prior = {};
  if (found >= 0) {
    p.Prior = {t, found};
  } else {
    const int chips = pic.PresentChips();
    for (int c = 0; c < chips && !p.Prior.Found(); ++c) {
      const int j = FindEntry(pic.Chip(c), id);
      if (j >= 0) p.Prior = {c, j};
    }
  }

  // 5. A new row on the target chip.
  p.TargetEntry = found;
  if (found < 0 && (s.OverwriteExisting || !p.Prior.Found())) {
    DatamapEntry e;
    e.Name = s.Name;
    e.SectionID = id;
    if (s.Kind == 'N') {
      e.Version = static_cast<std::int32_t>(s.Numbers[0]);
      e.StartBlock = static_cast<std::int32_t>(s.Numbers[1]);
      e.Length = static_cast<std::int32_t>(s.Numbers[2]);
    } else {
      e.Version = static_cast<std::int32_t>(s.Version);
      e.StartBlock = static_cast<std::int32_t>(s.StartBlock);
      e.Length = static_cast<std::int32_t>(s.Length);
    }
    p.TargetEntry = AppendEntry(target, e);
  }

  // 6. Kept as the instrument has it.
  if (!s.OverwriteExisting && p.Prior.Found()) return Placed::Keep;

  // 7. Deleted.
  if (s.Kind != 'N' && s.Length == 0) {
    if (p.Prior.Found()) RemoveEntry(pic.Chip(p.Prior.Chip), id);
    return Placed::Delete;
  }

  // 8. The old place.
  const DatamapEntry& old = p.Prior.Found()
                                ? pic.Chip(p.Prior.Chip).Entries[static_cast<std::size_t>(p.Prior.Entry)]
                                : target.Entries[static_cast<std::size_t>(p.TargetEntry)];
  p.OldStart = old.StartBlock;
  p.OldLength = old.Length;
  p.TargetLength = target.Entries[static_cast<std::size_t>(p.TargetEntry)].Length;

  // 9, 10.
  p.Write = true;
  p.ChipPresent = pic.Chip(p.Prior.Found() ? p.Prior.Chip : t).Present;

  // 11. A loader rewriter is needed only when its loader is rewritten.
  p.RewriteLoader = false;
  if (IsLoaderRewriter(id)) {
    const int l = FindEntry(target, LoaderServedBy(id));
    const DatamapEntry* loader = l >= 0 ? &target.Entries[static_cast<std::size_t>(l)] : nullptr;
    if (!loader || loader->Version < s.Version || loader->Pending) {
      p.RewriteLoader = true;
    } else {
      p.Write = false;
    }
  }
  return Placed::Go;
}

void UpdateEntry(Pass& pass, SectionRecord& s, const Placement& p) {
  InstrumentPicture& pic = pass.Pic;
  const auto id = static_cast<std::int32_t>(s.ID);
  if (IsEeprom(id) && s.Version < 0) s.Version = -s.Version;
  if (p.Write) {
    ChipRecord& target = pic.Chip(s.Chip);
    if (p.Prior.Found() && p.Prior.Chip != s.Chip) RemoveEntry(pic.Chip(p.Prior.Chip), id);
    for (int c = 0; c < pic.PresentChips(); ++c) {
      if (c != s.Chip && FindEntry(pic.Chip(c), id) >= 0 && ListedDatamapLacks(pass, c, id))
        RemoveEntry(pic.Chip(c), id);
    }
    DatamapEntry& e = target.Entries[static_cast<std::size_t>(p.TargetEntry)];
    e.Name = s.Name;
    if (s.Kind == 'N') {
      e.Version = static_cast<std::int32_t>(s.Numbers[0]);
      e.StartBlock = static_cast<std::int32_t>(s.Numbers[1]);
      e.Length = static_cast<std::int32_t>(s.Numbers[2]);
      e.CRC = static_cast<std::int32_t>(s.Numbers[3]);
      e.CrcGiven = true;
    } else {
      e.StartBlock = static_cast<std::int32_t>(s.StartBlock);
      e.Length = static_cast<std::int32_t>(s.Length);
      e.Version = static_cast<std::int32_t>(s.Version);
      e.CrcGiven = false;
    }
    e.Pending = true;
    if (id == kPsoc2CalTable) pass.CalTableSetBy = s.Kind;
  }
  if (p.RewriteLoader) pass.Deferred.push_back({static_cast<int>(s.Chip), true, 0, {}, 5000});
}

}  // namespace lagunor::engine
