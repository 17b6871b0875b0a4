/*
 * Tests of the Update command, core.Update.Upload, from the package check to what becomes of the
 * instrument after the run. A package that is missing, malformed, for another product, or badly
 * signed when a trusted key is installed is refused before any port is opened. So is an update log
 * held by another run, or a data folder that cannot be written. After a successful connection, the
 * engine runs. Most tests swap in FakeEngine through core.UseEngine so the test chooses the run's
 * result. A success or a clean cancel sends EOT to chip 1 and then chip 0, while a failure leaves
 * the instrument held. The command's summary and its UpdateReport, including the boxes recorded by
 * RecordedDialogs, reflect what the run returned.
 */
#include "engine/engine.h"
#include "engine/pass.h"
#include "shell/update_command.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "shell/texts.h"
#include "shell/update_record.h"
#include "sim/config.h"
#include "engine/update_log.h"
#include "sim/virtual_link.h"
#include "support/package_files.h"
#include "support/recording_dialogs.h"
#include "support/signing_fixtures.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;
using testing::TempDir;

// This is the last box after any failed upload. Several tests compare against it to check a
// failure warning did or did not appear.
const std::string kFailure =
    "Upload failed - Check cabling and retry the update without disconnecting power. Disconnecting power without "
    "completing the upload may cause permanent damage.";

// An engine whose run is the test's to write.
class FakeEngine : public UploadEngine {
 public:
  explicit FakeEngine(std::function<RunResult(RunContext&)> run) : run_(std::move(run)) {}
  RunResult Run(RunContext& run) override {
    // The run's start time on the virtual host's clock is recorded so a test can measure the delay
    // from the progress window opening to the run starting.
    started_at = run.Link.Host.NowMs();
    ++runs;
    return run_(run);
  }
  // This stays -1 until Run is first called. runs counts the calls, so a check of 0 proves the
  // command stopped before the engine.
  std::int64_t started_at = -1;
  int runs = 0;

 private:
  std::function<RunResult(RunContext&)> run_;
};

// An engine run that ends the given way.
std::function<RunResult(RunContext&)> EndingWith(enum RunResult::End end, std::string message = {},
                                                 enum RunResult::Then then = RunResult::Then::Nothing) {
  // The arguments are captured by value so the returned function can outlive the call that built
  // it.
  return [=](RunContext&) { return RunResult{end, message, then}; };
}

// The program with the simulated sample instrument on port 2 (port 1 is a
// port where nothing answers).
class UpdateCommandTest : public ::testing::Test {
 protected:
  // Port 1 opens but nothing answers on it. The simulated sample instrument answers on port 2, so
  // a connection searching from port 1 ends up on port 2.
  UpdateCommandTest() : port(host), core(host, port, ui) {
    port.AddPort(1);
    sim = std::make_unique<sim::VirtualLink>(host, port, 2, sim::SampleConfig());
    core.Link.Serial.AttachPump();
    core.App.ProductName = "Lagunor";
    core.App.ProductID = 16;
    // The package has format 10, is for product 16 and holds one W record for section 1 with one
    // data line. It therefore passes the package checks for the product set above.
    core.App.PackagePath = dir.Write("update.pkg", testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
    // The trailing slash matters because the update logs are named by appending, as in DataFolder
    // + "UpdateBatch2.txt".
    core.App.DataFolder = dir.path().string() + "/";
  }

  // Each logged command is listed as "cmd chip" in the order the instrument received it. For
  // example, an EOT to chip 1 and then chip 0 gives {"EOT 1", "EOT 0"}.
  std::vector<std::string> Commands(const std::string& cmd) const {
    std::vector<std::string> out;
    for (const auto& e : sim->instrument().Log())
      if (e.Cmd == cmd) out.push_back(cmd + " " + std::to_string(e.Chip));
    return out;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& m : ui.messages) out.push_back(m.caption);
    return out;
  }
  // An open of either port counts, so false means the command stopped before any connection
  // attempt.
  bool AnyPortOpened() const { return port.OpenCount(1) + port.OpenCount(2) > 0; }

  TempDir dir;
  VirtualHost host;
  VirtualSerialPort port;
  RecordingDialogs ui;
  Core core;
  std::unique_ptr<sim::VirtualLink> sim;
};

