#pragma once
// The cut-and-retry sweep: an update cut short at every one of its writes
// and run again must end as if it had never been cut.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine_support.h"

namespace lagunor::testing {

// The update of `package` cut short after each of its writes in turn (the
// instrument falls silent, as when the cable is pulled), the instrument
// powered up again as the cut left it and the same package run again from
// the same data folder, as on the user's PC; `between`, when given, runs
// first on the instrument the cut left (a retry that fails). Every cut must
// end with the whole flash byte-identical to the update that was not cut;
// `after`, when given, checks more of each world after its retry.
inline void ExpectEveryCutToConverge(const sim::Config& instrument, const std::string& package,
                                     const std::function<void(EngineWorld&)>& between = {},
                                     const std::function<void(EngineWorld&)>& after = {}) {
  EngineWorld reference(instrument);
  ASSERT_EQ(reference.Update(package), UpdateOutcome::Succeeded) << ::testing::PrintToString(reference.Captions());
  const auto want = AllFlash(reference);
  const std::size_t total = reference.Commands("W").size();
  ASSERT_GT(total, 1u);
  for (std::size_t k = 1; k < total; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total) + " blocks");
    sim::Config cut = instrument;
    cut.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, static_cast<int>(k)});
    EngineWorld run(cut);
    ASSERT_EQ(run.Update(package), UpdateOutcome::UploadFailed) << ::testing::PrintToString(run.Captions());
    if (between) {
      run.Start(run.ConfigFromFlash());
      between(run);
    }
    run.Start(run.ConfigFromFlash());
    ASSERT_EQ(run.Update(package), UpdateOutcome::Succeeded) << ::testing::PrintToString(run.Captions());
    EXPECT_EQ(Differences(AllFlash(run), want), (std::vector<std::pair<int, int>>{}));
    if (after) after(run);
  }
}

}  // namespace lagunor::testing
