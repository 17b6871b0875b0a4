// Connecting to the instrument: the questions, the port budget, the chip
// query and datamap read on the line, the product and datamap checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrument/instrument_support.h"
#include "sim/config.h"
#include "sim/virtual_link.h"

namespace lagunor::testing {
namespace {

// Tests the whole connect path that the shell runs through Session.Connect, against simulated or
// scripted instruments on a virtual serial port table. ConnectWorld adds simulators with AddSim,
// sets any port table state, answers and starting port, then calls Connect and inspects the result
// kept in `last`, the dialog recorder `ui`, the port's selection and write records, and each
// simulator's command log. The tests cover the user's yes/no questions, the 99-port search
// starting at CurrentPort and wrapping, per-port open failures, per-chip query and datamap reads,
// and the product and empty-datamap checks after the read.
const std::string kAdvice =
    "\r\n\r\nPlease try again. If problems persist, close any other programs\r\n"
    "that might be using the comm port, double-check your wiring,\r\n"
    "and as a last resort, try a different PC.";
const std::string kQuestion = "Is your Lagunor powered on and connected to a serial port on this computer?";

// A port table that also records which port numbers the program selects.
class SelectionRecordingPort : public VirtualSerialPort {
 public:
  using VirtualSerialPort::VirtualSerialPort;
  // Appends the number before delegating, so `selected` holds every selection in call order,
  // including numbers whose port does not exist.
  bool SetCommPort(int number) override {
    selected.push_back(number);
    return VirtualSerialPort::SetCommPort(number);
  }
  std::vector<int> selected;
};

// Test world with the recording port; each simulator holds the host and port it shares with the
// core, so simulators must stay alive for as long as the world.
struct ConnectWorld : BasicWorld<SelectionRecordingPort> {
  sim::VirtualLink& AddSim(int number, const sim::Config& config) {
    // An invalid config fails the test here rather than producing a confusing connection failure
    // later.
    EXPECT_EQ(sim::Validate(config), "");
    sims.push_back(std::make_unique<sim::VirtualLink>(host, port, number, config));
    return *sims.back();
  }
  // Connects as the shell does; the result is kept in `last`.
  bool Connect() {
    // Each call overwrites `last`, so a test that connects twice sees only the second attempt's
    // result.
    last = core.Session.Connect();
    return last.Connected();
  }
  ConnectionResult last;
  // Only the texts of dialogs captioned "Upload aborted", in the order shown.
  std::vector<std::string> Aborts() const { return Texts(ui, "Upload aborted"); }
  // The port numbers written to, in order, each once per run of writes.
  std::vector<int> PortsWritten() const {
    std::vector<int> out;
    // Collapses consecutive writes to one port: writes to 3, 3, 1, 3 give {3, 1, 3}.
    for (const auto& w : port.Writes())
      if (out.empty() || out.back() != w.Port) out.push_back(w.Port);
    return out;
  }
  // What the simulated instrument on `number` was asked, as "CMD chip[/block]".
  std::vector<std::string> SimCommands(std::size_t which) const {
    std::vector<std::string> out;
    for (const auto& e : sims[which]->instrument().Log()) {
      std::string s = e.Cmd;
      // A negative chip or block means the command carried none, so a wake-up prints as "WAKE" and
      // a read of chip 0 block 248 as "R 0/248".
      if (e.Chip >= 0) s += " " + std::to_string(e.Chip);
      if (e.Block >= 0) s += "/" + std::to_string(e.Block);
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::unique_ptr<sim::VirtualLink>> sims;
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Connection, FindsReadsAndNamesTheSampleInstrument) {
  ConnectWorld w;
  // With port 1 missing, only port 2 is shown in the status and the comm port list.
  w.AddSim(2, sim::SampleConfig());  // port 1 does not exist
  ASSERT_TRUE(w.Connect());

  ASSERT_EQ(w.ui.messages.size(), 1u);
  EXPECT_EQ(w.ui.messages[0].text, kQuestion);
  EXPECT_EQ(w.ui.messages[0].caption, "Lagunor Connected?");
  EXPECT_EQ(w.ui.messages[0].buttons, MsgButtons::YesNo);
  EXPECT_EQ(w.ui.messages[0].icon, MsgIcon::None);
  EXPECT_EQ(w.ui.comm_status,
            (std::vector<std::string>{"Connecting . . .", "Attempting Connection on Comm 2", ""}));
  EXPECT_EQ(w.ui.comm_port, std::vector<std::string>{"Comm: 2"});
  // The buttons stay disabled after a successful connect.
  EXPECT_FALSE(w.ui.buttons_enabled);  // held until the session ends

  EXPECT_TRUE(w.core.Link.State.Connected);
  EXPECT_FALSE(w.core.Link.State.SessionActive);
  EXPECT_EQ(w.core.App.CurrentPort, 2);
  EXPECT_TRUE(w.port.PortOpen());
  EXPECT_EQ(w.port.CommPort(), 2);

  const InstrumentPicture& pic = w.core.Pic;
  ASSERT_EQ(pic.ChipCount, 2);
  EXPECT_EQ(pic.FoundProductID, 16);
  EXPECT_EQ(pic.SerialNumber, 12345);
  EXPECT_EQ(pic.CodeVersion.Major, 1);
  EXPECT_EQ(pic.CodeVersion.Minor, 2);
  EXPECT_EQ(pic.CodeVersion.Build, 3);
  EXPECT_EQ(pic.VexaVersion.Major, 2);
  EXPECT_EQ(pic.VexaVersion.Minor, 1);
  ASSERT_EQ(pic.Chips[0].EntryCount, 6);
  ASSERT_EQ(pic.Chips[1].EntryCount, 5);
  EXPECT_EQ(pic.Chips[0].Entries[0].Name, "PSoC 1 Loader       ");
  EXPECT_EQ(pic.Chips[0].Entries[4].Name, "Ex Version Num      ");
  EXPECT_EQ(pic.Chips[1].Entries[1].Name, "Vexa Code           ");
  EXPECT_EQ(pic.Chips[1].Entries[1].Version, 201);
  // Entry 6 is one past the six real entries of chip 0, the extra slot kept after every entry
  // list.
  EXPECT_EQ(pic.Chips[0].Entries[6].Name, "");  // the spare slot

  // One query per chip, then its two datamap blocks.
  EXPECT_EQ(w.SimCommands(0), (std::vector<std::string>{"WAKE", "Q 0", "R 0/248", "R 0/249", "Q 1", "R 1/16",
                                                        "R 1/17"}));
}

// IDs 39 and 0 have no name and become "Unknown" padded to twenty characters; ID 24's name is
// longer than twenty and is not cut.
TEST(Connection, NamesArePaddedToTwentyAndLongerOnesStayWhole) {
  ConnectWorld w;
  sim::Config cfg = sim::SampleConfig();
  cfg.Chips[1].Datamap = std::vector<sim::EntryConfig>{
      {.ID = 24, .Version = 1, .Start = 0, .Length = 1, .Crc = 0},
      {.ID = 39, .Version = 1, .Start = 0, .Length = 1, .Crc = 0},
      {.ID = 0, .Version = 1, .Start = 0, .Length = 1, .Crc = 0}};
  w.AddSim(1, cfg);
  ASSERT_TRUE(w.Connect());
  const auto& e = w.core.Pic.Chips[1].Entries;
  EXPECT_EQ(e[0].Name, "PSoC 1 Loader Rewriter");
  EXPECT_EQ(e[1].Name, "Unknown             ");
  EXPECT_EQ(e[2].Name, "Unknown             ");
}

// Everything a run left behind, apart from the question boxes.
std::vector<std::string> RunWithAnswers(std::vector<MsgAnswer> answers, std::vector<ShownMessage>* questions) {
  ConnectWorld w;
  w.AddSim(1, sim::SampleConfig());
  for (MsgAnswer a : answers) w.ui.answers.push_back(a);
  const bool ok = w.Connect();
  std::vector<std::string> trace{ok ? "connected" : "not connected"};
  for (const std::string& line : w.ui.log)
    if (line.rfind("message: ", 0) != 0) trace.push_back(line);
  for (const auto& wr : w.port.Writes()) {
    trace.push_back("write@" + std::to_string(wr.TMs) + ":" + ToHex(wr.Bytes));
  }
  *questions = w.ui.messages;
  return trace;
}

// Answering No and then OK must leave the same log and the same timed writes as answering Yes
// straight away.
TEST(Connection, NoThenOkProceedsExactlyAsYes) {
  std::vector<ShownMessage> asked_yes, asked_no_ok;
  const auto yes = RunWithAnswers({MsgAnswer::Yes}, &asked_yes);
  const auto no_ok = RunWithAnswers({MsgAnswer::No, MsgAnswer::Ok}, &asked_no_ok);
  EXPECT_EQ(yes.front(), "connected");
  EXPECT_EQ(no_ok, yes);

  ASSERT_EQ(asked_yes.size(), 1u);
  ASSERT_EQ(asked_no_ok.size(), 2u);  // the first question is not asked again
  EXPECT_EQ(asked_no_ok[0].text, kQuestion);
  EXPECT_EQ(asked_no_ok[1].text,
            "Please power on your Lagunor, connect it to any serial port on this computer, and click \"OK\"\r\n"
            "(Or click \"Cancel\" to abort this operation)");
  EXPECT_EQ(asked_no_ok[1].caption, "Please connect Lagunor");
  EXPECT_EQ(asked_no_ok[1].buttons, MsgButtons::OkCancel);
  EXPECT_EQ(asked_no_ok[1].icon, MsgIcon::None);
}

TEST(Connection, NoThenCancelResetsThePortAndSaysNothingMore) {
  ConnectWorld w;
  w.AddSim(1, sim::SampleConfig());
  // Opening port 1 first means the reset during cancel shows up as one close and a second open of
  // port 1.
  ASSERT_TRUE(w.core.Link.Serial.OpenPort(1));  // as the port search left it
  w.ui.answers = {MsgAnswer::No, MsgAnswer::Cancel};
  w.ui.SetButtonsEnabled(false);

  EXPECT_FALSE(w.Connect());
  EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::Cancelled);
  EXPECT_EQ(w.ui.messages.size(), 2u);
  EXPECT_TRUE(w.ui.comm_status.empty());
  EXPECT_TRUE(w.port.Writes().empty());
  EXPECT_EQ(w.port.CloseCount(1), 1);
  EXPECT_EQ(w.port.OpenCount(1), 2);
  EXPECT_TRUE(w.port.PortOpen());
  // The cancel path still advances the virtual clock by 300 ms.
  EXPECT_EQ(w.host.NowMs(), 300);
  // Buttons were disabled before the attempt; cancelling enables them again.
  EXPECT_TRUE(w.ui.buttons_enabled);
  // The port search timer is running again after the cancel.
  EXPECT_TRUE(w.core.Search.TimerEnabled());
}

// Starting at port 97 with no instrument anywhere: every port number is
// selected once, wrapping from 99 to 1, and the budget ends at 99.
TEST(Connection, NinetyNineAttemptsFromTheCurrentPortWithoutAnInstrument) {
  struct Case {
    const char* name;
    std::vector<int> existing;  // silent ports
    // Port number of a device that answers every request with garbage.
    int garbage_port;           // 0: none
    std::string reason;
    // Expected ports that saw writes, in order.
    std::vector<int> written;
  };
  std::vector<int> all, wrapped;
  for (int p = 1; p <= 99; ++p) all.push_back(p);
  // Worked: i = 0 gives 96 % 99 + 1 = 97, i = 2 gives 99, i = 3 gives 99 % 99 + 1 = 1, so the
  // sequence wraps after 99.
  for (int i = 0; i < 99; ++i) wrapped.push_back((96 + i) % 99 + 1);  // 97, 98, 99, 1, ..., 96
  const std::string no_port =
      "Can't find instrument on any serial port.\r\n"
      "Please close any programs which may be using a comm or serial port.";
  // Only five ports existing gives the "can't find" reason and writes to just those five; all
  // ports existing but silent gives "No instrument detected"; garbage from port 96, the last
  // number tried, gives "Unintelligible data".
  const std::vector<Case> cases = {
      {"only five ports exist", {97, 98, 99, 1, 2}, 0, no_port, {97, 98, 99, 1, 2}},
      {"every port exists and is silent", all, 0, "No instrument detected." + kAdvice, wrapped},
      {"the last port tried answers with garbage", all, 96, "Unintelligible data received" + kAdvice, wrapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    for (int p : c.existing) w.port.AddPort(p);
    std::optional<ScriptedDevice> garbage;
    if (c.garbage_port) {
      garbage.emplace(w.host, w.port, c.garbage_port);
      garbage->responder = [](const ScriptedDevice::Heard&) {
        return ScriptedDevice::Answer{{2, scripted::Control('A')}};
      };
    }
    w.core.App.CurrentPort = 97;
    // Set so the test can check that a failed search clears it.
    w.core.App.DataStreamFound = true;

    EXPECT_FALSE(w.Connect());
    EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::NotFound);
    EXPECT_EQ(w.last.Message, "Error connecting to instrument:\r\n" + c.reason);
    // NoInstrument is set only when no port in the search answered or opened usefully enough to
    // give one of the other two reasons.
    EXPECT_EQ(w.last.Search.NoInstrument, c.reason == no_port);
    EXPECT_EQ(w.port.selected, wrapped);
    EXPECT_EQ(w.PortsWritten(), c.written);
    EXPECT_EQ(w.Aborts(), std::vector<std::string>{"Error connecting to instrument:\r\n" + c.reason});
    EXPECT_EQ(w.ui.messages.size(), 2u);  // the question and the abort
    // The search leaves CurrentPort where it started, not at the last port tried.
    EXPECT_EQ(w.core.App.CurrentPort, 97);
    EXPECT_FALSE(w.core.App.DataStreamFound);
    EXPECT_FALSE(w.core.Link.State.SessionActive);
    EXPECT_FALSE(w.core.Link.State.Connected);
    EXPECT_TRUE(w.ui.buttons_enabled);
    EXPECT_TRUE(w.core.Search.TimerEnabled());
  }
}

// The search keeps, for the diagnostics after it, why each port did not
// open; the user's messages stay as they are.
TEST(Connection, TheSearchRecordsWhyEachPortDidNotOpen) {
  ConnectWorld w;
  w.port.AddPort(97);
  // Port 97 exists but fails to open with EACCES; busy port 98 is expected to record EBUSY.
  w.port.SetOpenError(97, EACCES);
  w.port.AddPort(98);
  w.port.SetBusy(98, true);
  w.port.AddPort(99);  // opens; nothing answers
  w.core.App.CurrentPort = 97;
  EXPECT_FALSE(w.Connect());
  EXPECT_EQ(w.Aborts(), std::vector<std::string>{"Error connecting to instrument:\r\nCan't find instrument on any "
                                                 "serial port.\r\nPlease close any programs which may be using a "
                                                 "comm or serial port."});

  const PortSearchRecord& search = w.last.Search;
  EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::NotFound);
  EXPECT_TRUE(search.NoInstrument);
  EXPECT_EQ(search.PortsOpened, 1);
  // 99 numbers less the one that opened: 97 and 98 first, then 1 to 96, all numbers past the table
  // recording ENOENT.
  ASSERT_EQ(search.Failed.size(), 98u);  // every number but 99, once each
  EXPECT_EQ(search.Failed[0].Port, 97);
  EXPECT_EQ(search.Failed[0].Device, "virtual:97");
  EXPECT_EQ(search.Failed[0].Error, EACCES);
  EXPECT_EQ(search.Failed[1].Port, 98);
  EXPECT_EQ(search.Failed[1].Error, EBUSY);
  for (std::size_t i = 2; i < search.Failed.size(); ++i) {
    // Index i from 2 to 97 holds port i - 1, so index 2 is port 1 and index 97 is port 96.
    EXPECT_EQ(search.Failed[i].Port, static_cast<int>(i) - 1);  // 1 to 96
    EXPECT_EQ(search.Failed[i].Device, "") << "beyond the table: no device";
    EXPECT_EQ(search.Failed[i].Error, ENOENT);
  }

