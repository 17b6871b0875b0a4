// The plan against the simulated instrument: it sends no write, and what it
// says the update writes is what the update then writes on the same
// instrument, block for block and in order, for every kind of package the
// engine tests use.
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "engine_support.h"

namespace lagunor {
namespace {

using testing::DataLines;
using testing::EngineWorld;
using testing::PackageText;
using testing::SweepPackage;
using testing::Upgrade;
using testing::WithCrc;

// Every test in this file runs on the same three-chip simulated instrument, so the counts of chip
// releases checked below are three.
const char* const kInstrument = testing::kThreeChipInstrument;

// A package, the answers the plan and the update give to its questions, and the plan kind
// expected. A case that gives only a name and a package is planned cautiously and expected to be
// of kind Update.
struct Case {
  const char* name;
  std::string package;
  // How the plan and the update answer the package's questions.
  engine::PlanAnswers answers = engine::PlanAnswers::Cautious;
  enum engine::UpdatePlan::Kind kind = engine::UpdatePlan::Kind::Update;
};

// Section 12, number 1, carries the given code version. Section 17 carries 256 and 12345, the
// values the serial-number case changes to 12346 to be refused, so these packages pass that check
// and are judged on the version.
PackageText Downgrade(const char* type, int major, int minor, int build) {
  PackageText p(type);
  p.N(12, 1, major, minor, build, 0).N(17, 1, 256, 12345, 0, 0);
  return p;
}

// The same overwrite-all downgrade appears twice, once per answer. Both cases expect kind
// Question, because the plan lays out both branches whatever the answer, and the answer only
// chooses which of them is Branch.
std::vector<Case> Cases() {
  using K = enum engine::UpdatePlan::Kind;
  using A = engine::PlanAnswers;
  PackageText grow_eeprom = Upgrade();
  grow_eeprom.W(9, 40, 1, 232, DataLines(4, 9));
  PackageText full = Upgrade();
  // Four extra sections, IDs 36, 37, 38 and 10, each one line at block 150 plus its ID (186, 187,
  // 188 and 160). The case expects these to overflow the datamap, so the plan refuses.
  for (int id : {36, 37, 38, 10}) full.W(id, 1, 2, 150 + id, DataLines(1, static_cast<unsigned>(id)));
  return {
      {"plain upgrade", Upgrade().W(1, 101, 1, 16, DataLines(32, 1)).W(3, 101, 3, 128, DataLines(64, 3)).str()},
      {"code downgrade refused", Downgrade("TYPE=UPGRADE", 1, 2, 2).str(), A::Cautious, K::Refused},
      {"overwrite-all downgrade, no", Downgrade("TYPE=OVERWRITEALL", 1, 0, 0).str(), A::Cautious, K::Question},
      {"overwrite-all downgrade, yes", Downgrade("TYPE=OVERWRITEALL", 1, 0, 0).str(), A::Affirmative, K::Question},
      {"serial number change refused", PackageText().N(17, 1, 256, 12346, 0, 0).str(), A::Cautious, K::Refused},
      {"loader of the same version kept", Upgrade().W(19, 1, 1, 0, WithCrc(DataLines(4, 77), 0x1234)).str()},
      {"loader with the known CRC", Upgrade().W(20, 1, 2, 0, WithCrc(DataLines(4, 77), 0xFD82)).str()},
      {"loader promoted to version 2", Upgrade().W(20, 1, 2, 0, WithCrc(DataLines(4, 77), 0x23F5)).str()},
      {"loader with an unknown CRC", Upgrade().W(20, 1, 2, 0, WithCrc(DataLines(4, 77), 0x1234)).str(), A::Cautious,
       K::Refused},
      {"loader and its rewriter",
       Upgrade().W(20, 1, 2, 0, WithCrc(DataLines(4, 5), 0xFD82)).W(25, 1, 2, 100, DataLines(2, 6)).str()},
      {"moved section", Upgrade().M(7, 1, 3, 300, 4).str()},
      {"moved section that cannot be truncated", Upgrade().M(7, 1, 3, 300, 3, 1).str(), A::Cautious, K::Refused},
      {"section grown in place", Upgrade().M(7, 1, 3, 48, 12).str()},
      {"EEPROM merge", grow_eeprom.str()},
      {"datamap full", full.str(), A::Cautious, K::Refused},
      {"code over the loader kept", Upgrade().W(1, 101, 1, 0, DataLines(2, 1)).str(), A::Cautious, K::Refused},
      {"serial-number section of another product", PackageText().N(17, 1, 17 * 16, 12345, 0, 0).str(), A::Cautious,
       K::Refused},
      {"loader, rewriter, EEPROM, move and erase units", SweepPackage().str()},
      {"rewriter before its loader",
       Upgrade().W(25, 0, 2, 100, DataLines(2, 6)).W(20, 1, 2, 0, WithCrc(DataLines(4, 5), 0xFD82)).str()},
      {"EEPROM records larger than the package's", Upgrade().W(9, 20, 1, 232, DataLines(4, 9)).str()},
      {"section ID the datamap read refuses", Upgrade().W(151, 1, 1, 100, DataLines(1, 1)).str(), A::Cautious,
       K::Refused},
      {"every row of a chip deleted", Upgrade().W(20, 1, 2, 0, {}).W(2, 101, 2, 0, {}).W(6, 2, 2, 0, {}).str(),
       A::Cautious, K::Refused},
      {"serial-number row moved by an M section", Upgrade().M(17, 272, 1, 12345, 1).str(), A::Cautious, K::Refused},
      {"rewriter over the datamap",
       Upgrade().W(20, 1, 2, 0, WithCrc(DataLines(4, 5), 0xFD82)).W(25, 1, 2, 240, DataLines(1, 6)).str(),
       A::Cautious, K::Refused},
  };
}

// The update gets the same answer the plan assumed, so it follows the plan's Branch rather than
// Other.
MsgAnswer UpdateAnswer(engine::PlanAnswers a) {
  return a == engine::PlanAnswers::Affirmative ? MsgAnswer::Yes : MsgAnswer::No;
}

// The plan on `w`, then the update on the same instrument; both compared.
void PlanThenUpdate(EngineWorld& w, const Case& c) {
  // The plan reads the package from PackagePath, so the package is written into the data folder
  // first.
  w.core->App.PackagePath = w.dir.Write("update.pkg", c.package);
  // Planning talks to the live simulated instrument, so its commands land in the same command list
  // the checks below inspect.
  const PlanResult planned = w.core->Plan.Plan(c.answers);
  ASSERT_EQ(planned.Status, PlanStatus::Planned) << ::testing::PrintToString(w.Captions());
  const engine::UpdatePlan& plan = planned.Plan;
  EXPECT_EQ(plan.Kind, c.kind);
  EXPECT_TRUE(w.Commands("W").empty()) << "the plan writes nothing";
  // Planning connects to each chip and releases it, which gives exactly three EOTs. A fourth would
  // mean the plan ran a loader rewrite.
  EXPECT_EQ(w.Commands("EOT").size(), 3u) << "no end of transmission but the release of the three chips";
  EXPECT_EQ(plan.Other.has_value(), c.kind == engine::UpdatePlan::Kind::Question);

  // EOT records count the rewrites the plan expects; every other record becomes one (chip, block)
  // entry of the ordered write list. last_data keeps the last hex per block, since a block written
  // twice ends up holding the later data.
  std::vector<std::pair<int, int>> plan_writes;
  std::map<std::pair<int, int>, std::string> last_data;
  std::size_t plan_eots = 0;
  for (const auto& r : plan.Branch.Records) {
    if (r.Eot) {
      ++plan_eots;
      continue;
    }
    plan_writes.emplace_back(r.Chip, r.Block);
    last_data[{r.Chip, r.Block}] = r.Hex;
  }
  // The per-chip write lists must add up to the same number of writes as the records.
  std::size_t chip_writes = 0;
  for (const auto& chip : plan.Branch.Chips) chip_writes += chip.Writes.size();
  EXPECT_EQ(chip_writes, plan_writes.size());

  w.ui.answers = {MsgAnswer::Yes, UpdateAnswer(c.answers)};  // connected; the package's question
  // Commands accumulate over the plan and the update, so the plan's three releases are counted off
  // here. The W list needs no such offset, because the plan sent no W.
  const std::size_t eots_before = w.Commands("EOT").size();
  const UpdateOutcome outcome = w.Update(c.package);
  std::vector<std::pair<int, int>> update_writes;
  for (const auto* e : w.Commands("W")) update_writes.emplace_back(e->Chip, e->Block);
  // This holds for refused plans too: their Branch lists whatever the update writes before it
  // stops, possibly nothing.
  EXPECT_EQ(update_writes, plan_writes) << "the plan's writes are the update's, in order";

  // When the branch goes ahead, the update's EOTs are the plan's EOT records plus the three
  // releases, and each block the plan writes holds its last planned data. Otherwise a clean cancel
  // means nothing was written, and the message shown must be the plan's.
  if (plan.Branch.GoesAhead) {
    EXPECT_EQ(outcome, UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(w.Commands("EOT").size() - eots_before, plan_eots + 3) << "loader rewrites, then the release";
    for (const auto& [key, hex] : last_data) EXPECT_EQ(w.Flash(key.first, key.second), hex);
  } else {
    EXPECT_EQ(outcome, plan.Branch.CleanCancel ? UpdateOutcome::CancelledBeforeWrite : UpdateOutcome::UploadFailed);
    EXPECT_EQ(w.Message("Upload aborted"), plan.Branch.Message);
  }
}

TEST(UpdatePlan, WritesWhatTheUpdateWritesAndSendsNoWrite) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh instrument, so no case sees another's flash or commands.
    EngineWorld w(kInstrument);
    PlanThenUpdate(w, c);
  }
}

TEST(UpdatePlan, AfterAnUpdateCutShortItPlansTheRetryTheEngineRuns) {
  // The retry uses the interrupted run's log for the rewriter's place.
  const Case c{"sweep after a cut", SweepPackage().str()};
  // The fault is set up before the instrument starts, so the first update stops after `cut`
  // writes. Restarting from ConfigFromFlash then brings the instrument up on what its flash holds,
  // so the plan and the retry both start from the half-written state.
  for (int cut : {3, 30}) {
    SCOPED_TRACE(cut);
    EngineWorld w(kInstrument);
    w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, cut});
    w.Start(w.config);
    ASSERT_EQ(w.Update(c.package), UpdateOutcome::UploadFailed);
    w.Start(w.ConfigFromFlash());
    PlanThenUpdate(w, c);
  }
}

