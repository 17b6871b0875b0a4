// What a full disk leaves in the data folder when it stops a run while the
// run writes its files (the update log cut short, the marker's new copy cut
// short beside it), and the next run, with room again, which updates the
// instrument as an uninterrupted update does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.h"

namespace lagunor {
namespace {

using testing::EngineWorld;
using testing::SweepPackage;

// What the same update leaves on a fresh instrument, run once, uncut: the
// flash and the update log.
struct Uncut {
  std::map<std::pair<int, int>, std::string> Flash;
  std::string Log;
};
Uncut UncutUpdate(const std::string& package) {
  EngineWorld w(testing::kThreeChipInstrument);
  w.ui.answers = {MsgAnswer::Yes};
  EXPECT_EQ(w.Update(package), UpdateOutcome::Succeeded);
  return {testing::AllFlash(w), engine::ReadTextFile((w.dir.path() / "UpdateBatch1.txt").string()).Text};
}

TEST(FullDisk, WhatItLeftIsHandledByTheNextRun) {
  const std::string package = SweepPackage().str();
  const Uncut uncut = UncutUpdate(package);
  ASSERT_FALSE(uncut.Log.empty());
  struct Case {
    const char* name;
    bool cut_before;  // an earlier run of this update was cut short mid-transfer
    std::function<void(EngineWorld&, const std::string& log)> leave;
  };
  const Case cases[] = {
      {"the update log cut short", false,
       [](EngineWorld& w, const std::string&) { w.dir.Write("UpdateBatch1.txt", "2\r\n100\r\n0123456789ABC"); }},
      {"the marker's new copy cut short", false,
       [](EngineWorld& w, const std::string&) { w.dir.Write("UpdateBatch1.txt.incomplete.new", "package 01234"); }},
      {"both, beside the marker of a run cut short", true,
       [](EngineWorld& w, const std::string& log) {
         // The cut run's log is kept for support before the new one is
         // written: the disk filled while the new one was.
         ASSERT_TRUE(engine::KeepInterruptedLog(log).has_value());
         w.dir.Write("UpdateBatch1.txt", "1\r\n16\r\n");
         w.dir.Write("UpdateBatch1.txt.incomplete.new", "package ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(testing::kThreeChipInstrument);
    const std::string log = (w.dir.path() / "UpdateBatch1.txt").string();
    if (c.cut_before) {
      w.config.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, 40});
      w.Start(w.config);
      w.ui.answers = {MsgAnswer::Yes};
      ASSERT_EQ(w.Update(package), UpdateOutcome::UploadFailed);
      ASSERT_TRUE(std::filesystem::exists(engine::IncompleteMarker(log)));
      w.Start(w.ConfigFromFlash());
    }
    c.leave(w, log);

    w.ui.answers = {MsgAnswer::Yes, MsgAnswer::Ok};
    ASSERT_EQ(w.Update(package), UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(testing::Differences(testing::AllFlash(w), uncut.Flash), (std::vector<std::pair<int, int>>{}));
    EXPECT_FALSE(std::filesystem::exists(engine::IncompleteMarker(log)));
    EXPECT_FALSE(std::filesystem::exists(engine::IncompleteMarker(log) + ".new"));
    // The log on disk is the one the run replayed, whole (a retry's lists
    // what is left to write after the cut).
    const engine::FileText text = engine::ReadTextFile(log);
    ASSERT_TRUE(text.Result);
    if (!c.cut_before) {
      EXPECT_EQ(text.Text, uncut.Log);
    }
    EXPECT_EQ(text.Text.substr(text.Text.size() - 2), "\r\n");
  }
}

}  // namespace
}  // namespace lagunor
