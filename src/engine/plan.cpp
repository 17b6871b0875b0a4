// The plan of an update: the engine's deciding stages on a copy of the
// instrument's picture, once for each way of answering its questions.
#include "engine/plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/section.h"
#include "link/hex.h"
#include "link/link_state.h"

namespace lagunor::engine {

// Runs the four deciding stages in the engine's order and calls StageBegins before each one. The
// stage calls matter to the io. With PlanIo, leaving Preparation fixes each section's read count,
// and reads made after ReadBack begins are tagged as erase-unit reads. The first outcome that does
// not succeed ends the road.
LogBuilt DecideUpdate(Pass& pass, const package::Package& package) {
  // A stopped road returns the failing outcome with no records and a zero third field, so a caller
  // never gets half-built records.
  const auto stopped = [](Outcome o) { return LogBuilt{std::move(o), {}, 0}; };
  pass.Io.StageBegins(Stage::Preparation);
  if (Outcome o = Prepare(pass, package); !o.Succeeded) return stopped(std::move(o));
  pass.Io.StageBegins(Stage::Datamaps);
  if (Outcome o = FinishDatamaps(pass); !o.Succeeded) return stopped(std::move(o));
  pass.Io.StageBegins(Stage::ReadBack);
  if (Outcome o = ReadBack(pass); !o.Succeeded) return stopped(std::move(o));
  pass.Io.StageBegins(Stage::Log);
  return BuildLog(pass);
}

// Gives one vector for each chip index below PresentChips(). A chip that is not present keeps an
// empty vector, so the indexes stay aligned with the picture's chips.
DatamapRows RowsOf(const InstrumentPicture& pic) {
  DatamapRows rows;
  const int chips = pic.PresentChips();
  rows.Chips.resize(static_cast<std::size_t>(chips));
  for (int c = 0; c < chips; ++c) {
    const ChipRecord& chip = pic.Chip(c);
    if (!chip.Present) continue;
    // The row count is EntryCount clamped to the stored entries. For example, EntryCount 7 with 5
    // entries gives 5 rows, and a negative EntryCount gives none.
    const int n = std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
    rows.Chips[static_cast<std::size_t>(c)].assign(chip.Entries.begin(), chip.Entries.begin() + n);
  }
  return rows;
}

namespace {

// The same row as far as the datamap records it.
bool SameRow(const DatamapEntry& a, const DatamapEntry& b) {
  // Only the low 16 bits of the CRCs are compared, so CRCs 0x1ABCD and 0xABCD count as the same
  // row.
  return a.SectionID == b.SectionID && a.Version == b.Version && a.StartBlock == b.StartBlock &&
         a.Length == b.Length && (a.CRC & 0xFFFF) == (b.CRC & 0xFFFF);
}

// Returns the first row with the ID in datamap order. Later rows with the same ID are never looked
// at.
const DatamapEntry* FirstRow(const std::vector<DatamapEntry>& rows, std::int32_t id) {
  for (const auto& r : rows)
    if (r.SectionID == id) return &r;
  return nullptr;
}

}  // namespace

// Any difference in chip count, row count, a row's fields, or a removed row sets `changes`. A row
// is held only when it has blocks, is not an identity row, is named by a package section of that
// chip, is unchanged, and has at least one write in its range. Chips that exist only in `before`
// are caught by the size check alone.
CurrentSections CompareWithInstalled(const DatamapRows& before, const DatamapRows& after,
                                     const std::vector<LogRecord>& records, const std::vector<SectionSeen>& package) {
  CurrentSections out;
  bool changes = before.Chips.size() != after.Chips.size();
  for (std::size_t c = 0; c < after.Chips.size(); ++c) {
    const std::vector<DatamapEntry>& now = after.Chips[c];
    const std::vector<DatamapEntry>* was = c < before.Chips.size() ? &before.Chips[c] : nullptr;
    if (!was || was->size() != now.size()) changes = true;
    for (const DatamapEntry& row : now) {
      const DatamapEntry* installed = was ? FirstRow(*was, row.SectionID) : nullptr;
      const bool same = installed && SameRow(*installed, row);
      if (!same) changes = true;
      // Identity rows and rows without blocks have already counted toward `changes` above, but
      // they can never be held.
      if (IsIdentitySection(row.SectionID) || row.Length <= 0) continue;
      const bool named = std::any_of(package.begin(), package.end(), [&](const SectionSeen& p) {
        return p.Chip == static_cast<int>(c) && p.ID == row.SectionID;
      });
      if (!named) continue;
      // Counts the non-EOT records on this chip that fall inside the row's range. The sum is taken
      // in 64 bits. For example, StartBlock 40 and Length 8 take blocks 40 to 47.
      std::int64_t written = 0;
      for (const LogRecord& r : records) {
        if (!r.Eot && r.Chip == static_cast<int>(c) && r.Block >= row.StartBlock &&
            r.Block < static_cast<std::int64_t>(row.StartBlock) + row.Length)
          ++written;
      }
      // A row that is written but changed counts as a change, not as held.
      if (written == 0 || !same) continue;
      out.Held.push_back(HeldSection{static_cast<int>(c), row.SectionID, SectionName(row.SectionID), row.Version,
                                     row.CRC & 0xFFFF, written});
    }
    // A row the update removes.
    if (was) {
      // A row of `before` whose ID is absent on the same chip in `after` means the update removes
      // it.
      for (const DatamapEntry& row : *was)
        if (!FirstRow(now, row.SectionID)) changes = true;
    }
  }
  // All can be true here while Held lists sections; CheckHeldBlocks may still set it to false.
  out.All = !changes;
  return out;
}

// Only boxes with buttons other than Ok are marked as questions. The "Upload aborted" box that
// RunBranch adds is never counted here.
bool PlanBranch::asked() const {
  return std::any_of(Boxes.begin(), Boxes.end(), [](const PlanBox& b) { return b.Question; });
}

namespace {

// Reads each block from the instrument once; every branch sees the same data.
// Records what the branch read, in order, and the boxes it showed.
class PlanIo : public EngineIo {
 public:
  // Only a reference is kept, so `source` must outlive the PlanIo.
  explicit PlanIo(BlockSource& source) : source_(source) {}