TEST(UpdatePlan, AQuestionIsPlannedBothWaysAndSaysWhatEachAnswerDoes) {
  EngineWorld w(kInstrument);
  w.core->App.PackagePath = w.dir.Write("update.pkg", Downgrade("TYPE=OVERWRITEALL", 1, 0, 0).str());
  // Planned cautiously, Branch is the path for answering No and Other the path for Yes.
  const PlanResult r = w.core->Plan.Plan(engine::PlanAnswers::Cautious);
  ASSERT_EQ(r.Plan.Kind, engine::UpdatePlan::Kind::Question);
  const engine::PlanBranch& no = r.Plan.Branch;
  const engine::PlanBranch& yes = *r.Plan.Other;
  // The No branch's first box is the package's own question, answered No. That cancels before any
  // write with "Upload Canceled".
  ASSERT_FALSE(no.Boxes.empty());
  EXPECT_EQ(no.Boxes.front().Caption, "Overwrite new code with old?");
  EXPECT_EQ(no.Boxes.front().Answer, MsgAnswer::No);
  EXPECT_FALSE(no.GoesAhead);
  EXPECT_EQ(no.Message, "Upload Canceled");
  EXPECT_TRUE(yes.GoesAhead);
  EXPECT_GT(yes.Blocks, 0);
  EXPECT_GT(yes.EstimatedSeconds, 2.8) << "at least the engine's start and the end of the session";

  // What the plan says of the sections on the master chip.
  std::map<int, std::string> decisions;
  // Chips index from 0, so Chips[0] is the master chip. The map yields an empty decision for an ID
  // the plan does not list, which would fail the checks below.
  for (const auto& s : yes.Chips[0].Sections) decisions[s.ID] = s.Decision;
  EXPECT_EQ(decisions[19], "keep") << "loaders stay through an overwrite-all package";
  EXPECT_EQ(decisions[1], "delete");
  EXPECT_EQ(decisions[12], "row");
}