TEST_F(UpdateCommandTest, RefusedPackagesNeverReachTheInstrument) {
  struct Case {
    const char* name;
    std::string package;  // empty: no file at the path
    std::string text;
    std::string caption;
    MsgIcon icon;
  };
  const std::string app_title = texts::kAppTitle;
  const Case cases[] = {
      {"missing", "", "Couldn't find firmware update file!", "Couldn't find file!", MsgIcon::Critical},
      {"folder", "", "Couldn't find firmware update file!", "Couldn't find file!", MsgIcon::Critical},
      // The fixed text, then what is wrong and where.
      {"other product", testing::Package("10|17|TYPE=UPGRADE"),
       "Firmware update file is corrupted. (Wrong Product ID)\r\nThe package is for product \"17\", not product "
       "16.",
       "Error updating", MsgIcon::Critical},
      {"too new", testing::Package("11|16|TYPE=UPGRADE"),
       "Firmware update file is corrupted. (File Version greater than 10)\r\nThe package states format version 11; "
       "this program reads format versions up to 10.",
       "Error updating", MsgIcon::Critical},
      {"format version", testing::Package("1O|16|TYPE=UPGRADE"),
       "Firmware update file is corrupted. (No File Version)\r\nThe first item (the format version) reads \"1O\", "
       "which is not a number.",
       "Error updating", MsgIcon::Critical},
      {"empty", "", "Firmware update file is corrupted. (No File Version)\r\nThe file is empty.", "Error updating",
       MsgIcon::Critical},
      {"malformed", testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX127"),
       "Firmware update file is corrupted!\r\nReason: Hex line length not 128\r\nLine 12, data line 1 of 1 in "
       "record 1 (W, section ID 1, from line 4), has 127 characters instead of 128.",
       app_title, MsgIcon::None},
      {"type", testing::Package("10|16|TYPE=UPGRAD|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"),
       "Firmware update file is corrupted!\r\nReason: Package TYPE flag missing\r\nLine 3, in the header: the type "
       "line reads \"TYPE=UPGRAD\"; a package of format 10 states TYPE=UPGRADE, TYPE=OVERWRITEALL or "
       "TYPE=SETTINGSBACKUP, in capitals.",
       app_title, MsgIcon::None},
      {"a block too many",
       testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|2|HEX|W|2|PSoC 2 Code|TRUE|3|2|16|1|HEX"),
       "Firmware update file is corrupted!\r\nReason: Hex line length not 128\r\nLine 13 reads \"W\", where the "
       "next record begins: record 1 (W, section ID 1, from line 4) states 2 blocks, but 1 data line follows it.",
       app_title, MsgIcon::None},
  };
  // A folder named like a package gives the same "Couldn't find" refusal as a missing file.
  std::filesystem::create_directory(dir.path() / "folder.pkg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.messages.clear();
    core.App.PackagePath = (dir.path() / (std::string(c.name) + ".pkg")).string();
    // Only the "empty" case writes a file with no content. The "missing" and "folder" cases leave
    // nothing at the path.
    if (!c.package.empty() || std::string(c.name) == "empty") dir.Write(std::string(c.name) + ".pkg", c.package);
    EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);
    ASSERT_EQ(ui.messages.size(), 1u);
    // No file there: the path tried follows the fixed text.
    const bool not_found = c.caption == "Couldn't find file!";
    EXPECT_EQ(ui.messages[0].text, not_found ? c.text + "\r\n" + core.App.PackagePath : c.text);
    EXPECT_EQ(ui.messages[0].caption, c.caption);
    EXPECT_EQ(ui.messages[0].icon, c.icon);
    EXPECT_EQ(ui.messages[0].buttons, MsgButtons::Ok);
    // PackageFile is set to the configured path even when the package is refused.
    EXPECT_EQ(core.App.PackageFile, core.App.PackagePath);
    EXPECT_FALSE(AnyPortOpened());
  }
}

TEST_F(UpdateCommandTest, NoPackageConfiguredDoesNothing) {
  core.App.PackagePath.clear();
  // An empty package path gives NothingToDo, with no box shown and no port opened.
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::NothingToDo);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(AnyPortOpened());
}

TEST_F(UpdateCommandTest, AFailedConnectionEndsWithTheConnectionsOwnMessagesOnly) {
  // The package and the expected product agree on 4, so the package check passes. The connection
  // then finds the instrument reports 16 and aborts.
  core.App.ProductID = 4;  // the instrument is product 16
  dir.Write("update.pkg", testing::Package("10|4|TYPE=UPGRADE"));
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::ConnectionFailed);
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages.back().text, "Error: Expected product Lagunor but found product with ID: 16");
  EXPECT_EQ(ui.messages.back().caption, "Upload aborted");
}

// Each port's run takes a lock on UpdateBatch<port>.txt in the data folder. A lock held on port
// 1's log stops the command before any port is opened.
TEST_F(UpdateCommandTest, ARunFindingItsUpdateLogHeldStopsBeforeConnecting) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  // Another run (here: another lock object, as another process would hold
  // it) updates through port 1, the port this run starts from.
  engine::UpdateLogLock other;
  const Done held = other.Acquire(core.App.DataFolder + "UpdateBatch1.txt");
  ASSERT_TRUE(held) << held.Reason;
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::UpdateLogBusy);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Update log in use");
  EXPECT_NE(ui.messages[0].text.find("UpdateBatch1.txt"), std::string::npos) << ui.messages[0].text;
  EXPECT_FALSE(AnyPortOpened());
  EXPECT_EQ(engine.runs, 0);

  // Once the other run has ended, the update goes ahead; the instrument
  // answers on port 2, whose log this run then holds until it ends.
  other.Release();
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
  engine::UpdateLogLock after;
  EXPECT_TRUE(after.Acquire(core.App.DataFolder + "UpdateBatch2.txt")) << "released at the end of the run";
}