  // Clears only what belongs to one branch. cache_ and failed_ survive, so a second branch gets
  // the same block contents and never retries a read that failed.
  void Begin(PlanAnswers answers) {
    answers_ = answers;
    Boxes.clear();
    Reads.clear();
    Sections.clear();
    stage_ = Stage::Preparation;
  }

  // Every request is logged in Reads, even one served from the cache, so each branch's read list
  // shows exactly what the update asked for. Reads made during ReadBack are tagged as erase-unit
  // reads.
  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override {
    Reads.push_back({chip, block, stage_ == Stage::ReadBack});
    const auto key = std::make_pair(chip, block);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (failed_.count(key) != 0) return std::nullopt;
    std::optional<std::string> hex = source_.ReadBlock(chip, block);
    if (!hex) {
      failed_.insert(key);
      return std::nullopt;
    }
    cache_[key] = *hex;
    return hex;
  }
  // A block for the plan's own checks, not one the update reads: from the
  // cache when the update's decisions read it, else from the instrument.
  std::optional<std::string> CheckBlock(int chip, std::int32_t block) {
    // Shares the cache and the failure set with ReadBlock but logs nothing in Reads. The plan's
    // own CRC checks therefore add nothing to the read lists or to the time estimate.
    const auto key = std::make_pair(chip, block);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (failed_.count(key) != 0) return std::nullopt;
    std::optional<std::string> hex = source_.ReadBlock(chip, block);
    if (!hex) {
      failed_.insert(key);
      return std::nullopt;
    }
    cache_[key] = *hex;
    return hex;
  }
  // The plan never sees the progress window closed, so it never stops for that.
  bool ProgressWindowClosed() override { return false; }
  // The answer depends on the buttons and on answers_. An Ok-only box gets Ok. With Affirmative,
  // YesNo gets Yes and OkCancel gets Ok. With Cautious they get No and Cancel.
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) override {
    PlanBox box{caption, text, buttons, icon, buttons != MsgButtons::Ok, MsgAnswer::Ok};
    const bool yes = answers_ == PlanAnswers::Affirmative;
    switch (buttons) {
      case MsgButtons::Ok: box.Answer = MsgAnswer::Ok; break;
      case MsgButtons::YesNo: box.Answer = yes ? MsgAnswer::Yes : MsgAnswer::No; break;
      case MsgButtons::OkCancel: box.Answer = yes ? MsgAnswer::Ok : MsgAnswer::Cancel; break;
    }
    Boxes.push_back(box);
    return box.Answer;
  }
  // Sections are closed only on the move out of Preparation. Reads made in later stages belong to
  // no section.
  void StageBegins(Stage stage) override {
    if (stage_ == Stage::Preparation && stage != Stage::Preparation) CloseSections();
    stage_ = stage;
  }
  // Each section's reads are those up to the next section's first, the
  // last section's up to the end of the preparation.
  void CloseSections() {
    for (std::size_t i = 0; i < Sections.size(); ++i) {
      // Example: sections whose first reads are 0, 3 and 7, closed when 10 reads exist, get 3, 4
      // and 3 reads.
      const std::size_t end = i + 1 < Sections.size() ? Sections[i + 1].FirstRead : Reads.size();
      Sections[i].Reads = end - Sections[i].FirstRead;
    }
  }
  // A new section starts with fate Go and zero reads. Its FirstRead is the current read count, and
  // its read count is filled in only by CloseSections.
  void SectionBegins(const SectionSeen& section) override { Sections.push_back({section, SectionFate::Go, Reads.size(), 0}); }
  // The fate goes to the most recently begun section. A placement with no section begun is
  // dropped.
  void SectionPlaced(SectionFate fate) override {
    if (!Sections.empty()) Sections.back().Fate = fate;
  }

