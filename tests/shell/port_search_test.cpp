#include "shell/port_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;
using testing::TempDir;

const std::string kNoPort =
    "Can't find a serial port. Please close any programs which may be using a comm or serial port.";
const std::string kConnect =
    "Please connect power to your Lagunor, connect it to a serial port on this computer, and click \"Go\"";

// A far end that sends the same chunk every `period_ms` while `sending`.
class Streamer : public VirtualDevice {
 public:
  Streamer(VirtualHost& host, VirtualSerialPort& port, int number, std::string chunk, int period_ms = 200)
      : host_(host), port_(port), number_(number), chunk_(std::move(chunk)), period_ms_(period_ms) {
    port_.AddPort(number_, this);
    Tick();
  }
  void OnHostBytes(const std::uint8_t*, std::size_t) override {}
  bool sending = true;

 private:
  void Tick() {
    if (sending) port_.Deliver(number_, reinterpret_cast<const std::uint8_t*>(chunk_.data()), chunk_.size());
    host_.StartTimer(period_ms_, [this] { Tick(); });
  }
  VirtualHost& host_;
  VirtualSerialPort& port_;
  int number_;
  std::string chunk_;
  int period_ms_;
};

class PortSearchTest : public ::testing::Test {
 protected:
  PortSearchTest() : port(host), core(host, port, ui) {
    testing::SetEnv("APPDATA", appdata.str().c_str());
    appdata.Write("Brenvale/Lagunor_Update.ini", "1\r\n01.00.00\r\n/nonexistent\r\nLagunor\r\n16\r\n");
  }
  ~PortSearchTest() override { testing::UnsetEnv("APPDATA"); }

  void Start() { ASSERT_EQ(core.Startup.Start({appdata.str(), ""}), StartupResult::Ready); }
  bool StatusSeen(const std::string& text) const {
    return std::find(ui.comm_status.begin(), ui.comm_status.end(), text) != ui.comm_status.end();
  }

  TempDir appdata;
  VirtualHost host;
  VirtualSerialPort port;
  RecordingDialogs ui;
  Core core;
};

// The search only ends when it finds a stream: stop it at a virtual time.
void RunSearchUntil(VirtualHost& host, std::int64_t t_ms) {
  host.SetTimeLimitMs(t_ms);
  try {
    host.RunUntilMs(t_ms);
  } catch (const VirtualTimeUp&) {
  }
  host.SetTimeLimitMs(Host::kNoDeadline);
}

TEST_F(PortSearchTest, WithNoPortItKeepsScanningAndSaysSo) {
  port.AddPort(100);  // beyond the range: never tried
  Start();
  RunSearchUntil(host, 5000);
  EXPECT_EQ(ui.LastCommStatus(), kNoPort);
  EXPECT_EQ(port.OpenCount(100), 0);
  EXPECT_FALSE(core.App.DataStreamFound);
}

TEST_F(PortSearchTest, ListensTwoSecondsOnEachPortUntilTheStreamIsFound) {
  port.AddPort(1);
  port.AddPort(2);
  Streamer instrument(host, port, 3, "READY\r\n");
  Start();
  EXPECT_TRUE(host.RunUntil([&] { return core.App.DataStreamFound; }, 10000));
  // First tick at 100 ms; ports 1, 2 and 3 are each listened to for 2 s, and
  // the search ends when the listening on port 3 does.
  EXPECT_EQ(host.NowMs(), 6100);
  EXPECT_EQ(core.App.CurrentPort, 3);
  EXPECT_EQ(ui.comm_port.back(), "Comm: 3");
  EXPECT_EQ(ui.LastCommStatus(), "Found data stream on comm 3");
  EXPECT_TRUE(StatusSeen(kConnect));

  // While data keeps coming the search stands still and nothing is rewritten.
  const auto statuses = ui.comm_status.size();
  host.RunUntilMs(host.NowMs() + 10000);
  EXPECT_EQ(ui.comm_status.size(), statuses);
  EXPECT_TRUE(port.PortOpen());
  EXPECT_EQ(port.CommPort(), 3);
}

TEST_F(PortSearchTest, LineEndsThatAreNotCarriageReturnThenLineFeedInOneReadAreNeverRecognised) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // delivered 20 ms apart, repeatedly
  };
  const Case cases[] = {
      {"line feed alone", {"READY\n"}},
      {"line feed then carriage return", {"READY\n\r"}},
      {"pair split between reads", {"READY\r", "\n"}},
      {"one byte per read", {"R", "\r", "\n"}},
  };
  for (const auto& c : cases) {
    VirtualHost h;
    VirtualSerialPort p(h);
    RecordingDialogs u;
    Core k(h, p, u);
    p.AddPort(1);
    ASSERT_EQ(k.Startup.Start({appdata.str(), ""}), StartupResult::Ready);
    std::function<void(std::size_t)> next = [&](std::size_t i) {
      p.Deliver(1, reinterpret_cast<const std::uint8_t*>(c.chunks[i].data()), c.chunks[i].size());
      h.StartTimer(20, [&, i] { next((i + 1) % c.chunks.size()); });
    };
    h.StartTimer(150, [&] { next(0); });
    RunSearchUntil(h, 8000);
    EXPECT_FALSE(k.App.DataStreamFound) << c.name;
  }
}

