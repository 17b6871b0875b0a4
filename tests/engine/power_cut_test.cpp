// The PC loses power in the middle of an update (a laptop's battery, a bench
// power strip): after any step the program takes on its files, or after any
// block written. The data folder keeps only what had reached the disk (see
// PowerCutFiles); the instrument keeps what it was sent. The same update run
// again with a fresh program, from that folder, must end byte-identical to
// an update that was never cut, or be refused with nothing written: never a
// success with a wrong byte. And once a block has been written, the
// settings backup and the update log are on the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_support.h"
#include "support/power_cut_files.h"

namespace lagunor {
namespace {

using testing::AllFlash;
using testing::Differences;
using testing::EngineWorld;
using testing::PowerCutFiles;

using Flash = std::map<std::pair<int, int>, std::string>;

// The world's program with its data folder apart from the package, saving
// the instrument's settings before it writes, as the front ends do.
std::filesystem::path Prepare(EngineWorld& w) {
  const std::filesystem::path data = w.dir.path() / "data";
  std::filesystem::create_directories(data);
  w.core->App.DataFolder = data.string() + "/";
  w.core->App.BackupBeforeUpdate = true;
  return data;
}

UpdateReport Upload(EngineWorld& w, const std::string& package) {
  w.core->App.PackagePath = w.dir.Write("update.pkg", package);
  return w.core->Update.Upload();
}

std::string Relative(const std::string& path, const std::filesystem::path& folder) {
  return std::filesystem::path(path).lexically_relative(folder).generic_string();
}

// One moment the power went.
struct Cut {
  std::string When;
  sim::Config Instrument;         // the flash as the instrument held it then
  PowerCutFiles::Tree Lasting;    // the data folder after the cut
  bool Wrote = false;             // blocks had been written
};

// What a cut run had on the disk once its first block was written: the
// settings backup and the update log, relative to the data folder.
struct Saved {
  std::string Backup, BackupText;
  std::string Log, LogText;
};

void ExpectTheRetryEndsRight(const Cut& cut, const std::string& package, const Flash& want, const Saved& saved) {
  SCOPED_TRACE(cut.When);
  if (cut.Wrote) {
    // Written before the first block: whatever the retry does, they are there.
    const auto backup = cut.Lasting.find(saved.Backup);
    ASSERT_NE(backup, cut.Lasting.end()) << "the settings backup " << saved.Backup << " is lost";
    EXPECT_EQ(backup->second, saved.BackupText) << "the settings backup is not whole";
    const auto log = cut.Lasting.find(saved.Log);
    ASSERT_NE(log, cut.Lasting.end()) << "the update log " << saved.Log << " is lost";
    EXPECT_EQ(log->second, saved.LogText) << "the update log is not whole";
  }

  // A fresh program on the instrument as the cut left it, its data folder
  // as the cut left it.
  EngineWorld retry(cut.Instrument);
  const std::filesystem::path data = Prepare(retry);
  PowerCutFiles files(data);
  files.Restore(cut.Lasting);
  const UseFileStore use(files);  // not cut; the store spares the disk its syncs
  const UpdateReport r = Upload(retry, package);
  if (r.Outcome == UpdateOutcome::Succeeded) {
    EXPECT_EQ(Differences(AllFlash(retry), want), (std::vector<std::pair<int, int>>{}))
        << "a success with wrong bytes";
  } else {
    EXPECT_TRUE(retry.Commands("W").empty()) << "a retry that does not succeed writes nothing; it ended "
                                             << ::testing::PrintToString(retry.Captions());
  }
}

TEST(PowerCut, AnUpdateCutAtAnyMomentIsCompletedByItsRetryOrRefused) {
  const sim::ConfigResult parsed = sim::ParseConfig(testing::kThreeChipInstrument);
  ASSERT_TRUE(parsed.Config) << parsed.Error;
  const sim::Config instrument = *parsed.Config;
  const std::string package = testing::SweepPackage().str();

  EngineWorld reference(instrument);
  PowerCutFiles reference_files(Prepare(reference));
  const UseFileStore use(reference_files);
  ASSERT_EQ(Upload(reference, package).Outcome, UpdateOutcome::Succeeded)
      << ::testing::PrintToString(reference.Captions());
  const Flash want = AllFlash(reference);
  const std::size_t total = reference.Commands("W").size();
  ASSERT_GT(total, 1u);

  // After every file step of an update that is not cut otherwise.
  std::vector<Cut> cuts;
  Saved saved;
  {
    EngineWorld w(instrument);
    const std::filesystem::path data = Prepare(w);
    PowerCutFiles files(data);
    const UseFileStore step_files(files);
    files.OnStep = [&](int step, const std::string& what) {
      cuts.push_back({"power cut after step " + std::to_string(step) + " (" + what + ")", w.ConfigFromFlash(),
                      files.Lasting(), !w.Commands("W").empty()});
    };
    const UpdateReport r = Upload(w, package);
    ASSERT_EQ(r.Outcome, UpdateOutcome::Succeeded) << ::testing::PrintToString(w.Captions());
    ASSERT_FALSE(r.SettingsBackupPath.empty());
    saved = {Relative(r.SettingsBackupPath, data), SystemFiles().Read(r.SettingsBackupPath).Text,
             Relative(r.LogPath, data), SystemFiles().Read(r.LogPath).Text};
  }
  EXPECT_FALSE(cuts.empty()) << "the update's files go through the store";
  for (const Cut& cut : cuts) ExpectTheRetryEndsRight(cut, package, want, saved);

  // After every block written: the instrument falls silent with it, and the
  // power goes before the program takes another step on its files.
  for (std::size_t k = 1; k < total; ++k) {
    sim::Config silent = instrument;
    silent.Faults.push_back({sim::FaultMode::kSilentAfterWrites, 0, static_cast<int>(k)});
    EngineWorld w(silent);
    const std::filesystem::path data = Prepare(w);
    PowerCutFiles files(data);
    const UseFileStore cut_files(files);
    const UpdateReport r = Upload(w, package);
    ASSERT_EQ(r.Outcome, UpdateOutcome::UploadFailed) << ::testing::PrintToString(w.Captions());
    const Saved live = {Relative(r.SettingsBackupPath, data), SystemFiles().Read(r.SettingsBackupPath).Text,
                        Relative(r.LogPath, data), SystemFiles().Read(r.LogPath).Text};
    files.PowerCut();
    ExpectTheRetryEndsRight({"power cut after block " + std::to_string(k) + " of " + std::to_string(total),
                             w.ConfigFromFlash(), files.Lasting(), true},
                            package, want, live);
  }
}

}  // namespace
}  // namespace lagunor