// A data folder that cannot be written is not an update log in use: the
// message says which folder, and the run stops before connecting.
TEST_F(UpdateCommandTest, ADataFolderThatCannotBeWrittenIsNamed) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  std::vector<std::string> folders;
  // Below a file: no one can make a folder there, not even root.
  dir.Write("file", "x");
  folders.push_back((dir.path() / "file" / "data").string() + "/");
#ifndef _WIN32
  // The read-only folder case is left out for root, because root can write there despite the
  // permissions.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir.path() / "read-only");
    std::filesystem::permissions(dir.path() / "read-only", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
    folders.push_back((dir.path() / "read-only").string() + "/");
  }
#endif
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    ui.messages.clear();
    core.App.DataFolder = folder;
    const UpdateReport report = core.Update.Upload();
    EXPECT_EQ(report.Outcome, UpdateOutcome::DataFolderUnwritable);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Data folder not writable");
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the folder named as given.
    EXPECT_EQ(ui.messages[0].text.rfind("The data folder " + folder + " cannot be written: ", 0), 0u)
        << ui.messages[0].text;
    EXPECT_NE(ui.messages[0].text.find("Nothing was written to the instrument."), std::string::npos);
    EXPECT_FALSE(AnyPortOpened());
    EXPECT_EQ(engine.runs, 0);
    EXPECT_EQ(UploadOutcomeName(report.Outcome), std::string("data_folder_not_writable"));
  }
#ifndef _WIN32
  std::error_code ec;
  // Write access is restored so the temporary folder can be removed. The error code absorbs the
  // failure when the folder was never made, as happens for root.
  std::filesystem::permissions(dir.path() / "read-only", std::filesystem::perms::owner_all, ec);
#endif
}

TEST_F(UpdateCommandTest, SuccessReleasesTheInstrumentThenSaysSo) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
  EXPECT_EQ(ui.progress_shows, 1);
  EXPECT_EQ(engine.runs, 1);
  // After success, the instrument is let go with EOT to chip 1 and then chip 0, and only then is
  // the success box shown.
  EXPECT_EQ(Commands("EOT"), (std::vector<std::string>{"EOT 1", "EOT 0"}));
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages.back().text, "Firmware upload successfully completed");
  EXPECT_EQ(ui.messages.back().caption, "Upload Successful");
  EXPECT_EQ(ui.messages.back().icon, MsgIcon::None);
  EXPECT_TRUE(core.App.ProgressWindowClosed);
}

TEST_F(UpdateCommandTest, TheEngineStartsThreeHundredMillisecondsAfterTheWindowOpens) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  // The window opens right after the connection, which ends without a wait.
  ASSERT_TRUE(core.Session.Connect().Connected());
  const std::int64_t opened_at = host.NowMs();
  core.App.ProgressWindowClosed = false;
  core.Progress.ShowModal({});
  // The virtual clock makes the 300 ms delay exact.
  EXPECT_EQ(engine.started_at, opened_at + 300);
}

TEST_F(UpdateCommandTest, AFailureAfterWritingLeavesTheInstrumentAloneAndWarns) {
  FakeEngine engine(EndingWith(RunResult::End::Failed, "Connection with device has been lost!"));
  core.UseEngine(engine);
  // A failed run ends with two boxes: first the engine's own message under "Upload aborted", then
  // the fixed warning.
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::UploadFailed);
  ASSERT_GE(ui.messages.size(), 2u);
  const auto& abort = ui.messages[ui.messages.size() - 2];
  EXPECT_EQ(abort.text, "Connection with device has been lost!");
  EXPECT_EQ(abort.caption, "Upload aborted");
  EXPECT_EQ(abort.icon, MsgIcon::Critical);
  EXPECT_EQ(ui.messages.back().text, kFailure);
  EXPECT_EQ(ui.messages.back().caption, "Upload Failed - Do not disconnect!");
  EXPECT_EQ(ui.messages.back().icon, MsgIcon::Critical);
  EXPECT_EQ(Commands("EOT"), std::vector<std::string>{}) << "the instrument is not reset after a failure";
}

