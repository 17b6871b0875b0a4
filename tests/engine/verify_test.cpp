// Read-back verification and the master's restart, end to end against the
// simulated instrument: a write that the instrument stored wrong although
// its packet passed the checksum, found (or, by choice, not) and written
// again; the master's loader rewritten on masters that restart both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_support.h"

namespace lagunor {
namespace {

using testing::AllFlash;
using testing::DataLines;
using testing::EngineWorld;
using testing::Lines;
using testing::SweepPackage;
using testing::Upgrade;

const char* const kInstrument = testing::kThreeChipInstrument;
using Flash = std::map<std::pair<int, int>, std::string>;

sim::Fault BadWriteAt(int k) { return {sim::FaultMode::kBadWriteAt, 0, k}; }

// The update of the sweep package on a clean line, for reference: its
// final flash and its writes in order.
struct Reference {
  Flash flash;
  std::vector<std::pair<int, int>> writes;  // chip, block

  Reference() {
    EngineWorld w(kInstrument);
    EXPECT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::Succeeded);
    flash = AllFlash(w);
    for (const auto* e : w.Commands("W")) writes.emplace_back(e->Chip, e->Block);
  }
  // The number (from 1) of the first write to a block of `chip` that is
  // written only once in the run.
  int FirstSingleWrite(int chip) const {
    for (std::size_t i = 0; i < writes.size(); ++i)
      if (writes[i].first == chip && std::count(writes.begin(), writes.end(), writes[i]) == 1)
        return static_cast<int>(i + 1);
    return -1;
  }
};

const Reference& Ref() {
  static const Reference r;
  return r;
}

// The blocks whose contents differ between two flashes.
std::vector<std::pair<int, int>> Differences(const Flash& a, const Flash& b) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out.push_back(k);
  for (const auto& [k, v] : b)
    if (!a.count(k)) out.push_back(k);
  return out;
}

int Retries(const EngineWorld& w) {
  int n = 0;
  for (const auto& s : w.ui.progress_status) n += s.rfind("Status: Error! Retrying", 0) == 0;
  return n;
}

TEST(Verify, AWriteStoredWrongIsFoundAndWrittenAgainWhenTheModeSaysSo) {
  const int on_master = Ref().FirstSingleWrite(0);
  const int on_units = Ref().FirstSingleWrite(2);  // the chip erased in units
  ASSERT_GT(on_master, 0);
  ASSERT_GT(on_units, 0);
  struct Case {
    const char* name;
    VerifyMode mode;
    int spoiled;      // the write stored with one bit changed
    double nak;       // NAKs on the line (retries), probability
    bool verified;
  };
  const Case cases[] = {
      {"always", VerifyMode::Always, on_master, 0, true},
      {"always, on a chip erased in units", VerifyMode::Always, on_units, 0, true},
      {"auto after retries", VerifyMode::Auto, on_master, 0.03, true},
      {"auto on a clean line", VerifyMode::Auto, on_master, 0, false},
      {"never", VerifyMode::Never, on_master, 0.03, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(kInstrument);
    w.config.Faults.push_back(BadWriteAt(c.spoiled));
    if (c.nak > 0) w.config.Faults.push_back({sim::FaultMode::kNak, c.nak, 0});
    w.Start(w.config);
    w.engine.Verify = c.mode;
    ASSERT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    if (c.nak > 0) {
      ASSERT_GT(Retries(w), 0) << "the line was meant to need retries";
    }
    EXPECT_EQ(w.engine.Verified(), c.verified);

    const auto spoiled = Ref().writes[static_cast<std::size_t>(c.spoiled - 1)];
    const auto diff = Differences(AllFlash(w), Ref().flash);
    if (c.verified) {
      EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
      int writes_of_spoiled = 0;
      for (const auto* e : w.Commands("W")) writes_of_spoiled += std::make_pair(e->Chip, e->Block) == spoiled;
      EXPECT_EQ(writes_of_spoiled, 2) << "written again once";
      const std::string m = std::to_string(std::set<std::pair<int, int>>(Ref().writes.begin(), Ref().writes.end()).size());
      for (const std::string& line : {"Status: Verifying block 1 of " + m, "Status: Verifying block " + m + " of " + m}) {
        EXPECT_NE(std::find(w.ui.progress_status.begin(), w.ui.progress_status.end(), line), w.ui.progress_status.end())
            << line;
      }
    } else {
      // Left as the instrument stored it: the one spoiled block differs.
      EXPECT_EQ(diff, (std::vector<std::pair<int, int>>{spoiled}));
    }
  }
}

TEST(Verify, ABlockThatStaysWrongThroughEveryRoundFailsTheRunNamingIt) {
  const int k = Ref().FirstSingleWrite(0);
  ASSERT_GT(k, 0);
  const auto spoiled = Ref().writes[static_cast<std::size_t>(k - 1)];
  const int total = static_cast<int>(Ref().writes.size());
  // The block is stored wrong at its write and again at the first `again`
  // of its rewrites (one block a round on that chip).
  for (int again : {2, 3}) {
    SCOPED_TRACE(std::to_string(again) + " rewrites stored wrong");
    EngineWorld w(kInstrument);
    w.config.Faults.push_back(BadWriteAt(k));
    for (int r = 1; r <= again; ++r) w.config.Faults.push_back(BadWriteAt(total + r));
    w.Start(w.config);
    w.engine.Verify = VerifyMode::Always;
    const UpdateOutcome outcome = w.Update(SweepPackage().str());
    int writes_of_spoiled = 0;
    for (const auto* e : w.Commands("W")) writes_of_spoiled += std::make_pair(e->Chip, e->Block) == spoiled;
    if (again < engine::kVerifyRounds) {
      EXPECT_EQ(outcome, UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
      EXPECT_TRUE(Differences(AllFlash(w), Ref().flash).empty());
      EXPECT_EQ(writes_of_spoiled, 1 + again + 1);
      continue;
    }
    EXPECT_EQ(outcome, UpdateOutcome::UploadFailed);
    EXPECT_EQ(w.Message("Upload aborted"),
              "Error! Verification failed. After 3 rounds of writing them again, these blocks still read back "
              "different from what was sent: chip 1: block " +
                  std::to_string(spoiled.second) + ". The update did not complete.");
    EXPECT_NE(w.Message("Upload Failed - Do not disconnect!"), "");
    EXPECT_EQ(w.Message("Upload Successful"), "");
    EXPECT_EQ(writes_of_spoiled, 1 + engine::kVerifyRounds) << "three rounds, no more";
    EXPECT_TRUE(std::filesystem::exists(w.dir.path() / "UpdateBatch1.txt.incomplete"))
        << "the next run keeps this log as one that did not complete";
    EXPECT_TRUE(w.Commands("EOT").size() == 1u) << "the instrument is not told to reset (only its rewriter ran)";
  }
}

TEST(Verify, AnInstrumentThatStopsAnsweringWhileVerifiedIsALostConnection) {
  EngineWorld w(kInstrument);
  w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, static_cast<int>(Ref().writes.size())});
  w.Start(w.config);
  w.engine.Verify = VerifyMode::Always;
  EXPECT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::UploadFailed);
  EXPECT_EQ(w.Message("Upload aborted"), "Error!!! Connection with Lagunor has been lost.");
  EXPECT_EQ(w.Message("Upload Successful"), "");
}