  struct Read {
    int Chip;
    std::int32_t Block;
    // True for reads made while the ReadBack stage runs.
    bool EraseUnit;
  };
  // A package section and the reads made while it was taken up.
  struct Section {
    SectionSeen Seen;
    SectionFate Fate;
    // Index into Reads of the first read made after this section began.
    std::size_t FirstRead;
    // Zero until CloseSections runs.
    std::size_t Reads;
  };
  std::vector<PlanBox> Boxes;
  std::vector<Read> Reads;
  std::vector<Section> Sections;

 private:
  BlockSource& source_;
  PlanAnswers answers_ = PlanAnswers::Cautious;
  engine::Stage stage_ = Stage::Preparation;
  // Keyed by chip and block, holding the hex the instrument delivered.
  std::map<std::pair<int, std::int32_t>, std::string> cache_;
  // Blocks the instrument failed to deliver; these are answered with nothing without asking again.
  std::set<std::pair<int, std::int32_t>> failed_;
};

std::vector<DatamapEntry> Rows(const ChipRecord& chip) {
  // Uses the same clamp of EntryCount to the stored entries as RowsOf.
  const int n = std::min<int>(std::max(chip.EntryCount, 0), static_cast<int>(chip.Entries.size()));
  return std::vector<DatamapEntry>(chip.Entries.begin(), chip.Entries.begin() + n);
}

// Returns the first match, just as FirstRow does.
const DatamapEntry* RowOf(const std::vector<DatamapEntry>& rows, std::int32_t id) {
  for (const auto& r : rows)
    if (r.SectionID == id) return &r;
  return nullptr;
}

std::string Range(const DatamapEntry& e) {
  if (e.Length <= 0) return "no blocks";
  // The range is inclusive: StartBlock 40 with Length 8 gives "blocks 40-47".
  return "blocks " + std::to_string(e.StartBlock) + "-" + std::to_string(e.StartBlock + e.Length - 1);
}

// The package's last section with this ID for this chip, when it has one.
const PlanIo::Section* Seen(const std::vector<PlanIo::Section>& sections, int chip, std::int32_t id) {
  // The loop does not stop at a match, so the last matching section wins.
  const PlanIo::Section* found = nullptr;
  for (const auto& s : sections)
    if (s.Seen.ID == id && s.Seen.Chip == chip) found = &s;
  return found;
}

// What the section's reads were for; for a settings backup's section, what
// is written. `after`: the row it becomes.
std::string ReadsNote(const Pass& pass, const PlanIo::Section& s, const DatamapEntry* after) {
  const std::string n = std::to_string(s.Reads) + (s.Reads == 1 ? " block" : " blocks");
  // This branch applies only to an EEPROM section of a settings backup that has a row after the
  // update. The Version field of that row is reported as the record's byte count.
  if (pass.SettingsBackup && IsEeprom(static_cast<std::int32_t>(s.Seen.ID)) && after) {
    std::string note = "the settings backup's bytes are written";
    if (RestoresIntoInstalledRecord(pass, s.Seen.ID)) {
      note += " into the instrument's record of " + std::to_string(after->Version) + " bytes";
      if (s.Seen.ID != 30) note += " (the backup was saved at another code version, or names none)";
    } else {
      note += ", its record of " + std::to_string(after->Version) + " bytes as it was saved";
    }
    // The read count is appended only when the section read something.
    return s.Reads == 0 ? note : note + " (" + n + " of the instrument read)";
  }
  // An empty note tells Decide to append nothing.
  if (s.Reads == 0) return "";
  if (s.Seen.ID == kCodeVersionSection) return "the calibration table is converted (" + n + " read)";
  if (IsEeprom(static_cast<std::int32_t>(s.Seen.ID))) return "the instrument's settings are carried over (" + n + " read)";
  return "carries over " + n + " of the instrument's data";
}

SectionPlan Decide(const Pass& pass, const std::vector<PlanIo::Section>& sections, int chip, std::int32_t id,
                   const DatamapEntry* before, const DatamapEntry* after, const std::vector<std::int32_t>& writes) {
  // The checks run in a fixed order: new, delete, identity, blockless, move, resized write, write,
  // row, keep. The first that fits decides. For example, 40+8 becoming 40+10 is "write" with
  // ranges when blocks are written in the new range, and "move" when none are. Unlike SameRow,
  // this compares the CRC in full.
  SectionPlan s;
  s.ID = id;
  s.Name = SectionName(id);
  if (before) s.Installed = *before;
  if (after) s.Planned = *after;
  // Only writes inside the planned range are counted. Identity rows and rows without blocks keep
  // BlocksWritten at 0.
  if (after && after->Length > 0 && !IsIdentitySection(id)) {
    for (std::int32_t b : writes)
      if (b >= after->StartBlock && b < after->StartBlock + after->Length) ++s.BlocksWritten;
  }
  const PlanIo::Section* section = Seen(sections, chip, id);
  const SectionSeen* seen = section ? &section->Seen : nullptr;
  // The package version is shown only when the package has the section and its Kind is not 'N'.
  const std::string package_version =
      seen && seen->Kind != 'N' ? " (package version " + std::to_string(seen->Version) + ")" : "";

  if (!before && after) {
    s.Decision = "new";
    s.Why = "added by the package" + package_version + (IsIdentitySection(id) ? "" : ", " + Range(*after));
  } else if (before && !after) {
    s.Decision = "delete";
    // The overwrite-all wording is used unless the package's own section has Kind 'N'.
    s.Why = pass.OverwriteAll && !(seen && seen->Kind == 'N')
                ? "removed: the package overwrites everything but the loaders"
                : "removed by the package";
  } else if (before && after) {
    const bool moved = before->StartBlock != after->StartBlock || before->Length != after->Length;
    if (IsIdentitySection(id)) {
      // Its numbers are values (a version, a serial number), not blocks.
      const bool changed = moved || before->Version != after->Version;
      s.Decision = changed ? "row" : "keep";
      s.Why = changed ? "values set by the package" : "kept as installed";
    } else if (before->Length <= 0 && after->Length <= 0) {
      s.Decision = moved || before->Version != after->Version ? "row" : "keep";
      s.Why = s.Decision == "row" ? "numbers set by the package" + package_version : "kept as installed";
    } else if (before->StartBlock != after->StartBlock || (before->Length != after->Length && s.BlocksWritten == 0)) {
      s.Decision = "move";
      s.Why = "from " + Range(*before) + " to " + Range(*after) + package_version;
    } else if (moved) {
      s.Decision = "write";
      s.Why = "version " + std::to_string(before->Version) + " replaced by version " + std::to_string(after->Version) +
              ", " + Range(*after) + " instead of " + Range(*before);
    } else if (s.BlocksWritten > 0) {
      s.Decision = "write";
      s.Why = "version " + std::to_string(before->Version) + " replaced by version " +
              std::to_string(after->Version);
    } else if (before->Version != after->Version || before->CRC != after->CRC) {
      s.Decision = "row";
      s.Why = "datamap row updated: version " + std::to_string(before->Version) + " to " +
              std::to_string(after->Version);
    } else {
      s.Decision = "keep";
      if (!seen) {
        s.Why = "not in the package";
      } else if (!seen->OverwriteExisting) {
        s.Why = "the package does not overwrite an existing section" + package_version;
      } else {
        s.Why = "the installed version is kept" + package_version;
      }
    }
  }
  // The note is added only when the section wrote or read blocks.
  if (section && (s.BlocksWritten > 0 || section->Reads > 0)) {
    if (const std::string note = ReadsNote(pass, *section, after); !note.empty()) s.Why += "; " + note;
  }
  return s;
}

// The CRC of blocks as the instrument holds them, one register across them
// (as a section's CRC is taken); nothing when one of them does not read as a
// block.
std::optional<std::uint16_t> InstrumentCrc(PlanIo& io, int chip, std::int64_t start, std::int64_t length) {
  // One CRC register runs across all the blocks in order, starting at 0. Each pair of hex digits
  // is shifted in as one byte, and a trailing odd digit is ignored.
  std::uint16_t crc = 0;
  for (std::int64_t b = start; b < start + length; ++b) {
    // A block number outside 0 to INT32_MAX cannot be read, so no CRC is given.
    if (b < 0 || b > INT32_MAX) return std::nullopt;
    const std::optional<std::string> hex = io.CheckBlock(chip, static_cast<std::int32_t>(b));
    // A read that fails or is not block hex gives no CRC, and the caller treats that as a
    // mismatch.
    if (!hex || !IsBlockHex(*hex)) return std::nullopt;
    for (std::size_t i = 0; i + 1 < hex->size(); i += 2)
      crc = ShiftInCrc(crc, static_cast<std::uint8_t>(HexDigitValue((*hex)[i]) * 16 + HexDigitValue((*hex)[i + 1])));
  }
  return crc;
}

// A section whose row the instrument holds already is held only when its
// blocks match the row's CRC: blocks that no longer match it (damaged EEPROM
// settings, say) are not current, and the update that writes them is due.
void CheckHeldBlocks(const InstrumentPicture& installed, PlanIo& io, CurrentSections& current) {
  // Rebuilds Held with only the sections whose blocks match, keeping their order. Any section
  // dropped sets All to false.
  std::vector<HeldSection> held;
  for (const HeldSection& h : current.Held) {
    const ChipRecord& chip = installed.Chip(h.Chip);
    // The row is looked up on the installed chip. When it is missing, j is negative and the
    // section is not held.
    const int j = FindEntry(chip, h.ID);
    bool matches = false;
    if (j >= 0) {
      const DatamapEntry& e = chip.Entries[static_cast<std::size_t>(j)];
      const std::optional<std::uint16_t> crc = InstrumentCrc(io, h.Chip, e.StartBlock, e.Length);
      // Like SameRow, this compares only the low 16 bits of the row's CRC.
      matches = crc && *crc == (static_cast<std::uint32_t>(e.CRC) & 0xFFFFu);
    }
    if (matches) {
      held.push_back(h);
    } else {
      current.All = false;
    }
  }
  current.Held = std::move(held);
}

// Escaped bytes of a 72-byte packet whose payload is `payload` (the CRC's two
// bytes are counted as if unescaped: at most two bytes more).
std::size_t PacketBytes(const std::uint8_t* payload, std::size_t n) {
  // Starts from the packet size and adds one byte for each payload byte equal to kEsc. Two such
  // bytes give kPacketSize + 2.
  std::size_t bytes = wire::kPacketSize;
  for (std::size_t i = 0; i < n; ++i) bytes += payload[i] == wire::kEsc ? 1 : 0;
  return bytes;
}

PlanBranch RunBranch(const InstrumentPicture& installed, PlanIo& io, const package::Package& package,
                     const PlanInput& input, PlanAnswers answers) {
  // Begin resets this branch's boxes, reads and sections but keeps the block cache from any
  // earlier branch.
  io.Begin(answers);
  // The stages change this copy; `installed` stays the "before" side of every comparison below.
  InstrumentPicture pic = installed;
  Pass pass(pic, io, input.Settings);
  pass.PreviousLog = input.PreviousLog;

  PlanBranch branch;
  LogBuilt decided = DecideUpdate(pass, package);
  branch.Records = std::move(decided.Records);
  const Outcome& o = decided.Outcome;
  // After a failure in Preparation, the stage is still Preparation. This call closes the sections
  // so their read counts are filled in.
  if (!o.Succeeded) io.StageBegins(Stage::Log);
  // Boxes are copied before the abort box is added, so that box appears only in the branch and
  // never in the io.
  branch.Boxes = io.Boxes;
  branch.GoesAhead = o.Succeeded;
  if (!o.Succeeded) {
    branch.Message = o.Message;
    branch.CleanCancel = o.CleanCancel;
    // The added box is not a question, so asked() is not changed by a refusal.
    branch.Boxes.push_back(PlanBox{"Upload aborted", o.Message, MsgButtons::Ok, MsgIcon::Critical, false, MsgAnswer::Ok});
    // A refused branch writes nothing, so its records are dropped before the writes are counted.
    branch.Records.clear();
  }

  const int chips = installed.PresentChips();
  branch.Chips.resize(static_cast<std::size_t>(std::max(chips, 0)));
  for (int c = 0; c < chips; ++c) branch.Chips[static_cast<std::size_t>(c)].Chip = c;
  std::size_t written = 0;
  for (const LogRecord& r : branch.Records) {
    // Records for a chip index outside the installed chips are skipped, both in the write lists
    // and in Blocks.
    if (r.Chip < 0 || r.Chip >= chips) continue;
    if (r.Eot) {
      // AfterWrites counts writes on all chips before this EOT. For example, writes 5, 6, 7 and
      // then an EOT give AfterWrites 3.
      branch.Eots.push_back(PlanEot{r.Chip, r.PauseMs, written});
      continue;
    }
    branch.Chips[static_cast<std::size_t>(r.Chip)].Writes.push_back(r.Block);
    ++written;
  }
  branch.Blocks = static_cast<std::int64_t>(written);
  // The reads are split by chip; the ones tagged in ReadBack also go into EraseUnitReads.
  for (const auto& r : io.Reads) {
    if (r.Chip < 0 || r.Chip >= chips) continue;
    ChipPlan& cp = branch.Chips[static_cast<std::size_t>(r.Chip)];
    cp.Reads.push_back(r.Block);
    if (r.EraseUnit) cp.EraseUnitReads.push_back(r.Block);
  }

  if (o.Succeeded) {
    // Sections are listed only for a branch that goes ahead. Rows after the update come first in
    // datamap order, then rows the update removes. Chips that were not present are skipped.
    for (int c = 0; c < chips; ++c) {
      const ChipRecord& before_chip = installed.Chip(c);
      const ChipRecord& after_chip = pic.Chip(c);
      ChipPlan& cp = branch.Chips[static_cast<std::size_t>(c)];
      if (!before_chip.Present) continue;
      const auto before = Rows(before_chip);
      const auto after = Rows(after_chip);
      std::vector<std::int32_t> ids;
      for (const auto& e : after) ids.push_back(e.SectionID);
      for (const auto& e : before)
        if (!RowOf(after, e.SectionID)) ids.push_back(e.SectionID);
      for (std::int32_t id : ids)
        cp.Sections.push_back(Decide(pass, io.Sections, c, id, RowOf(before, id), RowOf(after, id), cp.Writes));
      // Counts writes that land in the chip's datamap blocks as they are after the update.
      for (std::int32_t b : cp.Writes)
        if (b >= after_chip.DatamapStart && b < after_chip.DatamapStart + after_chip.DatamapBlocks)
          ++cp.DatamapBlocksWritten;
    }
  }
  if (o.Succeeded) {
    // The package sections are the ones this branch began, in order, and may include duplicates.
    std::vector<SectionSeen> package;
    for (const auto& seen : io.Sections) package.push_back(seen.Seen);
    branch.Current = CompareWithInstalled(RowsOf(installed), RowsOf(pic), branch.Records, package);
    // The held blocks are checked through CheckBlock, so these reads leave io.Reads unchanged
    // before the estimate below.
    CheckHeldBlocks(installed, io, branch.Current);
  }
  branch.EstimatedSeconds =
      branch.GoesAhead ? EstimateSeconds(branch.Records, io.Reads.size(), input.Baud, input.BlockProgramMs) : 0;
  return branch;
}

}  // namespace