// The summary takes the versions as connected and as the run left the
// datamaps (before the instrument is let go), the blocks and the read-back
// as the run reported them, and the time on the host's clock.
TEST_F(UpdateCommandTest, TheSummaryTellsWhatTheRunReported) {
  struct Case {
    const char* name;
    enum RunResult::End end;
    std::int64_t blocks;
    bool read_back;
    UpdateOutcome outcome;
    const char* line;  // up to the duration
  };
  // The failure last: it leaves the instrument in its session.
  const Case cases[] = {
      {"success", RunResult::End::Succeeded, 7, true, UpdateOutcome::Succeeded,
       "Summary: updated; serial 12345; code 1.02.03 -> 1.04.00; Vexa 2.01.00 -> 2.01.00; 7 blocks written; "},
      {"cancel", RunResult::End::CleanCancel, 0, false, UpdateOutcome::CancelledBeforeWrite,
       "Summary: cancelled; serial 12345; code 1.02.03 unchanged; Vexa 2.01.00 unchanged; nothing written; "},
      {"failure", RunResult::End::Failed, 3, false, UpdateOutcome::UploadFailed,
       "Summary: upload failed; serial 12345; code 1.02.03 -> not completed; Vexa 2.01.00 -> not completed; 3 blocks "
       "written; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine([&](RunContext& run) {
      // The run takes 2.5 s and rebuilds the code version row.
      const std::int64_t until = run.Link.Host.NowMs() + 2500;
      while (run.Link.Host.NowMs() < until) run.Link.Host.WaitForEvents(until);
      // The run rebuilds the code version row of chip 0. On success, the summary's "after" version
      // therefore differs from the connected one, which shows that the after-version is read from
      // the datamap as the run left it.
      for (auto& e : run.Pic.Chip(0).Entries)
        if (e.SectionID == kCodeVersionSection) e.StartBlock = 4, e.Length = 0;
      // Written sets the blocks written and whether they were read back. Both are copied into the
      // summary as given.
      return RunResult{c.end, "stopped", RunResult::Then::Nothing}.Written(c.blocks, c.read_back);
    });
    core.UseEngine(engine);
    const std::int64_t start = host.NowMs();
    EXPECT_EQ(core.Update.Upload().Outcome, c.outcome);
    const RunSummary& s = core.Update.Summary();
    EXPECT_EQ(SummaryLine(s).rfind(c.line, 0), 0u) << SummaryLine(s);
    EXPECT_EQ(s.BlocksWritten, c.blocks);
    // Verified is true only when the run read back its blocks and the command succeeded. The
    // failure case read back nothing, so it stays false.
    EXPECT_EQ(s.Verified, c.read_back && c.outcome == UpdateOutcome::Succeeded);
    EXPECT_GE(s.Seconds, 2.5);
    // Seconds is no more than the time the whole command took on the host's clock, and no less
    // than the run's 2.5 s.
    EXPECT_LE(s.Seconds, static_cast<double>(host.NowMs() - start) / 1000.0);
  }
}

TEST_F(UpdateCommandTest, ACleanCancelReleasesTheInstrumentWithoutAMessage) {
  FakeEngine engine(EndingWith(RunResult::End::CleanCancel, "Upload Canceled"));
  core.UseEngine(engine);
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::CancelledBeforeWrite);
  for (const auto& m : ui.messages) {
    EXPECT_NE(m.text, kFailure);
    EXPECT_NE(m.text, "Firmware upload successfully completed");
  }
  // A clean cancel lets the instrument go exactly as success does, with EOT to chip 1 and then
  // chip 0.
  EXPECT_EQ(Commands("EOT"), (std::vector<std::string>{"EOT 1", "EOT 0"}));
}

TEST_F(UpdateCommandTest, TheRunsResultDecidesTheOutcomeAndWhatBecomesOfTheLink) {
  // Whatever the run left in the application's flags, the command reports
  // what the run returned, and releases, resets or keeps the link as the
  // result says.
  struct Case {
    RunResult result;
    UpdateOutcome outcome;
    std::string last_message;
    std::vector<std::string> eots;  // the instrument told to end its session
  };
  const std::string lost = "Error!!! Connection with Lagunor has been lost.";
  const std::vector<Case> cases = {
      {RunResult::Success(), UpdateOutcome::Succeeded, "Firmware upload successfully completed", {"EOT 1", "EOT 0"}},
      {RunResult{RunResult::End::CleanCancel, "Upload Canceled", RunResult::Then::Nothing},
       UpdateOutcome::CancelledBeforeWrite, "Upload Canceled", {"EOT 1", "EOT 0"}},
      {RunResult::Failure(lost, RunResult::Then::Nothing), UpdateOutcome::UploadFailed, kFailure, {}},
      {RunResult::Failure(lost, RunResult::Then::ResetPort), UpdateOutcome::UploadFailed, kFailure, {}},
      {RunResult::Failure(engine::msg::kReadError, RunResult::Then::Disconnect), UpdateOutcome::UploadFailed, kFailure,
       {"EOT 1", "EOT 0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ui.messages.clear();
    // The instrument's log accumulates across cases, so only the EOTs sent after this point are
    // compared with the case.
    const std::size_t eots_before = Commands("EOT").size();
    FakeEngine engine([&](RunContext&) {
      // Flags a run might leave behind change nothing.
      core.App.UploadInProgress = c.result.End != RunResult::End::Succeeded;
      return c.result;
    });
    core.UseEngine(engine);
    EXPECT_EQ(core.Update.Upload().Outcome, c.outcome);
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().text, c.last_message);
    const std::vector<std::string> all = Commands("EOT");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(eots_before), all.end()), c.eots);
    EXPECT_FALSE(core.App.UploadInProgress);
    // A failed run keeps the instrument held: release it for the next case.
    if (c.outcome == UpdateOutcome::UploadFailed) core.Session.Disconnect();
  }
}

