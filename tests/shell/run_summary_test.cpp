// The summary an update ends with, and the backups folder kept to the
// newest backups of each instrument.
#include "shell/run_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "shell/backup_command.h"
#include "shell/update_command.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

// Chip 1 with the code and Vexa version rows and a section; chip 2 with a
// section only.
engine::DatamapRows Rows(VersionTriple code, VersionTriple vexa) {
  engine::DatamapRows rows;
  rows.Chips.resize(2);
  rows.Chips[0].push_back(DatamapEntry{"PSoC 1 Code", 1, 16, 96, 102, 0xE0C1});
  rows.Chips[0].push_back(DatamapEntry{"", kCodeVersionSection, code.Minor, code.Build, code.Major, 0});
  rows.Chips[0].push_back(DatamapEntry{"", kVexaVersionSection, vexa.Minor, vexa.Build, vexa.Major, 0});
  rows.Chips[1].push_back(DatamapEntry{"PSoC 2 Code", 2, 16, 40, 7, 0x1234});
  return rows;
}

TEST(RunSummary, OneLineSaysWhatTheRunDidWhateverItsEnd) {
  const engine::DatamapRows before = Rows({1, 2, 3}, {2, 1, 0});
  const engine::DatamapRows after = Rows({1, 3, 0}, {2, 1, 0});
  struct Case {
    const char* name;
    UpdateOutcome outcome;
    bool read;       // the instrument was read
    bool rebuilt;    // the engine's datamaps are at hand
    std::int64_t blocks;
    bool read_back;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {"success", UpdateOutcome::Succeeded, true, true, 1956, false, 21.34,
       "Summary: updated; serial 12345; code 1.02.03 -> 1.03.00; Vexa 2.01.00 -> 2.01.00; 1956 blocks written; 21.3 s; "
       "not verified"},
      {"success read back", UpdateOutcome::Succeeded, true, true, 1, true, 0.04,
       "Summary: updated; serial 12345; code 1.02.03 -> 1.03.00; Vexa 2.01.00 -> 2.01.00; 1 block written; 0.0 s; "
       "verified"},
      {"failed mid-transfer: the datamaps may be old or half written", UpdateOutcome::UploadFailed, true, false, 120,
       false, 5.0,
       "Summary: upload failed; serial 12345; code 1.02.03 -> not completed; Vexa 2.01.00 -> not completed; "
       "120 blocks written; 5.0 s; not verified"},
      {"read back and still wrong", UpdateOutcome::UploadFailed, true, false, 18, true, 9.94,
       "Summary: upload failed; serial 12345; code 1.02.03 -> not completed; Vexa 2.01.00 -> not completed; "
       "18 blocks written; 9.9 s; read back, blocks still differ"},
      {"cancelled before any write", UpdateOutcome::CancelledBeforeWrite, true, false, 0, false, 2.5,
       "Summary: cancelled; serial 12345; code 1.02.03 unchanged; Vexa 2.01.00 unchanged; nothing written; 2.5 s; "
       "not verified"},
      {"already up to date", UpdateOutcome::AlreadyUpToDate, true, false, 0, false, 1.24,
       "Summary: already up to date; serial 12345; code 1.02.03 unchanged; Vexa 2.01.00 unchanged; nothing written; "
       "1.2 s; not verified"},
      {"no instrument", UpdateOutcome::ConnectionFailed, false, false, 0, false, 3.0,
       "Summary: connection failed; no instrument read; nothing written; 3.0 s; not verified"},
      {"package refused", UpdateOutcome::PackageRefused, false, false, 0, false, -1.0,
       "Summary: package refused; no instrument read; nothing written; 0.0 s; not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunSummary s = Summarize(c.outcome, 12345, c.read ? &before : nullptr, c.rebuilt ? &after : nullptr,
                                   c.blocks, c.read_back, c.seconds);
    EXPECT_EQ(SummaryLine(s), c.line);
    EXPECT_EQ(s.Verified, c.read_back && c.outcome == UpdateOutcome::Succeeded);
  }
}