// Records when the port label changes.
class TimedDialogs : public RecordingDialogs {
 public:
  explicit TimedDialogs(VirtualHost& host) : host_(host) {}
  void SetCommPortText(const std::string& t) override {
    RecordingDialogs::SetCommPortText(t);
    port_times.push_back(host_.NowMs());
  }
  std::vector<std::int64_t> port_times;

 private:
  VirtualHost& host_;
};

TEST(PortSearchLost, AStreamThatStopsStartsTheScanAgainFromPortOne) {
  TempDir appdata;
  testing::SetEnv("APPDATA", appdata.str().c_str());
  appdata.Write("Brenvale/Lagunor_Update.ini", "1\r\n01.00.00\r\n/nonexistent\r\nLagunor\r\n16\r\n");
  VirtualHost host;
  VirtualSerialPort port(host);
  TimedDialogs ui(host);
  Core core(host, port, ui);
  port.AddPort(1);
  Streamer instrument(host, port, 2, "READY\r\n", 200);
  ASSERT_EQ(core.Startup.Start({appdata.str(), ""}), StartupResult::Ready);
  ASSERT_TRUE(host.RunUntil([&] { return core.App.DataStreamFound; }, 10000));
  const std::int64_t found_at = host.NowMs();
  const std::size_t labels = ui.comm_port.size();
  ASSERT_EQ(ui.comm_port.back(), "Comm: 2");

  // The stream stops for a while, then comes back.
  instrument.sending = false;
  host.StartTimer(3000, [&] { instrument.sending = true; });
  host.RunUntilMs(found_at + 10000);
  testing::UnsetEnv("APPDATA");

  ASSERT_GE(ui.comm_port.size(), labels + 2);
  EXPECT_EQ(ui.comm_port[labels], "Comm: 1") << "the scan starts again at port 1";
  // The tick comes a second after the last data, sent at most 200 ms before the stop.
  EXPECT_GE(ui.port_times[labels], found_at + 800);
  EXPECT_LE(ui.port_times[labels], found_at + 1000);
  EXPECT_EQ(ui.comm_port[labels + 1], "Comm: 2");
  EXPECT_TRUE(core.App.DataStreamFound);
  EXPECT_EQ(ui.LastCommStatus(), "Found data stream on comm 2");
  EXPECT_FALSE(std::find(ui.comm_status.begin(), ui.comm_status.end(), kConnect) == ui.comm_status.end());
}

// A message box that stays up for a while (the user reads it) with events
// running, as a real modal box does.
class SlowBoxDialogs : public RecordingDialogs {
 public:
  explicit SlowBoxDialogs(VirtualHost& host) : host_(host) {}
  MsgAnswer MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                       MsgIcon icon) override {
    if (on_box) on_box();
    const std::size_t labels = comm_port.size();
    host_.RunUntilMs(host_.NowMs() + 5000);
    labels_during_boxes += comm_port.size() - labels;
    return RecordingDialogs::MessageBox(text, caption, buttons, icon);
  }
  std::function<void()> on_box;
  std::size_t labels_during_boxes = 0;

 private:
  VirtualHost& host_;
};

TEST(PortSearchHeld, ATickDuringTheUpdateCommandsMessageBoxStartsNoSearchInsideIt) {
  // The instrument's stream stops while the "Go" command's message box is
  // up. A search started inside the box would keep it from returning until
  // a stream came back (here: never); the tick waits for the box instead.
  TempDir appdata;
  testing::SetEnv("APPDATA", appdata.str().c_str());
  appdata.Write("Brenvale/Lagunor_Update.ini", "1\r\n01.00.00\r\n/nonexistent\r\nLagunor\r\n16\r\n");
  VirtualHost host;
  VirtualSerialPort port(host);
  SlowBoxDialogs ui(host);
  Core core(host, port, ui);
  Streamer instrument(host, port, 1, "READY\r\n", 200);
  ASSERT_EQ(core.Startup.Start({appdata.str(), ""}), StartupResult::Ready);
  testing::UnsetEnv("APPDATA");
  ASSERT_TRUE(host.RunUntil([&] { return core.App.DataStreamFound; }, 10000));
  const std::size_t labels = ui.comm_port.size();

  ui.on_box = [&] { instrument.sending = false; };
  host.SetTimeLimitMs(host.NowMs() + 60000);  // a nested search never ends: fail instead of hanging
  EXPECT_EQ(core.Update.Upload().Outcome, UpdateOutcome::PackageRefused);  // no package at /nonexistent
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Couldn't find firmware update file!\r\n/nonexistent");
  EXPECT_EQ(ui.labels_during_boxes, 0u) << "no search ran while the box was up";
  EXPECT_EQ(ui.comm_port.size(), labels);

  // Once the box is gone, the deferred tick searches again.
  RunSearchUntil(host, host.NowMs() + 1500);
  ASSERT_GT(ui.comm_port.size(), labels);
  EXPECT_EQ(ui.comm_port[labels], "Comm: 1");
}

TEST_F(PortSearchTest, NothingHappensWhileConnectedAndBytesGoToTheReceiverInstead) {
  Streamer instrument(host, port, 1, "READY\r\n");
  Start();
  core.Link.State.Connected = true;
  host.RunUntilMs(3000);
  EXPECT_FALSE(core.App.DataStreamFound);
  EXPECT_EQ(port.OpenCount(1), 0) << "the tick does nothing while connected";
  EXPECT_FALSE(core.Search.TimerEnabled());
}

}  // namespace
}  // namespace lagunor