double EstimateSeconds(const std::vector<LogRecord>& records, std::size_t reads, int baud,
                       double block_program_ms) {
  // Engine start, the end of the session's two waits.
  constexpr double kFixedMs = 300 + timing::kEndSessionCloseMs + timing::kEndSessionSettleMs;
  // Every packet and read request is followed by a two-byte acknowledgement.
  constexpr std::size_t kAckBytes = 2;
  // At 10 bits a byte, 115200 baud gives about 0.087 ms a byte. A baud of 0 or less makes the line
  // time zero, leaving the fixed time, the programming time and the pauses.
  const double ms_per_byte = baud > 0 ? 10.0 * 1000.0 / baud : 0.0;
  double ms = kFixedMs;
  // The payload is rebuilt for each write so that its escaped bytes can be counted.
  std::uint8_t payload[wire::kPayloadSize] = {};
  for (const LogRecord& r : records) {
    if (r.Eot) {
      // An EOT costs one packet, its acknowledgement and the record's pause.
      ms += static_cast<double>(wire::kPacketSize + kAckBytes) * ms_per_byte + r.PauseMs;
      continue;
    }
    payload[0] = wire::kWrite;
    payload[1] = static_cast<std::uint8_t>(r.Chip);
    // The block number is split big-endian: block 300 gives bytes 1 and 44.
    payload[2] = static_cast<std::uint8_t>(r.Block / 256);
    payload[3] = static_cast<std::uint8_t>(r.Block % 256);
    for (int i = 0; i < wire::kBlockSize && 2 * i + 1 < static_cast<int>(r.Hex.size()); ++i) {
      payload[6 + i] = static_cast<std::uint8_t>(HexDigitValue(r.Hex[2 * static_cast<std::size_t>(i)]) * 16 +
                                                 HexDigitValue(r.Hex[2 * static_cast<std::size_t>(i) + 1]));
    }
    // A write costs its escaped packet, the acknowledgement and one block's programming time.
    ms += static_cast<double>(PacketBytes(payload, wire::kPayloadSize) + kAckBytes) * ms_per_byte + block_program_ms;
  }
  // Before an end of transmission the blocks of the loader rewriter it runs
  // (written to its chip since the one before) are read back.
  std::size_t rewriter_reads = 0;
  // Example: writes on chips 0, 1 and 1 followed by an EOT on chip 1 add 2 reads. Writes after the
  // last EOT add none.
  std::vector<int> since_eot;  // chips of the blocks written since the last end of transmission
  for (const LogRecord& r : records) {
    if (!r.Eot) {
      since_eot.push_back(r.Chip);
      continue;
    }
    rewriter_reads += static_cast<std::size_t>(std::count(since_eot.begin(), since_eot.end(), r.Chip));
    since_eot.clear();
  }
  // A read: the request, its acknowledgement and the block packet.
  ms += static_cast<double>(reads + rewriter_reads) * static_cast<double>(2 * wire::kPacketSize + kAckBytes) *
        ms_per_byte;
  // The session's end: an end of transmission to the master at least.
  ms += static_cast<double>(wire::kPacketSize + kAckBytes) * ms_per_byte;
  // The total is converted from milliseconds to seconds.
  return ms / 1000.0;
}

UpdatePlan MakePlan(const InstrumentPicture& installed, BlockSource& source, const package::Package& package,
                    const PlanInput& input) {
  // One PlanIo serves both branches, so each block is fetched from `source` at most once.
  PlanIo io(source);
  UpdatePlan plan;
  plan.Answers = input.Answers;
  plan.Branch = RunBranch(installed, io, package, input, input.Answers);
  // When no question was asked, the answers make no difference. The single branch is the plan, and
  // Other stays empty.
  if (!plan.Branch.asked()) {
    plan.Kind = plan.Branch.GoesAhead ? UpdatePlan::Kind::Update : UpdatePlan::Kind::Refused;
    return plan;
  }
  plan.Kind = UpdatePlan::Kind::Question;
  // The second branch uses the opposite answer from the first.
  const PlanAnswers other =
      input.Answers == PlanAnswers::Affirmative ? PlanAnswers::Cautious : PlanAnswers::Affirmative;
  plan.Other = RunBranch(installed, io, package, input, other);
  return plan;
}

}  // namespace lagunor::engine