  // The next attempt starts a new record: port 98 is free again and an
  // instrument answers on it.
  w.port.SetBusy(98, false);
  // The simulator answers on 98 once it is no longer marked busy; 97 still fails with EACCES and
  // is the only failure recorded.
  w.AddSim(98, sim::SampleConfig());
  w.core.App.CurrentPort = 97;
  ASSERT_TRUE(w.Connect());
  EXPECT_FALSE(w.last.Search.NoInstrument);
  ASSERT_EQ(w.last.Search.Failed.size(), 1u);
  EXPECT_EQ(w.last.Search.Failed[0].Error, EACCES);
  // After port 98 opened, the port's last open error is 0 even though 97 failed earlier in the
  // same search.
  EXPECT_EQ(w.port.LastOpenError(), 0) << "a port that opened leaves no error behind";
}

TEST(Connection, AnInstrumentFurtherOnIsFoundAfterSilentPorts) {
  ConnectWorld w;
  w.port.AddPort(99);
  w.port.AddPort(1);
  w.AddSim(3, sim::SampleConfig());
  w.core.App.CurrentPort = 98;  // missing, then 99 and 1 silent, 2 missing
  ASSERT_TRUE(w.Connect());
  EXPECT_EQ(w.core.App.CurrentPort, 3);
  // Missing ports 98 and 2 are still selected but never written to, and they add no "Comm:" line.
  EXPECT_EQ(w.port.selected, (std::vector<int>{98, 99, 1, 2, 3}));
  EXPECT_EQ(w.PortsWritten(), (std::vector<int>{99, 1, 3}));
  EXPECT_EQ(w.ui.comm_port, (std::vector<std::string>{"Comm: 99", "Comm: 1", "Comm: 3"}));
}

// Something answered on port 3 but its chips cannot be read: the failure is
// reported there and port 4 is never tried.
TEST(Connection, AnAnsweringPortEndsTheSearchEvenWhenItsChipsFail) {
  struct Case {
    const char* name;
    bool answers_wake;
    // Index of the chip that ignores its query.
    int silent_query_chip;  // -1: none
    // Index of the chip that ignores datamap reads.
    int silent_read_chip;   // -1: none
    std::string reason;
  };
  // Chip numbers in the messages count from 1, so index 0 is chip #1; with a silent wake-up the
  // port still counts as answering because chip 0 replies to its query.
  const std::vector<Case> cases = {
      {"master silent after the wake-up", true, 0, -1, "Unable to communicate with chip #1"},
      {"wake-up silent, slave silent after the master", false, 1, -1, "Unable to communicate with chip #2"},
      {"datamap read unanswered", true, -1, 0, "Connection with device has been lost!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    FakeInstrument dev(w.host, w.port, 3);
    dev.answers_wake = c.answers_wake;
    for (int i = 0; i < 2; ++i) {
      FakeInstrument::Chip chip;
      // Each chip keeps a one-block datamap at block 10 with a single entry of ID 9.
      chip.info.datamap_start = 10;
      chip.info.datamap_blocks = 1;
      chip.datamap = DatamapBytes({{9, 1, 0, 1, 0}});
      chip.answers_query = i != c.silent_query_chip;
      chip.answers_reads = i != c.silent_read_chip;
      dev.AddChip(chip);
    }
    w.port.AddPort(4);
    w.core.App.CurrentPort = 3;

    EXPECT_FALSE(w.Connect());
    // The chip reason is shown on its own first, then again in the connection error with the retry
    // advice.
    EXPECT_EQ(w.Aborts(), (std::vector<std::string>{c.reason, "Error connecting to instrument:\r\n" + c.reason + kAdvice}));
    // Port 4 exists but is never opened, proving the search stopped at port 3.
    EXPECT_EQ(w.port.OpenCount(4), 0);
    EXPECT_EQ(w.core.App.CurrentPort, 3);
    EXPECT_EQ(w.ui.LastCommStatus(), "Disconnecting");
    EXPECT_FALSE(w.core.Link.State.Connected);
    EXPECT_FALSE(w.core.Link.State.SessionActive);
    EXPECT_TRUE(w.ui.buttons_enabled);
    // Nothing was told to end a session that never started.
    EXPECT_TRUE(dev.Requests(0x04).empty());
  }
}

TEST(Connection, ProductCheckAssumes16WithoutSerialNumberOrProduct) {
  struct Case {
    const char* name;
    std::optional<int> serial_version;  // the "Serial Num" row: none, or its version
    int serial_start;
    std::int32_t configured;
    std::int32_t found;
    bool ok;
  };
  // Without a row 17, or with a row whose Version and Start are both 0, the found product is taken
  // as 16 and the check passes only if 16 is configured; a row with a product of 0 but a serial
  // number fails.
  const std::vector<Case> cases = {
      {"product 16 with serial number", 0x0100, 12345, 16, 16, true},
      {"no serial number entry, product 16 configured", std::nullopt, 0, 16, 16, true},
      {"no serial number entry, product 4 configured", std::nullopt, 0, 4, 16, false},
      {"serial number entry of all zeros", 0, 0, 16, 16, true},
      {"product 2", 0x0020, 5, 16, 2, false},
      {"serial number without a product", 0x0000, 7, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    sim::Config cfg = sim::SampleConfig();
    auto& rows = *cfg.Chips[0].Datamap;
    // The last row of chip 0 in the sample config is the "Serial Num" row, ID 17, edited or
    // dropped per case.
    ASSERT_EQ(rows.back().ID, 17);
    if (c.serial_version) {
      rows.back().Version = *c.serial_version;
      rows.back().Start = c.serial_start;
    } else {
      rows.pop_back();
    }
    w.AddSim(1, cfg);
    // The configured product the found one is checked against.
    w.core.App.ProductID = c.configured;

    EXPECT_EQ(w.Connect(), c.ok);
    EXPECT_EQ(w.core.Pic.FoundProductID, c.found);
    if (c.ok) {
      EXPECT_TRUE(w.Aborts().empty());
      EXPECT_TRUE(w.core.Link.State.Connected);
      continue;
    }
    EXPECT_EQ(w.Aborts(), std::vector<std::string>{"Error: Expected product Lagunor but found product with ID: " +
                                                   std::to_string(c.found)});
    EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::WrongProduct);
    EXPECT_EQ(w.last.Message, w.Aborts().back());
    // The session had started: the instrument is told to end it.
    const auto cmds = w.SimCommands(0);
    // The chips are told to end the session in reverse order, chip 1 before chip 0, as the last
    // two commands.
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()), (std::vector<std::string>{"EOT 1", "EOT 0"}));
    EXPECT_FALSE(w.core.Link.State.Connected);
    EXPECT_EQ(w.ui.LastCommStatus(), "");
    EXPECT_TRUE(w.ui.buttons_enabled);
  }
}

TEST(Connection, APresentChipWithoutEntriesFailsTheConnection) {
  struct Case {
    const char* name;
    // `Datamap.reset()` leaves the simulated chip with no datamap written; an empty vector writes
    // a count of 0.
    bool erased;  // no datamap written at all: every byte 0xFF
    std::vector<std::string> captions;
  };
  const std::vector<Case> cases = {
      {"entry count 0", false, {"Lagunor Connected?", "Empty Datamap Error"}},
      {"erased datamap", true, {"Lagunor Connected?", "Bad Datamap", "Empty Datamap Error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    sim::Config cfg = sim::SampleConfig();
    if (c.erased) {
      cfg.Chips[1].Datamap.reset();
    } else {
      cfg.Chips[1].Datamap = std::vector<sim::EntryConfig>{};
    }
    w.AddSim(1, cfg);

    EXPECT_FALSE(w.Connect());
    EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::EmptyDatamap);
    std::vector<std::string> captions;
    for (const auto& m : w.ui.messages) captions.push_back(m.caption);
    EXPECT_EQ(captions, c.captions);
    // Only the erased image raises "Bad Datamap" first; both cases then end with the same critical
    // empty-datamap error.
    if (c.erased) {
      EXPECT_EQ(Texts(w.ui, "Bad Datamap"),
                std::vector<std::string>{"Error: Chip #2 contains an invalid datamap!\r\n(Press OK to continue)"});
    }
    const ShownMessage& last = w.ui.messages.back();
    EXPECT_EQ(last.text, "Error while connecting to the Lagunor (Empty datamap). Please try again.");
    EXPECT_EQ(last.icon, MsgIcon::Critical);
    EXPECT_EQ(last.buttons, MsgButtons::Ok);
    // The session was ended with chip 0 before the failure was reported.
    EXPECT_TRUE(Contains(w.SimCommands(0), "EOT 0"));
    EXPECT_FALSE(w.core.Link.State.Connected);
    EXPECT_FALSE(w.core.Link.State.SessionActive);
    EXPECT_TRUE(w.ui.buttons_enabled);
  }
}

// Five chips; one of them is reported missing by the master.
TEST(Connection, OnlyAChipThatMayBeAbsentIsSkippedWhenMissing) {
  struct Case {
    const char* name;
    int absent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fifth chip, which may be absent", 4, true},
      {"fourth chip, which may not", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    sim::Config cfg = sim::SampleConfig();
    // Adds chips 2, 3 and 4 to the sample's two, for five in all, each with a one-block datamap at
    // block 200.
    for (int i = 2; i < 5; ++i) {
      sim::ChipConfig chip;
      chip.DatamapStart = 200;
      chip.DatamapBlocks = 1;
      chip.Datamap = std::vector<sim::EntryConfig>{{.ID = 9, .Version = 1, .Start = 0, .Length = 1, .Crc = 0}};
      cfg.Chips.push_back(chip);
    }
    cfg.Chips[static_cast<std::size_t>(c.absent)].Absent = true;
    w.AddSim(1, cfg);

    EXPECT_EQ(w.Connect(), c.ok);
    const auto cmds = w.SimCommands(0);
    // The absent chip's datamap block is never requested, whichever chip it is.
    const std::string absent_read = "R " + std::to_string(c.absent) + "/200";
    EXPECT_FALSE(Contains(cmds, absent_read));
    if (c.ok) {
      EXPECT_EQ(w.ui.messages.size(), 1u);  // only the question
      // A skipped chip stays marked not present with no entries while the connection succeeds.
      EXPECT_FALSE(w.core.Pic.Chips[4].Present);
      EXPECT_EQ(w.core.Pic.Chips[4].EntryCount, 0);
      EXPECT_TRUE(w.core.Link.State.Connected);
    } else {
      EXPECT_EQ(w.Aborts(), (std::vector<std::string>{"Unable to communicate with chip #4",
                                                      "Error connecting to instrument:\r\nUnable to communicate "
                                                      "with chip #4" + kAdvice}));
      EXPECT_EQ(w.last.Outcome, ConnectionResult::Outcome::ChipFailed);
      // Chip index 3 is reported as chip #4.
      EXPECT_EQ(w.last.ChipAbort, "Unable to communicate with chip #4");
    }
  }
}

TEST(Connection, DatamapBlocksAreReadInOrderAndJoinedIntoOneImage) {
  ConnectWorld w;
  FakeInstrument dev(w.host, w.port, 1);
  std::vector<Row> rows;
  // Rows with IDs 1 to 14 and versions 0 to 13, each with CRC 0xABCD.
  for (std::uint16_t k = 0; k < 14; ++k) rows.push_back({static_cast<std::uint16_t>(k + 1), k, 100, 2, 0xABCD});
  // Worked: one count plus 15 rows of ten bytes each is 2 + 150 = 152 bytes, which needs three
  // 64-byte blocks.
  rows.push_back({17, 0x0100, 42, 0, 0});  // 152 bytes: three blocks
  FakeInstrument::Chip master;
  master.info.datamap_start = 10;
  master.info.datamap_blocks = 1;
  master.datamap = DatamapBytes({{1, 1, 0, 1, 0}});
  dev.AddChip(master);
  FakeInstrument::Chip slave;
  slave.info.flags = 0x02;  // 65536 blocks
  // Start 0x01FE is block 510, so the three reads are 510, 511 and 512.
  slave.info.datamap_start = 0x01FE;
  slave.info.datamap_blocks = 3;
  slave.datamap = DatamapBytes(rows);
  dev.AddChip(slave);

  ASSERT_TRUE(w.Connect());
  std::vector<std::string> requests;
  for (const auto& p : dev.dev.Packets()) {
    std::string s(1, static_cast<char>(p.Command()));
    s += " " + std::to_string(p.Chip());
    if (p.Command() == 'R') s += "/" + std::to_string(p.Block());
    requests.push_back(s);
  }
  // The fake has no wake-up step; each chip is queried before its datamap blocks are read, master
  // first.
  EXPECT_EQ(requests, (std::vector<std::string>{"Q 0", "R 0/10", "Q 1", "R 1/510", "R 1/511", "R 1/512"}));

  const ChipRecord& chip = w.core.Pic.Chips[1];
  ASSERT_EQ(chip.EntryCount, 15);
  // Entry 13 is the row made with k = 13, so ID 14 and version 13.
  EXPECT_EQ(chip.Entries[13].SectionID, 14);
  EXPECT_EQ(chip.Entries[13].Version, 13);
  EXPECT_EQ(chip.Entries[13].CRC, 0xABCD);
  // The serial number comes from row 17 on the slave, start 42, after joining all three blocks.
  EXPECT_EQ(w.core.Pic.SerialNumber, 42);
  // The datamap blocks are not kept in the chip's block table.
  EXPECT_TRUE(chip.Blocks[510].Hex.empty());
}

}  // namespace
}  // namespace lagunor::testing