TEST(RunSummary, VersionsComeFromTheRowsAndAnInstrumentWithoutOneSaysNone) {
  engine::DatamapRows before = Rows({1, 2, 3}, {2, 1, 0});
  engine::DatamapRows after = before;
  // The Vexa row the update adds; the code row on chip 2 this time.
  before.Chips[0].pop_back();
  after.Chips[0].erase(after.Chips[0].begin() + 1);
  after.Chips[1].push_back(DatamapEntry{"", kCodeVersionSection, 4, 5, 1, 0});
  const RunSummary s = Summarize(UpdateOutcome::Succeeded, 7, &before, &after, 3, false, 1.0);
  ASSERT_TRUE(s.CodeAfter.has_value());
  EXPECT_EQ(s.CodeAfter->Minor, 4);
  EXPECT_FALSE(s.VexaBefore.has_value());
  EXPECT_EQ(SummaryLine(s),
            "Summary: updated; serial 7; code 1.02.03 -> 1.04.05; Vexa none -> 2.01.00; 3 blocks written; 1.0 s; "
            "not verified");
}

// The folder keeps the newest `keep` backups of one instrument, newest by the
// time in their names (not by when the files were made), and touches
// nothing else.
TEST(PruneBackups, KeepsTheNewestOfOneInstrumentAndNothingElseIsTouched) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "backups";
  std::filesystem::create_directories(folder);
  auto touch = [&](const std::string& name) { std::ofstream(folder / name) << "x"; };
  auto stamp = [](int day, int second) {
    char text[32];
    std::snprintf(text, sizeof text, "202612%02dT0000%02dZ", day, second);
    return std::string(text);
  };
  // 23 backups of 16-12345, made in an order that is not their time order.
  std::vector<std::string> ours;
  for (int i = 0; i < 23; ++i) ours.push_back("16-12345-" + stamp(1 + (i * 7) % 23, i % 60) + ".pkg");
  for (const auto& n : ours) touch(n);
  const std::vector<std::string> others = {
      "16-1234-" + stamp(1, 0) + ".pkg",        // another serial number
      "1-612345-" + stamp(1, 0) + ".pkg",       // another product
      "4-12345-" + stamp(1, 0) + ".pkg",        // the same serial number on another product
      "16-12345-before-repair.pkg",             // a name of the technician's own
      "16-12345-" + stamp(1, 1) + ".pkg.tmp",   // a save that did not finish
      "16-12345-" + stamp(1, 2) + ".pkgx",
      "16-12345-2026121XT000000Z.pkg",          // no time
      "notes.txt",
  };
  for (const auto& n : others) touch(n);
  std::filesystem::create_directory(folder / ("16-12345-" + stamp(1, 3) + ".pkg"));  // a folder

  std::vector<std::string> sorted = ours;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::string> removed = PruneBackups(folder.string(), 16, 12345, kBackupsKept);
  ASSERT_EQ(removed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::filesystem::path(removed[i]).filename(), sorted[i]);

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.insert(e.path().filename().string());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(left.count(sorted[i]), i < 3 ? 0u : 1u) << sorted[i];
  for (const auto& n : others) EXPECT_EQ(left.count(n), 1u) << n;
  EXPECT_TRUE(std::filesystem::is_directory(folder / ("16-12345-" + stamp(1, 3) + ".pkg")));

  // Twenty left: nothing more goes; a folder that is not there is no error.
  EXPECT_TRUE(PruneBackups(folder.string(), 16, 12345, kBackupsKept).empty());
  EXPECT_EQ(PruneBackups(folder.string(), 16, 12345, 19).size(), 1u);
  EXPECT_TRUE(PruneBackups((dir.path() / "none").string(), 16, 12345, 0).empty());
}

}  // namespace
}  // namespace lagunor
