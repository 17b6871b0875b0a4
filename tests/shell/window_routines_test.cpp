// The routines of the main and progress windows that other parts call.
#include <gtest/gtest.h>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;

struct Routines : ::testing::Test {
  VirtualHost host;
  VirtualSerialPort port{host};
  RecordingDialogs ui;
  Core core{host, port, ui};
};

TEST_F(Routines, StatusLinesShowOnlyWhileTheEngineHasThemEnabled) {
  core.progress.ShowStatus("before the engine");
  EXPECT_TRUE(ui.progress_status.empty());
  EXPECT_EQ(ui.progress_shows, 0) << "a status call does not open the window";
  core.app.StatusDisplayEnabled = true;
  core.progress.ShowStatus("Reading");
  EXPECT_EQ(ui.progress_status, std::vector<std::string>{"Status: Reading"});
}

TEST_F(Routines, AbortClearsEveryPendingBlockAndTheBusyFlagsThenTellsTheUser) {
  core.pic.ChipCount = 2;
  core.pic.Chips.resize(3);
  for (auto& chip : core.pic.Chips) chip.Blocks.assign(5, BlockSlot{true, std::string(128, 'A')});
  core.app.StatusDisplayEnabled = core.app.UploadInProgress = core.app.SessionActive = true;
  ui.progress_enabled = false;

  core.progress.AbortUpload("Connection with device has been lost!");

  for (int c = 0; c < 2; ++c)
    for (const auto& slot : core.pic.Chips[c].Blocks) EXPECT_FALSE(slot.Pending);
  EXPECT_TRUE(core.pic.Chips[2].Blocks[0].Pending) << "the spare record beyond ChipCount is not a chip";
  EXPECT_FALSE(core.app.StatusDisplayEnabled);
  EXPECT_FALSE(core.app.UploadInProgress);
  EXPECT_FALSE(core.app.SessionActive);
  EXPECT_TRUE(core.app.ProgressWindowClosed);
  EXPECT_TRUE(ui.progress_enabled);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Connection with device has been lost!");
  EXPECT_EQ(ui.messages[0].caption, "Upload aborted");
  EXPECT_EQ(ui.messages[0].icon, MsgIcon::Critical);
  EXPECT_EQ(ui.messages[0].buttons, MsgButtons::Ok);
}

TEST_F(Routines, AbortWithNoChipsOnlyClearsTheFlagsAndTellsTheUser) {
  core.app.SessionActive = true;
  core.progress.AbortUpload("x");
  EXPECT_FALSE(core.app.SessionActive);
  EXPECT_EQ(ui.messages.size(), 1u);
}

TEST_F(Routines, ClosingIsRefusedWhileBusy) {
  core.app.UploadInProgress = true;
  EXPECT_FALSE(core.progress.QueryUnload());
  core.app.UploadInProgress = false;
  EXPECT_TRUE(core.progress.QueryUnload());
  core.app.SessionActive = true;
  EXPECT_FALSE(core.main.QueryUnload());
  core.app.SessionActive = false;
  EXPECT_TRUE(core.main.QueryUnload());
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "Uploading. Please Wait.");
  EXPECT_EQ(ui.messages[0].caption, "Uploading");
  EXPECT_EQ(ui.messages[1].text, "Connecting. Please Wait.");
  EXPECT_EQ(ui.messages[1].caption, "Connecting");
}

TEST_F(Routines, TheWindowClosedBeforeTheEngineStartsNeverRunsIt) {
  struct CountingEngine : UploadEngine {
    int runs = 0;
    void Run(Core& c) override {
      ++runs;
      c.progress.Unload();
    }
  } engine;
  core.engine = &engine;
  core.app.ProgressWindowClosed = false;
  host.StartTimer(100, [&] { core.progress.Unload(); });  // the user closes it at once
  core.progress.ShowModal();
  host.RunUntilMs(1000);
  EXPECT_EQ(engine.runs, 0);
  EXPECT_TRUE(core.app.ProgressWindowClosed);

  // Shown again after it was closed: the engine does not run a second time.
  host.StartTimer(500, [&] { core.progress.Unload(); });
  core.progress.ShowModal();
  EXPECT_EQ(engine.runs, 0);
}

}  // namespace
}  // namespace lagunor