TEST(UpdatePlan, SectionsSayWhatHappensToThemAndWhy) {
  EngineWorld w(kInstrument);
  w.core->App.PackagePath = w.dir.Write("update.pkg", SweepPackage().str());
  const PlanResult r = w.core->Plan.Plan(engine::PlanAnswers::Cautious);
  ASSERT_EQ(r.Plan.Kind, engine::UpdatePlan::Kind::Update);
  // Returns null when the chip has no section of that ID, hence the ASSERT_NE before each use. The
  // chip index is not bounds-checked, so it must be below three.
  const auto section = [&](int chip, int id) -> const engine::SectionPlan* {
    for (const auto& s : r.Plan.Branch.Chips[static_cast<std::size_t>(chip)].Sections)
      if (s.ID == id) return &s;
    return nullptr;
  };
  // Package chip 3 is index 2 here. The sweep moves its section 7 from blocks 48-51 to 300-303,
  // carrying all four blocks over.
  ASSERT_NE(section(2, 7), nullptr);
  EXPECT_EQ(section(2, 7)->Decision, "move");
  EXPECT_NE(section(2, 7)->Why.find("from blocks 48-51 to blocks 300-303"), std::string::npos) << section(2, 7)->Why;
  EXPECT_NE(section(2, 7)->Why.find("carries over 4 blocks"), std::string::npos) << section(2, 7)->Why;
  ASSERT_NE(section(0, 9), nullptr);
  EXPECT_EQ(section(0, 9)->Decision, "write");
  EXPECT_NE(section(0, 9)->Why.find("settings are carried over"), std::string::npos) << section(0, 9)->Why;
  ASSERT_NE(section(0, 1), nullptr);
  EXPECT_EQ(section(0, 1)->Decision, "write");
  EXPECT_EQ(section(0, 1)->BlocksWritten, 6);
  ASSERT_NE(section(0, 5), nullptr);
  EXPECT_EQ(section(0, 5)->Decision, "keep");
  ASSERT_EQ(r.Plan.Branch.Eots.size(), 1u);
  // Index 1 is the second chip, the rewriter's. Its single EOT comes after its two writes.
  EXPECT_EQ(r.Plan.Branch.Eots[0].Chip, 1);
  EXPECT_EQ(r.Plan.Branch.Eots[0].AfterWrites, 2u) << "the rewriter's two blocks, then its end of transmission";
  EXPECT_FALSE(r.Plan.Branch.Chips[2].EraseUnitReads.empty()) << "chip 3 is erased in units";
}

