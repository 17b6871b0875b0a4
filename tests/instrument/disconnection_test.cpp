// Letting go of the instrument: ending the session, the disconnect guard,
// releasing without a session, and resetting the port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/instrument_support.h"

namespace lagunor::testing {
namespace {

// A connected two-chip instrument on port 1 (the slave takes EOT).
class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      FakeInstrument::Chip chip;
      chip.info.flags = 0x01;
      chip.info.datamap_start = 20;
      chip.info.datamap_blocks = 1;
      chip.datamap = DatamapBytes({{9, 1, 0, 1, 0}});
      dev.AddChip(chip);
    }
    ASSERT_TRUE(w.core.Session.Connect().Connected());
    ASSERT_TRUE(w.core.Link.State.Connected);
    w.core.App.DataStreamFound = true;
    dev.dev.ClearLog();
    w.ui.log.clear();
    w.ui.comm_status.clear();
  }

  std::vector<int> EotChips() const {
    std::vector<int> out;
    for (const auto& p : dev.Requests(0x04)) out.push_back(p.Chip());
    return out;
  }

  World w;
  FakeInstrument dev{w.host, w.port, 1};
};

TEST_F(DisconnectTest, DisconnectAndResetEndsTheSessionSlavesFirst) {
  w.core.Session.DisconnectAndReset();
  EXPECT_EQ(EotChips(), (std::vector<int>{1, 0}));
  EXPECT_EQ(w.ui.messages.size(), 1u);  // only the connection question
  EXPECT_EQ(w.ui.comm_status, (std::vector<std::string>{"Disconnecting", ""}));
  EXPECT_TRUE(w.ui.buttons_enabled);
  EXPECT_FALSE(w.core.Link.State.Connected);
  EXPECT_FALSE(w.core.Link.State.SessionActive);
  EXPECT_FALSE(w.core.App.DisconnectInProgress);
  EXPECT_FALSE(w.core.App.DataStreamFound);
  EXPECT_TRUE(w.core.Search.TimerEnabled());
  EXPECT_TRUE(w.port.PortOpen());
  EXPECT_EQ(w.core.Pic.Chips[0].EntryCount, 0);
  EXPECT_FALSE(w.core.App.DisconnectFailed);
}

TEST_F(DisconnectTest, UnacknowledgedEndOfSessionIsReported) {
  dev.chips[0].answers_eot = false;
  const Release release = w.core.Session.DisconnectAndReset();
  EXPECT_TRUE(release.SessionLetGo);
  EXPECT_TRUE(release.Failed());
  ASSERT_EQ(w.ui.messages.size(), 2u);
  EXPECT_EQ(w.ui.messages.back().text, release.Failure);
  const ShownMessage& m = w.ui.messages.back();
  EXPECT_EQ(m.text,
            "Connection with Lagunor was lost before it could be instructed to reset.\r\n"
            "If the instrument is not functioning normally, please cycle power to reset the whole device\r\n"
            "(this may require disconnecting and reconnecting an internal battery).");
  EXPECT_EQ(m.caption, "Disconnect not successful");
  EXPECT_EQ(m.icon, MsgIcon::Critical);
  EXPECT_EQ(m.buttons, MsgButtons::Ok);
  // The program's side of the session ends all the same.
  EXPECT_FALSE(w.core.Link.State.Connected);
  EXPECT_EQ(w.ui.LastCommStatus(), "");
  EXPECT_TRUE(w.ui.buttons_enabled);
  EXPECT_TRUE(w.core.Search.TimerEnabled());
  // Recorded for the front ends, which must not report the run as clean.
  EXPECT_TRUE(w.core.App.DisconnectFailed);

  // The next disconnect that succeeds clears it.
  ASSERT_TRUE(w.core.Session.Connect().Connected());
  dev.chips[0].answers_eot = true;
  w.core.Session.DisconnectAndReset();
  EXPECT_FALSE(w.core.App.DisconnectFailed);
}