// What the command did comes back in one report: every box with its
// answer, the records the run replayed, the read-back's figures, the log,
// whether the instrument was told to reset.
TEST_F(UpdateCommandTest, TheReportHoldsWhatTheCommandDid) {
  std::vector<engine::LogRecord> records(3);
  records[0].Chip = 1;
  records[0].Block = 40;
  records[0].Hex = std::string(128, 'A');
  records[1].Chip = 1;
  records[1].Eot = true;
  records[1].PauseMs = 500;
  records[2].Block = 7;
  records[2].Hex = std::string(128, 'B');
  Verification verification;
  verification.Ran = true;
  verification.Blocks = 2;
  verification.Rounds = 1;
  verification.WrittenAgain = 1;
  FakeEngine engine([&](RunContext& run) {
    // The answer comes from ui.answers, which are used in the order boxes are shown.
    const MsgAnswer answer =
        run.Events.On(event::Question{MsgIcon::Question, "Go on?", "A question of the run", MsgButtons::YesNo});
    RunResult result = RunResult::Success();
    // The run succeeds only if the dialog answered No. The Succeeded outcome below therefore
    // proves the second queued answer reached the run's question.
    if (answer != MsgAnswer::No) result = RunResult::Failure("answered wrong", RunResult::Then::Nothing);
    result.Records = records;
    result.Verification = verification;
    return result;
  });
  core.UseEngine(engine);
  // The first answer goes to the box the connection shows, and the second to the run's question.
  ui.answers = {MsgAnswer::Yes, MsgAnswer::No};  // connected; the run's question

  const UpdateReport report = core.Update.Upload();
  EXPECT_EQ(report.Outcome, UpdateOutcome::Succeeded);
  ASSERT_EQ(report.Boxes.size(), ui.messages.size());
  ASSERT_EQ(report.Boxes.size(), 3u);
  for (std::size_t i = 0; i < report.Boxes.size(); ++i) {
    EXPECT_EQ(report.Boxes[i].Caption, ui.messages[i].caption);
    EXPECT_EQ(report.Boxes[i].Text, ui.messages[i].text);
    EXPECT_EQ(report.Boxes[i].Buttons, ui.messages[i].buttons);
  }
  EXPECT_EQ(report.Boxes[0].Answer, MsgAnswer::Yes);
  EXPECT_EQ(report.Boxes[1].Caption, "A question of the run");
  EXPECT_EQ(report.Boxes[1].Icon, MsgIcon::Question);
  EXPECT_EQ(report.Boxes[1].Answer, MsgAnswer::No);
  EXPECT_EQ(report.Boxes[2].Caption, "Upload Successful");
  ASSERT_EQ(report.Plan.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(report.Plan[i].Chip, records[i].Chip);
    EXPECT_EQ(report.Plan[i].Eot, records[i].Eot);
    EXPECT_EQ(report.Plan[i].Block, records[i].Block);
    EXPECT_EQ(report.Plan[i].Hex, records[i].Hex);
  }
  EXPECT_TRUE(report.Verification.Ran);
  EXPECT_EQ(report.Verification.Blocks, 2);
  EXPECT_EQ(report.Verification.Rounds, 1);
  EXPECT_EQ(report.Verification.WrittenAgain, 1);
  // The log path names port 2, the port where the simulated instrument answered.
  EXPECT_EQ(report.LogPath, core.App.DataFolder + "UpdateBatch2.txt");
  EXPECT_FALSE(report.DisconnectFailed);
  EXPECT_FALSE(report.Search.NoInstrument);

  // A second command reports its own boxes only.
  FakeEngine cancels(EndingWith(RunResult::End::CleanCancel, "Upload Canceled"));
  core.UseEngine(cancels);
  const UpdateReport again = core.Update.Upload();
  EXPECT_EQ(again.Outcome, UpdateOutcome::CancelledBeforeWrite);
  // The two boxes are the connection's box and the cancel message. None of the first command's
  // three boxes carry over into this report.
  ASSERT_EQ(again.Boxes.size(), 2u);
  EXPECT_EQ(again.Boxes[1].Text, "Upload Canceled");
  EXPECT_TRUE(again.Plan.empty());
  EXPECT_FALSE(again.Verification.Ran);
}

TEST(UpdateReport, ANoInstrumentSearchIsReported) {
  TempDir dir;
  VirtualHost host;
  VirtualSerialPort port(host);
  // Port 1 is the only port, and it opens but never answers. The search therefore opens at least
  // one port and finds no instrument.
  port.AddPort(1);  // opens, but nothing answers there
  RecordingDialogs ui;
  Core core(host, port, ui);
  core.Link.Serial.AttachPump();
  core.App.ProductName = "Lagunor";
  core.App.PackagePath = dir.Write("update.pkg", testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  core.App.DataFolder = dir.path().string() + "/";

  const UpdateReport report = core.Update.Upload();
  EXPECT_EQ(report.Outcome, UpdateOutcome::ConnectionFailed);
  EXPECT_TRUE(report.Search.NoInstrument);
  EXPECT_GE(report.Search.PortsOpened, 1);
  EXPECT_TRUE(report.Plan.empty());
  ASSERT_FALSE(report.Boxes.empty());
  EXPECT_EQ(report.Boxes.back().Text, ui.messages.back().text);
}

// The front end's dialogs, where a box may be shown while another waits for
// its answer (a box runs pending events).
class NestingDialogs : public RecordingDialogs {
 public:
  // The hook is taken out with std::exchange before it runs. A box shown from inside the hook
  // therefore finds it empty and does not run it again.
  std::function<void()> while_next_shown;  // run once, as the next box is shown
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    if (auto shown = std::exchange(while_next_shown, nullptr)) shown();
    return RecordingDialogs::MessageBox(text, caption, buttons, icon);
  }
};