// The sweep package's first writes are the loader rewriter's (chip 2,
// blocks 100 and 101); chip 2's end of transmission then runs it.
std::vector<std::string> UpToTheRewritersEot(const EngineWorld& w) {
  std::vector<std::string> out;
  bool writing = false;
  for (const auto& e : w.link->instrument().Log()) {
    writing = writing || e.Cmd == "W";
    if (!writing) continue;  // the preparation's reads
    if (e.Cmd == "EOT") break;
    if (e.Cmd == "W" || e.Cmd == "R") out.push_back(e.Cmd + " " + std::to_string(e.Chip + 1) + ":" + std::to_string(e.Block));
  }
  return out;
}

TEST(Verify, ALoaderRewriterStoredWrongIsWrittenAgainBeforeItRunsWhateverTheMode) {
  for (const VerifyMode mode : {VerifyMode::Never, VerifyMode::Auto}) {
    SCOPED_TRACE(mode == VerifyMode::Never ? "never" : "auto, on a clean line");
    EngineWorld w(kInstrument);
    w.config.Faults.push_back(BadWriteAt(1));
    w.Start(w.config);
    w.engine.Verify = mode;
    ASSERT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(UpToTheRewritersEot(w),
              (std::vector<std::string>{"W 2:100", "W 2:101", "R 2:100", "R 2:101", "W 2:100", "R 2:100"}));
    EXPECT_FALSE(w.engine.Verified()) << "the rewriter's read-back is no read-back of the whole run";
    EXPECT_TRUE(Differences(AllFlash(w), Ref().flash).empty());
  }
  // Stored right, it is read back once and run.
  EngineWorld clean(kInstrument);
  clean.engine.Verify = VerifyMode::Never;
  ASSERT_EQ(clean.Update(SweepPackage().str()), UpdateOutcome::Succeeded);
  EXPECT_EQ(UpToTheRewritersEot(clean), (std::vector<std::string>{"W 2:100", "W 2:101", "R 2:100", "R 2:101"}));
}

