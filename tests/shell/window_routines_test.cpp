// The routines of the main and progress windows that other parts call.
#include <gtest/gtest.h>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;

// Each test gets a fresh fixture. The members are built in declaration order: the port takes the
// host, and the core takes all three, so reordering these fields would hand references to objects
// not yet constructed.
struct Routines : ::testing::Test {
  VirtualHost host;
  VirtualSerialPort port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
};

// ShowStatus drops its text until the engine sets StatusDisplayEnabled. Once shown, the text
// carries the prefix "Status: ", and showing status never counts as opening the progress window.
TEST_F(Routines, StatusLinesShowOnlyWhileTheEngineHasThemEnabled) {
  core.Progress.ShowStatus("before the engine");
  EXPECT_TRUE(ui.progress_status.empty());
  EXPECT_EQ(ui.progress_shows, 0) << "a status call does not open the window";
  core.App.StatusDisplayEnabled = true;
  core.Progress.ShowStatus("Reading");
  EXPECT_EQ(ui.progress_status, std::vector<std::string>{"Status: Reading"});
}

// The engine's progress, as the window shows it: each phase sets the bar's
// range (never empty), then its value block by block; the read-back also
// names its block on the status line, before the bar moves. A front end
// sees every event first.
TEST_F(Routines, TheRunsProgressBecomesTheBarAndTheReadBacksStatusLine) {
  // Logs the events and the dialog calls into one list so their relative order is checked. Each
  // override calls the RecordingDialogs base first, so the normal recording still happens.
  struct Seen : RecordingDialogs {
    void OnUpdate(const event::Progress& p) override {
      log.push_back("event: " + std::to_string(p.Done) + "/" + std::to_string(p.Total));
    }
    void SetProgressRange(int mn, int mx) override {
      RecordingDialogs::SetProgressRange(mn, mx);
      log.push_back("range: " + std::to_string(mn) + "-" + std::to_string(mx));
    }
    void SetProgressValue(int v) override {
      RecordingDialogs::SetProgressValue(v);
      log.push_back("value: " + std::to_string(v));
    }
  };
  struct Case {
    const char* name;
    std::vector<event::Progress> events;
    std::vector<std::string> shown;
  };
  using event::Phase;
  // In the writing case, the first event 0/3 only sets the range 0-3 and moves no value. With 0/0,
  // the range becomes 0-1 rather than 0-0. In the read-back case, each block's status line comes
  // before its value.
  const Case cases[] = {
      {"writing",
       {{Phase::Writing, 0, 3}, {Phase::Writing, 1, 3}, {Phase::Writing, 3, 3}},
       {"event: 0/3", "range: 0-3", "event: 1/3", "value: 1", "event: 3/3", "value: 3"}},
      {"nothing to write", {{Phase::Writing, 0, 0}}, {"event: 0/0", "range: 0-1"}},
      {"read-back",
       {{Phase::Verifying, 0, 2}, {Phase::Verifying, 1, 2}, {Phase::Verifying, 2, 2}},
       {"event: 0/2", "range: 0-2", "event: 1/2", "progress status: Status: Verifying block 1 of 2", "value: 1",
        "event: 2/2", "progress status: Status: Verifying block 2 of 2", "value: 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialog recorder and a new Core for each case keep the logs apart. The fixture's host
    // and port are shared between cases.
    Seen seen;
    Core k{host, port, seen};
    k.App.StatusDisplayEnabled = true;
    for (const event::Progress& p : c.events) k.Reporter.On(p);
    EXPECT_EQ(seen.log, c.shown);
  }
}

// There are three chip records but ChipCount is 2, so only the first two are cleared.
// progress_enabled starts false so the test can see that AbortUpload turns it back on.
TEST_F(Routines, AbortClearsEveryPendingBlockAndTheBusyFlagsThenTellsTheUser) {
  core.Pic.ChipCount = 2;
  core.Pic.Chips.resize(3);
  for (auto& chip : core.Pic.Chips) chip.Blocks.assign(5, BlockSlot{true, std::string(128, 'A')});
  core.App.StatusDisplayEnabled = core.App.UploadInProgress = core.Link.State.SessionActive = true;
  ui.progress_enabled = false;

  // One call does all of it: it clears the first ChipCount chips' pending blocks, drops the three
  // busy flags, marks the progress window closed and shows exactly one critical Ok message.
  core.Progress.AbortUpload("Connection with device has been lost!");

  for (int c = 0; c < 2; ++c)
    for (const auto& slot : core.Pic.Chips[c].Blocks) EXPECT_FALSE(slot.Pending);
  EXPECT_TRUE(core.Pic.Chips[2].Blocks[0].Pending) << "the spare record beyond ChipCount is not a chip";
  EXPECT_FALSE(core.App.StatusDisplayEnabled);
  EXPECT_FALSE(core.App.UploadInProgress);
  EXPECT_FALSE(core.Link.State.SessionActive);
  EXPECT_TRUE(core.App.ProgressWindowClosed);
  EXPECT_TRUE(ui.progress_enabled);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Connection with device has been lost!");
  EXPECT_EQ(ui.messages[0].caption, "Upload aborted");
  EXPECT_EQ(ui.messages[0].icon, MsgIcon::Critical);
  EXPECT_EQ(ui.messages[0].buttons, MsgButtons::Ok);
}

// Here the chip state is left as the fixture builds it. The abort still clears SessionActive and
// shows its single message.
TEST_F(Routines, AbortWithNoChipsOnlyClearsTheFlagsAndTellsTheUser) {
  core.Link.State.SessionActive = true;
  core.Progress.AbortUpload("x");
  EXPECT_FALSE(core.Link.State.SessionActive);
  EXPECT_EQ(ui.messages.size(), 1u);
}

// Each window refuses only for its own flag: progress for UploadInProgress, main for
// SessionActive. Only the two refusals show a message, so the count is 2, in call order.
TEST_F(Routines, ClosingIsRefusedWhileBusy) {
  core.App.UploadInProgress = true;
  EXPECT_FALSE(core.Progress.QueryUnload());
  core.App.UploadInProgress = false;
  EXPECT_TRUE(core.Progress.QueryUnload());
  core.Link.State.SessionActive = true;
  EXPECT_FALSE(core.Main.QueryUnload());
  core.Link.State.SessionActive = false;
  EXPECT_TRUE(core.Main.QueryUnload());
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "Uploading. Please Wait.");
  EXPECT_EQ(ui.messages[0].caption, "Uploading");
  EXPECT_EQ(ui.messages[1].text, "Connecting. Please Wait.");
  EXPECT_EQ(ui.messages[1].caption, "Connecting");
}

// The engine only counts its runs and succeeds at once, so any run at all would show up in runs.
TEST_F(Routines, TheWindowClosedBeforeTheEngineStartsNeverRunsIt) {
  struct CountingEngine : UploadEngine {
    int runs = 0;
    RunResult Run(RunContext&) override {
      ++runs;
      return RunResult::Success();
    }
  } engine;
  core.UseEngine(engine);
  core.App.ProgressWindowClosed = false;
  host.StartTimer(100, [&] { core.Progress.Unload(); });  // the user closes it at once
  core.Progress.ShowModal({});
  // Virtual time advances to 1000 ms, firing the close timer at 100 ms while the modal window is
  // up.
  host.RunUntilMs(1000);
  EXPECT_EQ(engine.runs, 0);
  EXPECT_TRUE(core.App.ProgressWindowClosed);

  // Shown again after it was closed: the engine does not run a second time.
  host.StartTimer(500, [&] { core.Progress.Unload(); });
  core.Progress.ShowModal({});
  EXPECT_EQ(engine.runs, 0);
}

// A request to end the program (a signal on the command line) by the
// windows' rules, from the flags alone.
TEST_F(Routines, InterruptRequestFollowsTheWindowsRules) {
  // connected and disconnecting default to false, so only the last two cases set them.
  struct Case {
    const char* name;
    bool session, uploading, question;
    InterruptAction action;
    const char* message;  // nullptr: none shown
    bool connected = false, disconnecting = false;
  };
  // The rows fix a precedence. An upload beats a pending question, and a question beats an open
  // session. Being connected or disconnecting with neither flag set ends the run only after
  // release. The idle case simply ends the run.
  const Case cases[] = {
      {"idle", false, false, false, InterruptAction::EndRun, nullptr},
      {"session", true, false, false, InterruptAction::RefusedConnecting, "Connecting. Please Wait."},
      {"question in a session", true, false, true, InterruptAction::AnswerCautious, nullptr},
      {"question outside a session", false, false, true, InterruptAction::AnswerCautious, nullptr},
      {"writing", true, true, false, InterruptAction::RefusedUploading, "Uploading. Please Wait."},
      {"writing beats a question", true, true, true, InterruptAction::RefusedUploading, "Uploading. Please Wait."},
      {"connected between exchanges", false, false, false, InterruptAction::EndAfterRelease, nullptr, true},
      {"letting go", false, false, false, InterruptAction::EndAfterRelease, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are cleared per case so each row's count is its own.
    ui.messages.clear();
    core.Link.State.SessionActive = c.session;
    core.App.UploadInProgress = c.uploading;
    core.Link.State.Connected = c.connected;
    core.App.DisconnectInProgress = c.disconnecting;
    EXPECT_EQ(core.Main.OnInterruptRequest(c.question), c.action);
    if (c.message == nullptr) {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text, c.message);
    }
    // The flags are checked in every row, so even the EndRun and AnswerCautious rows must leave
    // them as set.
    EXPECT_EQ(core.Link.State.SessionActive, c.session) << "a refusal changes nothing";
    EXPECT_EQ(core.App.UploadInProgress, c.uploading);
  }
}

// The progress window open: before writing the request closes it the way the
// user would and the engine cancels at its next check; while writing it is
// refused and the upload ends on its own.
TEST_F(Routines, InterruptRequestClosesTheProgressWindowOnlyBeforeWriting) {
  // The engine marks a session, pauses 1000 ms of host time, then checks whether the window was
  // closed before it announces WritingBegins. After that it pauses another 1000 ms and succeeds.
  // The case times land in these stages: 800 ms is in preparing, and 1800 ms is in writing.
  struct StagedEngine : UploadEngine {
    int runs = 0;
    bool wrote = false;
    RunResult Run(RunContext& run) override {
      ++runs;
      run.Link.State.SessionActive = true;
      run.Link.Pause(1000);  // preparing
      if (run.Events.WindowClosed()) return {RunResult::End::CleanCancel, "Upload Canceled", RunResult::Then::Nothing};
      run.Events.On(event::WritingBegins{});
      run.Link.Pause(1000);  // writing
      wrote = true;
      return RunResult::Success();
    }
  };
  struct Case {
    const char* name;
    std::int64_t at_ms;  // after the window opened
    InterruptAction action;
    int runs;
    bool wrote;
    enum RunResult::End end;
  };
  // At 100 ms the engine has not started yet, so closing gives zero runs yet still ends as a clean
  // cancel.
  const Case cases[] = {
      {"before the engine starts", 100, InterruptAction::ProgressClosed, 0, false, RunResult::End::CleanCancel},
      {"while preparing", 800, InterruptAction::ProgressClosed, 1, false, RunResult::End::CleanCancel},
      {"while writing", 1800, InterruptAction::RefusedUploading, 1, true, RunResult::End::Succeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedEngine engine;
    core.UseEngine(engine);
    // Resetting AppState stops the previous case's ProgressWindowClosed or busy flags from leaking
    // into this one.
    core.App = AppState{};
    ui.messages.clear();
    // EndRun is not expected by any row, so a timer that never fired fails the action check.
    InterruptAction got = InterruptAction::EndRun;
    host.StartTimer(c.at_ms, [&] { got = core.Main.OnInterruptRequest(false); });
    // The host timer fires inside ShowModal, which returns the run's result once the window goes
    // away.
    const enum RunResult::End end = core.Progress.ShowModal({}).End;
    EXPECT_EQ(got, c.action);
    EXPECT_EQ(engine.runs, c.runs);
    EXPECT_EQ(engine.wrote, c.wrote);
    EXPECT_EQ(end, c.end) << "closed before the first write: a cancel, told as one";
    // A cancel reports the engine's own text under the "Upload aborted" caption, as the only
    // message.
    if (c.end == RunResult::End::CleanCancel) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "Upload aborted");
      EXPECT_EQ(ui.messages[0].text, "Upload Canceled");
    }
    // In every row the progress window is no longer loaded after ShowModal returns.
    EXPECT_FALSE(core.Progress.Loaded());
    // The refusal is the first message, so it appears before anything shown when the upload ends.
    if (c.action == InterruptAction::RefusedUploading) {
      ASSERT_FALSE(ui.messages.empty());
      EXPECT_EQ(ui.messages[0].text, "Uploading. Please Wait.");
    }
  }
  // Detaches the last loop-scoped engine from core before the fixture is destroyed.
  core.RemoveEngine();
}

}  // namespace
}  // namespace lagunor