TEST(RecordedDialogs, BoxesAreRecordedInTheOrderShownWithTheirAnswers) {
  NestingDialogs shown;
  RecordedDialogs recorded(shown);
  shown.answers = {MsgAnswer::No, MsgAnswer::Yes, MsgAnswer::Cancel};
  shown.while_next_shown = [&] {
    // The inner box is answered while the outer one is still waiting. The queued answers are
    // therefore handed out inner first: No to the inner box, then Yes to the outer.
    EXPECT_EQ(recorded.MessageBox("inner", "Second", MsgButtons::YesNo, MsgIcon::Question), MsgAnswer::No);
  };
  EXPECT_EQ(recorded.MessageBox("outer", "First", MsgButtons::YesNo, MsgIcon::Exclamation), MsgAnswer::Yes);
  EXPECT_EQ(recorded.MessageBox("last", "Third", MsgButtons::OkCancel, MsgIcon::None), MsgAnswer::Cancel);
  // The record is kept in the order the boxes were shown, First before Second, each with its own
  // answer, even though Second was answered first.
  const std::vector<ShownBox> boxes = recorded.TakeBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  const struct {
    const char* caption;
    const char* text;
    MsgButtons buttons;
    MsgIcon icon;
    MsgAnswer answer;
  } expected[] = {
      {"First", "outer", MsgButtons::YesNo, MsgIcon::Exclamation, MsgAnswer::Yes},
      {"Second", "inner", MsgButtons::YesNo, MsgIcon::Question, MsgAnswer::No},
      {"Third", "last", MsgButtons::OkCancel, MsgIcon::None, MsgAnswer::Cancel},
  };
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(expected[i].caption);
    EXPECT_EQ(boxes[i].Caption, expected[i].caption);
    EXPECT_EQ(boxes[i].Text, expected[i].text);
    EXPECT_EQ(boxes[i].Buttons, expected[i].buttons);
    EXPECT_EQ(boxes[i].Icon, expected[i].icon);
    EXPECT_EQ(boxes[i].Answer, expected[i].answer);
  }
  EXPECT_TRUE(recorded.TakeBoxes().empty()) << "taking the record starts it again";

  // The record taken while a box is up holds that box; its answer, given
  // later, belongs to no later record.
  shown.answers = {MsgAnswer::Ok, MsgAnswer::Ok};
  std::vector<ShownBox> taken;
  // The record is taken while the "Up" box is showing. It holds that box, and the answer given
  // afterwards is not attached to any later record.
  shown.while_next_shown = [&] { taken = recorded.TakeBoxes(); };
  (void)recorded.MessageBox("up", "Up", MsgButtons::Ok, MsgIcon::None);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Caption, "Up");
  EXPECT_TRUE(recorded.TakeBoxes().empty());
}

// The history record and the report read the one record of the boxes.
TEST(UpdateReport, TheHistoryRecordHoldsTheReportsBoxes) {
  TempDir dir;
  VirtualHost host;
  VirtualSerialPort port(host);
  port.AddPort(1);  // opens, but nothing answers there
  RecordingDialogs ui;
  // UpdateWatch sits between Core and the recording dialogs. Boxes shown before Begin appear in
  // ui.messages but in neither the report nor the history record.
  UpdateWatch watch(ui);
  Core core(host, port, watch);
  core.Link.Serial.AttachPump();
  core.App.ProductName = "Lagunor";
  core.App.PackagePath = dir.Write("update.pkg", testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  core.App.DataFolder = dir.path().string() + "/";

  // Shown before the run: in no record of it.
  (void)core.Ui.MessageBox("before", "Before", MsgButtons::Ok, MsgIcon::None);
  watch.Begin(core);
  const UpdateReport report = core.Update.Upload();
  const HistoryRecord record = watch.Record(core, report);
  // The only box missing from the report is "Before", shown ahead of Begin, so the report's boxes
  // line up with ui.messages from index 1.
  ASSERT_EQ(report.Boxes.size(), ui.messages.size() - 1);
  ASSERT_EQ(record.Messages.size(), report.Boxes.size());
  for (std::size_t i = 0; i < report.Boxes.size(); ++i) {
    EXPECT_EQ(record.Messages[i].Caption, ui.messages[i + 1].caption);
    EXPECT_EQ(record.Messages[i].Text, ui.messages[i + 1].text);
    EXPECT_EQ(report.Boxes[i].Caption, ui.messages[i + 1].caption);
  }
  EXPECT_EQ(record.Outcome, "connection_failed");
}

}  // namespace
}  // namespace lagunor