// A second disconnect requested while the first waits inside the end of the
// session: DisconnectAndReset does nothing at all; Disconnect (no guard of
// its own) only writes the status line and hands the buttons back.
TEST_F(DisconnectTest, NestedDisconnectsWhileEndingTheSession) {
  std::vector<std::string> by_reset, by_disconnect;
  std::size_t eots_before = 0, eots_after = 0;
  Release nested_reset, nested_disconnect;
  nested_reset.SessionLetGo = nested_disconnect.SessionLetGo = true;
  w.host.StartTimer(1, [&] {  // while the slave's EOT awaits its ACK
    ASSERT_TRUE(w.core.App.DisconnectInProgress);
    w.ui.SetButtonsEnabled(false);
    eots_before = EotChips().size();
    std::size_t mark = w.ui.log.size();
    nested_reset = w.core.Session.DisconnectAndReset();
    by_reset.assign(w.ui.log.begin() + static_cast<long>(mark), w.ui.log.end());
    mark = w.ui.log.size();
    nested_disconnect = w.core.Session.Disconnect();
    by_disconnect.assign(w.ui.log.begin() + static_cast<long>(mark), w.ui.log.end());
    eots_after = EotChips().size();
  });
  const Release outer = w.core.Session.DisconnectAndReset();

  EXPECT_TRUE(outer.SessionLetGo);
  EXPECT_FALSE(outer.Failed());
  EXPECT_FALSE(nested_reset.SessionLetGo);
  EXPECT_FALSE(nested_disconnect.SessionLetGo);
  EXPECT_EQ(eots_before, 1u);  // the slave's EOT has gone, the master's not yet
  EXPECT_TRUE(by_reset.empty());
  EXPECT_EQ(by_disconnect, (std::vector<std::string>{"status: Disconnecting", "buttons: enabled"}));
  EXPECT_EQ(eots_after, eots_before);
  EXPECT_EQ(EotChips(), (std::vector<int>{1, 0}));
  EXPECT_EQ(w.ui.LastCommStatus(), "");
  EXPECT_FALSE(w.core.App.DisconnectInProgress);
}

TEST_F(DisconnectTest, WithThePortClosedNothingIsSentButTheWindowIsReset) {
  w.port.SetPortOpen(false);
  w.ui.SetButtonsEnabled(false);
  const auto t0 = w.host.NowMs();
  w.core.Session.DisconnectAndReset();
  EXPECT_TRUE(dev.dev.Log().empty());
  EXPECT_EQ(w.ui.messages.size(), 1u);
  EXPECT_EQ(w.ui.comm_status, (std::vector<std::string>{"Disconnecting", ""}));
  EXPECT_TRUE(w.ui.buttons_enabled);
  EXPECT_TRUE(w.core.Search.TimerEnabled());
  EXPECT_FALSE(w.core.App.DataStreamFound);
  EXPECT_EQ(w.host.NowMs(), t0);
}

TEST(Disconnect, BeforeAnyChipAnsweredSendsNothingAndLeavesTheStatus) {
  World w;
  ScriptedDevice dev(w.host, w.port, 1);
  ASSERT_TRUE(w.core.Link.Serial.OpenPort(1));
  w.ui.SetButtonsEnabled(false);
  w.core.Session.Disconnect();
  EXPECT_TRUE(dev.Log().empty());
  EXPECT_EQ(w.ui.comm_status, std::vector<std::string>{"Disconnecting"});
  EXPECT_TRUE(w.ui.buttons_enabled);
  EXPECT_FALSE(w.core.Search.TimerEnabled());  // the port search is not restarted here
  EXPECT_TRUE(w.port.PortOpen());
}

// Records when the program opens and closes its end of the line.
struct OpenRecorder : VirtualDevice {
  explicit OpenRecorder(VirtualHost& h) : host(h) {}
  void OnHostBytes(const std::uint8_t*, std::size_t) override { ++writes; }
  void OnHostOpen(bool open) override {
    events.push_back((open ? "open@" : "close@") + std::to_string(host.NowMs()));
  }
  VirtualHost& host;
  std::vector<std::string> events;
  int writes = 0;
};

TEST(ResetPort, ReopensTheSamePortAfter300MsAndHandsBackTheButtons) {
  struct Case {
    const char* name;
    bool open_before;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"open port", true, {"close@1000", "open@1300"}},
      {"closed port", false, {"open@1300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    OpenRecorder far(w.host);
    w.port.AddPort(5, &far);
    w.port.AddPort(6);
    ASSERT_TRUE(w.core.Link.Serial.OpenPort(5));
    if (!c.open_before) w.port.SetPortOpen(false);
    w.host.RunUntilMs(1000);
    far.events.clear();
    w.core.Link.State.SessionActive = true;
    w.ui.SetButtonsEnabled(false);

    w.core.Session.ResetPort();
    EXPECT_EQ(far.events, c.events);
    EXPECT_EQ(w.port.CommPort(), 5);
    EXPECT_TRUE(w.port.PortOpen());
    EXPECT_EQ(w.port.OpenCount(6), 0);
    EXPECT_EQ(far.writes, 0);
    EXPECT_FALSE(w.core.Link.State.SessionActive);
    EXPECT_TRUE(w.ui.buttons_enabled);
    EXPECT_TRUE(w.core.Search.TimerEnabled());
    EXPECT_TRUE(w.ui.comm_status.empty());
  }
}

}  // namespace
}  // namespace lagunor::testing
