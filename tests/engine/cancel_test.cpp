// A request to stop the update (a signal on the command line, closing the
// progress window) at each moment of a whole update against the simulated
// instrument: before the first write the update stops with nothing written
// and the instrument let go properly; once writing has begun it is refused
// and the update ends on its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_support.h"

namespace lagunor {
namespace {

using testing::EngineWorld;
using testing::SweepPackage;

// Blocks of the chip erased in units that only the erase-unit read-back
// reads (the carry-over reads four of that chip's blocks before it).
constexpr std::size_t kReadBackStarted = 10;

std::size_t Count(const EngineWorld& w, const std::string& cmd, int chip = -1) {
  std::size_t n = 0;
  for (const auto* e : w.Commands(cmd)) n += chip < 0 || e->Chip == chip;
  return n;
}

// What the instrument has been asked since the progress window opened.
struct Moment {
  const EngineWorld& w;
  std::int64_t window_opened_us = -1;

  std::size_t Reads(int chip) const {
    std::size_t n = 0;
    for (const auto* e : w.Commands("R")) n += window_opened_us >= 0 && e->TUs > window_opened_us && e->Chip == chip;
    return n;
  }
};

TEST(Cancel, BeforeTheFirstWriteTheUpdateStopsWithNothingWrittenAndTheInstrumentLetGo) {
  struct Case {
    const char* name;
    // When the request comes: checked at every millisecond of the run (as
    // a signal is delivered, from the event processing), or at a status line.
    std::function<bool(const Moment&)> now;
    const char* at_status;  // instead of `now`: this progress status line
    InterruptAction action;
    bool cancelled;
  };
  const Case cases[] = {
      {"connecting", [](const Moment& r) { return !r.w.Commands("R").empty(); }, nullptr,
       InterruptAction::CancelWhenConnected, true},
      {"before the engine starts", [](const Moment& r) { return r.w.ui.progress_visible; }, nullptr,
       InterruptAction::ProgressClosed, true},
      {"preparing (the EEPROM record's carry-over)", [](const Moment& r) { return r.Reads(0) > 0; }, nullptr,
       InterruptAction::ProgressClosed, true},
      {"erase-unit read-back", [](const Moment& r) { return r.Reads(2) >= kReadBackStarted; }, nullptr,
       InterruptAction::ProgressClosed, true},
      {"just before the first write", nullptr, "Status: Updating Lagunor to version 01.03.00",
       InterruptAction::ProgressClosed, true},
      {"writing", [](const Moment& r) { return !r.w.Commands("W").empty(); }, nullptr,
       InterruptAction::RefusedUploading, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(testing::kThreeChipInstrument);
    Moment run{w};
    bool asked = false;
    InterruptAction got = InterruptAction::EndRun;
    std::size_t reads_when_asked = 0;
    auto ask = [&] {
      asked = true;
      reads_when_asked = Count(w, "R");
      got = w.core->Main.OnInterruptRequest(false);
    };
    std::function<void()> poll = [&] {
      if (asked) return;
      if (run.window_opened_us < 0 && w.ui.progress_visible) run.window_opened_us = w.host->NowUs();
      if (c.now(run)) {
        ask();
        return;
      }
      w.host->StartTimer(1, poll);
    };
    if (c.at_status) {
      w.ui.on_progress_status = [&](const std::string& line) {
        if (!asked && line == c.at_status) ask();
      };
    } else {
      w.host->StartTimer(1, poll);
    }

    const UpdateOutcome outcome = w.Update(SweepPackage().str());

    EXPECT_TRUE(asked) << "the moment never came";
    if (!asked) continue;
    EXPECT_EQ(got, c.action);
    if (!c.cancelled) {
      EXPECT_EQ(outcome, UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
      EXPECT_EQ(w.Message("Uploading"), "Uploading. Please Wait.");
      EXPECT_EQ(w.Message("Upload Successful"), "Firmware upload successfully completed");
      continue;
    }
    EXPECT_EQ(outcome, UpdateOutcome::CancelledBeforeWrite) << ::testing::PrintToString(w.Captions());
    EXPECT_EQ(w.Message("Upload aborted"), "Upload Canceled");
    EXPECT_EQ(w.Message("Upload Failed - Do not disconnect!"), "");
    EXPECT_EQ(w.Message("Upload Successful"), "");
    EXPECT_EQ(Count(w, "W"), 0u) << "nothing written";
    const auto eots = w.Commands("EOT");
    std::vector<int> eot_chips;
    for (const auto* e : eots) eot_chips.push_back(e->Chip);
    EXPECT_EQ(eot_chips, (std::vector<int>{2, 1, 0})) << "every chip gets its end of transmission, the master last";
    EXPECT_FALSE(w.core->App.DisconnectFailed);
    if (c.action == InterruptAction::ProgressClosed && c.now) {
      EXPECT_LE(Count(w, "R"), reads_when_asked + 1) << "no read after the one under way";
    }
  }
}

}  // namespace
}  // namespace lagunor