namespace lagunor {
namespace {

using testing::SigningFixture;

// The maker's packages: with a trusted key installed in the data folder or
// the program's folder, only a package it signed reaches the instrument.
class SignedPackageTest : public UpdateCommandTest {
 protected:
  // The fixture package (valid for product 16) as `name`, with `signature`
  // beside it unless empty.
  void UsePackage(const std::string& name, const std::string& signature, const std::string& bytes = "") {
    // An empty bytes argument means the fixture package. Leaving out the signature file is how the
    // unsigned case is made.
    core.App.PackagePath = dir.Write(name, bytes.empty() ? SigningFixture("package.pkg") : bytes);
    if (!signature.empty()) dir.Write(name + ".minisig", signature);
  }
  // The trusted keys are read from a trusted-keys folder inside the data folder or the program
  // folder.
  void TrustMaker(const std::string& folder) { dir.Write(folder + "/trusted-keys/maker.pub", SigningFixture("maker.pub")); }
  std::string MakerId() const {
    const std::string first = testing::SplitLines(SigningFixture("maker.pub"))[0];
    // The key ID is the last space-separated word on the public key file's first line.
    return first.substr(first.rfind(' ') + 1);
  }
  std::string StrangerId() const {
    const std::string first = testing::SplitLines(SigningFixture("stranger.pub"))[0];
    return first.substr(first.rfind(' ') + 1);
  }
};

TEST_F(SignedPackageTest, WithAKeyInstalledOnlyAValidSignatureGetsThrough) {
  TrustMaker("data");
  core.App.DataFolder = (dir.path() / "data").string() + "/";
  const std::string good = SigningFixture("package.pkg.minisig");
  std::string changed = SigningFixture("package.pkg");
  // One digit near the end is flipped between 0 and 1, so the package stays well-formed but is no
  // longer the signed bytes.
  changed[changed.size() - 5] = changed[changed.size() - 5] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string package;  // empty: the fixture package
    std::string signature;
    std::string text;
  };
  const Case cases[] = {
      {"unsigned", "", "",
       "Firmware update file is not signed. (No signature file " + (dir.path() / "unsigned.pkg.minisig").string() +
           ")"},
      {"stranger", "", SigningFixture("stranger.pkg.minisig"),
       "Firmware update file is signed by an unknown key. (Key ID " + StrangerId() +
           " is not one of the trusted keys)"},
      {"altered", changed, good,
       "Firmware update file does not match its signature. (the package is not the one that was signed)"},
      {"comment", "", testing::JoinLines([&] {
         auto lines = testing::SplitLines(good);
         // Text is appended to the third line of the signature file. The check reports this as a
         // changed trusted comment, not as a changed package.
         lines[2] += " (test build)";
         return lines;
       }()),
       "Firmware update file does not match its signature. (the trusted comment is not the one that was signed)"},
      {"malformed", "", "untrusted comment: x\nRUQ\n",
       "Firmware update file's signature file is malformed. (" + (dir.path() / "malformed.pkg.minisig").string() +
           ": not a minisign signature (four lines expected))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.messages.clear();
    UsePackage(std::string(c.name) + ".pkg", c.signature, c.package);
    EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.text);
    EXPECT_EQ(ui.messages[0].caption, "Error updating");
    EXPECT_EQ(ui.messages[0].icon, MsgIcon::Critical);
    // A refused package leaves no checked package behind for a later run to use.
    EXPECT_EQ(core.App.CheckedPackage, nullptr);
    EXPECT_FALSE(AnyPortOpened());
  }

  // Signed by the maker, in either mode: the update goes ahead, and the
  // status line names the signer when the package has been checked.
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  // Both the "package" and "legacy" signatures are accepted. The status line marks the legacy one
  // with " (legacy)".
  for (const char* mode : {"package", "legacy"}) {
    SCOPED_TRACE(mode);
    ui.comm_status.clear();
    ui.log.clear();
    UsePackage(std::string(mode) + ".pkg", SigningFixture(std::string(mode) + ".pkg.minisig"));
    EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
    ASSERT_FALSE(ui.comm_status.empty());
    const std::string signer = "Package signed by key " + MakerId() + " (Brenvale release 1.02.03" +
                               (std::string(mode) == "legacy" ? " (legacy)" : "") + ")";
    EXPECT_EQ(ui.comm_status[0], signer);
    // It stands while the connection's first question is asked.
    ASSERT_GE(ui.log.size(), 2u);
    // The signer's status is logged before the first message box, so it is showing while the
    // connection asks its question.
    EXPECT_EQ(ui.log[0], "status: " + signer);
    EXPECT_EQ(ui.log[1].rfind("message: ", 0), 0u) << ui.log[1];
    EXPECT_EQ(core.App.PackageOrigin.Signature.KeyId, MakerId());
  }
  EXPECT_EQ(engine.runs, 2);
}

TEST_F(SignedPackageTest, KeysInTheProgramsFolderCountAndAnUnusableKeyFileIsNamed) {
  core.App.ProgramFolder = (dir.path() / "program").string() + "/";
  TrustMaker("program");
  UsePackage("unsigned.pkg", "");
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text.rfind("Firmware update file is not signed.", 0), 0u) << ui.messages[0].text;