// The sections the package writes, as a plan lists them: (chip, ID).
std::set<std::pair<int, int>> SectionsWritten(const engine::PlanBranch& b) {
  // A section the plan keeps is left out even if it counts blocks written, so only sections the
  // update actually writes are listed.
  std::set<std::pair<int, int>> out;
  for (const auto& chip : b.Chips)
    for (const auto& s : chip.Sections)
      if (s.BlocksWritten > 0 && s.Decision != "keep") out.insert({chip.Chip, s.ID});
  return out;
}

// Compared as sets, so the order of Held and any repeats in it do not matter.
std::set<std::pair<int, int>> Held(const engine::CurrentSections& current) {
  std::set<std::pair<int, int>> out;
  for (const auto& h : current.Held) out.insert({h.Chip, h.ID});
  return out;
}

// A first plan finds nothing the instrument holds already; after the update
// the plan finds every section it writes again held at the same version and
// CRC and no datamap row changing,
// and an update told to skip a current instrument writes nothing; on a
// stale one it updates.
TEST(UpdatePlan, AfterTheUpdateEverySectionItWritesIsHeldAlready) {
  PackageText grow_eeprom = Upgrade();
  grow_eeprom.W(9, 40, 1, 232, DataLines(4, 9));
  const Case cases[] = {
      {"plain upgrade", Upgrade().W(1, 101, 1, 16, DataLines(32, 1)).W(3, 101, 3, 128, DataLines(64, 3)).str()},
      {"EEPROM merge", grow_eeprom.str()},
      {"loader, rewriter, EEPROM, move and erase units", SweepPackage().str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(kInstrument);
    w.core->App.PackagePath = w.dir.Write("update.pkg", c.package);
    // On a fresh instrument nothing is held yet, so Current.All is false and the skip option
    // cannot apply.
    const PlanResult first = w.core->Plan.Plan(engine::PlanAnswers::Cautious);
    ASSERT_EQ(first.Plan.Kind, engine::UpdatePlan::Kind::Update);
    EXPECT_EQ(Held(first.Plan.Branch.Current), (std::set<std::pair<int, int>>{}));
    EXPECT_FALSE(first.Plan.Branch.Current.All);
    const auto written = SectionsWritten(first.Plan.Branch);
    ASSERT_FALSE(written.empty());

    // Told to skip a current instrument, on a stale one: the update runs.
    w.core->App.SkipIfCurrent = true;
    w.ui.answers = {MsgAnswer::Yes};
    ASSERT_EQ(w.Update(c.package), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    // The W count after the first update is the baseline for both later runs.
    const std::size_t writes = w.Commands("W").size();
    EXPECT_GT(writes, 0u);

    const PlanResult second = w.core->Plan.Plan(engine::PlanAnswers::Cautious);
    ASSERT_EQ(second.Plan.Kind, engine::UpdatePlan::Kind::Update);
    // What it writes again (a section the policy keeps now is not written)
    // is held, every one of them.
    const auto rewritten = SectionsWritten(second.Plan.Branch);
    EXPECT_EQ(Held(second.Plan.Branch.Current), rewritten);
    // Both sets are ordered, so std::includes checks that the second plan rewrites only sections
    // the first one wrote.
    EXPECT_TRUE(std::includes(written.begin(), written.end(), rewritten.begin(), rewritten.end()));
    EXPECT_TRUE(second.Plan.Branch.Current.All);
    for (const auto& h : second.Plan.Branch.Current.Held) {
      const auto& chip = second.Plan.Branch.Chips[static_cast<std::size_t>(h.Chip)];
      for (const auto& s : chip.Sections) {
        if (s.ID != h.ID) continue;
        ASSERT_TRUE(s.Installed && s.Planned);
        EXPECT_EQ(h.Version, s.Installed->Version);
        // Only the low 16 bits of the installed CRC are compared with the held entry's CRC.
        EXPECT_EQ(h.Crc, s.Installed->CRC & 0xFFFF);
        EXPECT_EQ(h.BlocksWritten, s.BlocksWritten);
      }
    }

    w.ui.answers = {MsgAnswer::Yes};
    // Now every rewritten section is held, so the skip option stops the update before any write.
    // Current() reports the same held set the plan found.
    EXPECT_EQ(w.Update(c.package), UpdateOutcome::AlreadyUpToDate);
    EXPECT_EQ(w.Commands("W").size(), writes) << "nothing written";
    ASSERT_TRUE(w.core->Update.Current().has_value());
    EXPECT_EQ(Held(*w.core->Update.Current()), rewritten);

    // Without it the same update writes again.
    w.core->App.SkipIfCurrent = false;
    w.ui.answers = {MsgAnswer::Yes};
    // With the skip option off, the same package on the same instrument writes again, raising the
    // W count above the baseline.
    EXPECT_EQ(w.Update(c.package), UpdateOutcome::Succeeded);
    EXPECT_GT(w.Commands("W").size(), writes);
  }
}

// A section whose data differs from the instrument's under the same version
// is not held: the CRC tells.
TEST(UpdatePlan, ASectionOfTheSameVersionWithOtherDataIsNotHeld) {
  EngineWorld w(kInstrument);
  // Section 3 at version 101 on package chip 3 is written with seed-3 data. The next package keeps
  // the version and block but uses seed 4, so only the CRC differs.
  const std::string package = Upgrade().W(3, 101, 3, 128, DataLines(64, 3)).str();
  w.ui.answers = {MsgAnswer::Yes};
  ASSERT_EQ(w.Update(package), UpdateOutcome::Succeeded);
  w.core->App.PackagePath = w.dir.Write("update.pkg", Upgrade().W(3, 101, 3, 128, DataLines(64, 4)).str());
  const PlanResult r = w.core->Plan.Plan(engine::PlanAnswers::Cautious);
  ASSERT_EQ(r.Plan.Kind, engine::UpdatePlan::Kind::Update);
  // Package chip 3 is index 2, hence the key {2, 3}.
  EXPECT_EQ(Held(r.Plan.Branch.Current).count({2, 3}), 0u);
  EXPECT_FALSE(r.Plan.Branch.Current.All);
}

TEST(UpdatePlan, TheEstimateCountsTheRewritersReadBackBeforeItRuns) {
  const std::string hex = DataLines(1, 1)[0];
  const std::vector<engine::LogRecord> blocks = {
      {1, false, 100, hex, 0}, {0, false, 7, hex, 0}, {1, false, 101, hex, 0}};
  std::vector<engine::LogRecord> with_eot = blocks;
  with_eot.push_back({1, true, 0, {}, 0});
  constexpr int kBaud = 115200;
  // Each byte costs ten bit times, about 0.0868 ms at 115200 baud. That makes eot_ms about 6.42
  // ms, read_ms about 12.67 ms, and the expected difference about 31.77 ms, or 0.03177 s.
  const double ms_per_byte = 10.0 * 1000.0 / kBaud;
  const double eot_ms = (72 + 2) * ms_per_byte;
  const double read_ms = (2 * 72 + 2) * ms_per_byte;
  // Chip 2's end of transmission runs the two blocks written to chip 2, not
  // the one written to the master.
  EXPECT_NEAR(engine::EstimateSeconds(with_eot, 0, kBaud, 2.0) - engine::EstimateSeconds(blocks, 0, kBaud, 2.0),
              (eot_ms + 2 * read_ms) / 1000.0, 1e-9);
}

}  // namespace
}  // namespace lagunor