TEST(Verify, ALoaderRewriterThatStaysWrongIsNeverRun) {
  EngineWorld w(kInstrument);
  // Its first block, at its write and at each of the three rounds.
  for (int k : {1, 3, 4, 5}) w.config.Faults.push_back(BadWriteAt(k));
  w.Start(w.config);
  w.engine.Verify = VerifyMode::Never;
  EXPECT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::UploadFailed);
  EXPECT_EQ(w.Message("Upload aborted"),
            "Error! The loader rewriter of chip 2 reads back different from what was sent (chip 2: block 100) after 3 "
            "rounds of writing it again, so it was not run. The update did not complete.");
  EXPECT_NE(w.Message("Upload Failed - Do not disconnect!"), "");
  EXPECT_TRUE(w.Commands("EOT").empty()) << "the rewriter was not run, and the instrument keeps its session";
  EXPECT_EQ(w.Commands("W").size(), 5u) << "nothing written after the rewriter";
}

// The master's loader and its rewriter: the rewriter runs on the master,
// whose end of transmission ends the session (the instrument idles until
// woken) or restarts it within the session. A master that answers the
// wake-up at once has its answer flushed with what came before it, as at
// the connection: the wake-up's own attempts see no answer, and the next
// packet decides whether the master is back.
TEST(MasterLoader, IsRewrittenWhicheverWayTheMasterComesBack) {
  const Lines loader = DataLines(4, 15);
  struct Case {
    sim::MasterEot mode;
    bool fast_wake;        // the ACK to "**" within 10 ms
    std::int64_t restart;  // ms; longer than the pause and the one block request
    bool woken_again;
  };
  const Case cases[] = {
      {sim::MasterEot::kSessionEnds, false, 1000, true},
      {sim::MasterEot::kSessionStays, false, 1000, false},
      {sim::MasterEot::kSessionEnds, true, 7000, true},
      {sim::MasterEot::kSessionStays, true, 7000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::MasterEotName(c.mode) + (c.fast_wake ? ", fast wake-up answer" : ""));
    EngineWorld w(kInstrument);
    w.config.MasterEot = c.mode;
    w.config.RestartMs = c.restart;
    if (c.fast_wake) {
      w.config.WakeMinMs = 0;
      w.config.WakeMaxMs = 10;
    }
    ASSERT_EQ(sim::Validate(w.config), "");
    w.Start(w.config);
    const Lines place_before = {w.Flash(0, 120), w.Flash(0, 121)};
    const UpdateOutcome outcome = w.Update(Upgrade().W(19, 2, 1, 0, loader).W(24, 2, 1, 120, DataLines(2, 16)).str());
    EXPECT_EQ(outcome, UpdateOutcome::Succeeded)
        << ::testing::PrintToString(w.Captions()) << w.Message("Upload aborted");
    if (outcome != UpdateOutcome::Succeeded) continue;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(w.Flash(0, b), loader[static_cast<std::size_t>(b)]);
    EXPECT_EQ(w.Flash(0, 120), place_before[0]) << "the rewriter's place holds again what it held";
    EXPECT_EQ(w.Flash(0, 121), place_before[1]);

    const auto eots = w.Commands("EOT");
    ASSERT_GE(eots.size(), 1u);
    EXPECT_EQ(eots[0]->Chip, 0);
    std::size_t writes_after = 0;
    for (const auto* e : w.Commands("W")) writes_after += e->TUs > eots[0]->TUs;
    EXPECT_GT(writes_after, 4u) << "the run went on after the master's restart";
    std::size_t wakes_after = 0;
    for (const auto* e : w.Commands("WAKE")) wakes_after += e->TUs > eots[0]->TUs;
    EXPECT_EQ(wakes_after > 0, c.woken_again) << "woken again only when the master did not answer in the session";
    EXPECT_FALSE(w.engine.Verified()) << "an expected restart is no sign of a noisy line";
    const auto& st = w.ui.progress_status;
    const auto rewriting = std::find(st.rbegin(), st.rend(), "Status: Rewriting loader on Chip 1");
    ASSERT_NE(rewriting, st.rend());
    EXPECT_NE(std::find(st.rbegin(), rewriting, "Status: Updating Lagunor to version 01.03.00"), rewriting)
        << "the status after the restart";
  }
}

// After a loader rewriter's pause the status says again what the run does,
// on a slave as on the master.
TEST(LoaderRewrite, TheStatusSaysUpdatingAgainAfterTheRewritersPause) {
  EngineWorld w(kInstrument);
  ASSERT_EQ(w.Update(SweepPackage().str()), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
  const auto& st = w.ui.progress_status;
  const auto rewriting = std::find(st.begin(), st.end(), "Status: Rewriting loader on Chip 2");
  ASSERT_NE(rewriting, st.end());
  ASSERT_NE(rewriting + 1, st.end());
  EXPECT_EQ(*(rewriting + 1), "Status: Updating Lagunor to version 01.03.00");
}

}  // namespace
}  // namespace lagunor