  // A key file that cannot be used may be the signer's: named when the
  // package has no valid signature, ignored when a good key signed it.
  dir.Write("program/trusted-keys/other.pub", "untrusted comment: x\nRWQ=\n");
  const std::string broken = (std::filesystem::path(core.App.ProgramFolder + "trusted-keys") / "other.pub").string();
  ui.messages.clear();
  UsePackage("stranger.pkg", SigningFixture("stranger.pkg.minisig"));
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Firmware update file cannot be checked: a trusted key file is not a usable public "
                                 "key. (" + broken + ": the key line has 2 bytes instead of 42)");
  EXPECT_FALSE(AnyPortOpened());

  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  UsePackage("package.pkg", SigningFixture("package.pkg.minisig"));
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
}

// A trusted-keys folder that holds only a key file that cannot be used still
// means that trust is meant: an unsigned package is refused, naming the file
// and whether it could not be read or is no public key.
TEST_F(SignedPackageTest, AFolderWithOnlyAnUnusableKeyStillRefusesUnsignedPackages) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  core.App.ProgramFolder = (dir.path() / "program").string() + "/";
  const std::string folder = (std::filesystem::path(core.App.ProgramFolder + "trusted-keys")).string();
  struct Case {
    const char* name;
    std::function<void()> install;
    std::string text;
  };
  const Case cases[] = {
      {"not a key", [&] { dir.Write("program/trusted-keys/other.pub", "untrusted comment: x\nRWQ=\n"); },
       "Firmware update file cannot be checked: a trusted key file is not a usable public key. (" +
           (std::filesystem::path(folder) / "other.pub").string() + ": the key line has 2 bytes instead of 42)"},
      {"a folder", [&] { std::filesystem::create_directories(std::filesystem::path(folder) / "folder.pub"); },
       "Firmware update file cannot be checked: a trusted key file cannot be read. (" +
           (std::filesystem::path(folder) / "folder.pub").string() + ": Path is a folder, not a file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty trusted-keys folder, so it holds only that case's unusable
    // entry.
    std::filesystem::remove_all(folder);
    c.install();
    ui.messages.clear();
    UsePackage(std::string(c.name) + ".pkg", "");
    EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.text);
    EXPECT_FALSE(AnyPortOpened());
  }
  // Neither unsigned package reached the engine, even though no usable key was installed.
  EXPECT_EQ(engine.runs, 0);
}

TEST_F(SignedPackageTest, WithoutAKeyASignatureIsReportedAndNeverStopsTheUpdate) {
  FakeEngine engine(EndingWith(RunResult::End::Succeeded));
  core.UseEngine(engine);
  struct Case {
    const char* name;
    std::string signature;
    // With no trusted key, the first status line only reports on the signature. The unsigned case
    // has none, so the connection's "Connecting . . ." is the first status line.
    std::string status;  // the first status line; empty: none before the connection's
  };
  const Case cases[] = {
      {"unsigned", "", "Connecting . . ."},
      {"signed", SigningFixture("package.pkg.minisig"),
       "Package signed by key " + MakerId() + ", not checked: no trusted key installed"},
      {"malformed", "junk", "Package signature file malformed: not a minisign signature (four lines expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.comm_status.clear();
    UsePackage(std::string(c.name) + ".pkg", c.signature);
    EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
    ASSERT_FALSE(ui.comm_status.empty());
    EXPECT_EQ(ui.comm_status[0], c.status);
  }
}

TEST_F(SignedPackageTest, ASignedPackageChangedAfterItsCheckIsNeverWritten) {
  TrustMaker("data");
  core.App.DataFolder = (dir.path() / "data").string() + "/";
  UsePackage("package.pkg", SigningFixture("package.pkg.minisig"));
  // Between the check and the engine's run, the file becomes another
  // well-formed package (its signature beside it unchanged): the run applies
  // the bytes that were checked, held since the check.
  const auto upper = [](std::string hex) {
    // Each line is stripped of a trailing carriage return and upper-cased, so package text and the
    // Hex-style dump of the flash compare equal.
    if (!hex.empty() && hex.back() == '\r') hex.pop_back();
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return hex;
  };
  // Line index 11 is the package's twelfth line, its data line, which is what the run writes to
  // the instrument.
  const std::string checked_data = upper(testing::SplitLines(SigningFixture("package.pkg"))[11]);
  std::string other = SigningFixture("package.pkg");
  other[other.size() - 5] = other[other.size() - 5] == '0' ? '1' : '0';
  // This guards that the flipped digit falls in the data line, so the file written during the run
  // really differs in what would be written.
  ASSERT_NE(upper(testing::SplitLines(other)[11]), checked_data);
  Engine real;
  FakeEngine engine([&](RunContext& run) {
    // The file is replaced after the check and just before the real engine runs. The flash must
    // still receive the data of the checked bytes.
    dir.Write("package.pkg", other);
    return real.Run(run);
  });
  core.UseEngine(engine);
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::Succeeded);
  std::string written;
  // Block 16 of chip 0 is converted to upper-case hex, the same form as the checked data line.
  for (const std::uint8_t byte : sim->instrument().Flash(0).Read(16)) {
    static const char kDigits[] = "0123456789ABCDEF";
    written += kDigits[byte >> 4];
    written += kDigits[byte & 15];
  }
  EXPECT_EQ(written, checked_data);
}

}  // namespace
}  // namespace lagunor
