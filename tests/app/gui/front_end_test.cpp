// The desktop front end over the virtual host and the in-process simulator:
// the windows as the core drives them, the message boxes as Qt shows them.
#include "app/gui/front_end.h"

#include "engine/pass.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QFont>
#include <QAbstractButton>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/run_summary.h"
#include "shell/history.h"
#include "shell/texts.h"
#include "sim/config.h"
#include "sim/virtual_link.h"
#include "support/package_files.h"
#include "support/signing_fixtures.h"
#include "support/temp_dir.h"

namespace lagunor::gui {
namespace {

using testing::TempDir;

const std::string kConnect =
    "Please connect power to your Lagunor, connect it to a serial port on this computer, and click \"Go\"";

// A message box as the user saw it.
struct Seen {
  std::string text, caption;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
};

std::string Str(const QString& s) { return s.toStdString(); }

void SaveScreenshot(QWidget& widget, const std::string& name) {
  const std::filesystem::path dir = LAGUNOR_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  const QPixmap picture = widget.grab();
  ASSERT_FALSE(picture.isNull());
  ASSERT_TRUE(picture.save(QString::fromStdString((dir / name).string()), "PNG")) << name;
}

// The program's windows over virtual time, with the sample instrument on
// port 2 (port 1 opens and stays silent). Message boxes are answered from
// `answers` (default: Yes or OK) after `on_box` has looked at them.
class FrontEndTest : public ::testing::Test {
 protected:
  FrontEndTest() : port(host), front(host, port) {
    setenv("APPDATA", appdata.str().c_str(), 1);
    port.AddPort(1);
    sim = std::make_unique<sim::VirtualLink>(host, port, 2, sim::SampleConfig());
    front.Ui.Answerer = [this](QMessageBox& box) {
      seen.push_back({Str(box.text()), Str(box.windowTitle()), box.icon(), box.standardButtons()});
      EXPECT_TRUE(box.isVisible());
      if (on_box) on_box(box);
      if (!answers.empty()) {
        const MsgAnswer a = answers.front();
        answers.pop_front();
        return a;
      }
      return (box.standardButtons() & QMessageBox::Yes) ? MsgAnswer::Yes : MsgAnswer::Ok;
    };
  }
  ~FrontEndTest() override { unsetenv("APPDATA"); }

  // An initialization file in the data folder naming `package` (written
  // when not empty) for the product `name`, 16.
  void WriteIni(const std::string& package, const std::string& name = "Lagunor") {
    package_path = (dir.path() / "update.pkg").string();
    if (!package.empty()) dir.Write("update.pkg", package);
    appdata.Write("Brenvale/Lagunor_Update.ini",
                  "1\r\n01.03.00\r\n" + package_path + "\r\n" + name + "\r\n16\r\n");
  }
  void Load() { ASSERT_EQ(front.Load({dir.str(), ""}), StartupResult::Ready); }
  // Runs virtual time until the search has found the instrument.
  void FindInstrument() { ASSERT_TRUE(host.RunUntil([&] { return front.Core.App.DataStreamFound; }, 20000)); }
  std::size_t Commands(const std::string& cmd) const {
    std::size_t n = 0;
    for (const auto& e : sim->instrument().Log()) n += e.Cmd == cmd;
    return n;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.caption);
    return out;
  }

  TempDir appdata, dir;
  VirtualHost host;
  VirtualSerialPort port;
  std::unique_ptr<sim::VirtualLink> sim;
  FrontEnd front;
  std::string package_path;
  std::vector<Seen> seen;
  std::deque<MsgAnswer> answers;
  std::function<void(QMessageBox&)> on_box;
};

const std::string kGoodPackage = "10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX";

// An upload engine for these tests: reports progress block by block with
// waits between, as an engine that writes does, then ends the way an engine
// ends; closed while it prepares, it cancels as the engine does.
class StepEngine : public UploadEngine {
 public:
  explicit StepEngine(Core& core) : c_(core) {}
  std::function<void(Core&, int)> on_block;  // after each block's report
  int blocks = 20;
  RunResult Run(RunContext& run) override {
    c_.Ui.SetProgressCaption(" Uploading firmware");
    run.Events.On(event::Progress{event::Phase::Writing, 0, blocks});
    run.Events.On(event::WritingBegins{});
    for (int i = 1; i <= blocks; ++i) {
      run.Link.Pause(20);
      run.Events.On(event::Progress{event::Phase::Writing, i, blocks});
      run.Events.On(event::Status{"Writing block " + std::to_string(i) + " of " + std::to_string(blocks)});
      if (on_block) on_block(c_, i);
      if (run.Events.WindowClosed()) return RunResult::Failure(engine::msg::kCanceled, RunResult::Then::Nothing);
    }
    return RunResult::Success();
  }

 private:
  Core& c_;
};

TEST_F(FrontEndTest, TheMainWindowAsDesigned) {
  Load();
  InterfaceWindow& w = front.Main;
  ASSERT_DOUBLE_EQ(w.screen()->logicalDotsPerInch(), 96.0) << "the pixel sizes below are for 96 DPI";
  EXPECT_EQ(Str(w.windowTitle()), " Firmware Update Program");
  EXPECT_EQ(w.size(), QSize(308, 245));  // 4620 x 3675 twips
  struct Control {
    QWidget* widget;
    QRect rect;  // twips / 15
    std::string text;
    double points;  // 0: the window's own font
  };
  const Control controls[] = {
      {w.Label1, {48, 8, 217, 25}, "Brenvale ", 13.5},
      {w.Label2, {48, 48, 225, 33}, "Firmware Update Program", 12},
      {w.lblNewVersion, {48, 80, 233, 49}, "Click \"Go\" to update your Lagunor to firmware version: 00.00.00", 9.75},
      {w.cmdGo, {56, 136, 201, 25}, "Go", 0},
      {w.lblCommStatus, {16, 168, 281, 33}, "", 0},
      {w.cmdExit, {216, 200, 81, 33}, "Exit", 0},
      {w.lblCommPort, {24, 208, 81, 17}, "Comm: (auto)", 0},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(Str(c.widget->objectName()));
    EXPECT_EQ(c.widget->geometry(), c.rect);
    const auto* label = qobject_cast<QLabel*>(c.widget);
    const auto* button = qobject_cast<QPushButton*>(c.widget);
    EXPECT_EQ(Str(label ? label->text() : button->text()), c.text);
    if (c.points > 0) {
      EXPECT_DOUBLE_EQ(c.widget->font().pointSizeF(), c.points);
      EXPECT_EQ(c.widget->font().styleHint(), QFont::SansSerif);
    }
    if (label && c.widget != w.lblCommPort) {
      EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    }
  }
  EXPECT_EQ(Str(w.cmdExit->toolTip()), "Click here to exit");
  EXPECT_EQ(Str(w.lblCommPort->toolTip()), "Which communications port is currently being used.");
  // Tab order: Go, then Exit (the labels take no focus).
  const auto next_tab_stop = [](QWidget* from) {
    QWidget* next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    return next;
  };
  EXPECT_EQ(next_tab_stop(w.cmdGo), w.cmdExit);
  EXPECT_EQ(next_tab_stop(w.cmdExit), w.cmdGo);
  EXPECT_EQ(w.Label1->focusPolicy(), Qt::NoFocus);

  const QRect screen = w.screen()->geometry();
  EXPECT_EQ(w.pos(), QPoint((screen.width() - 308) / 2, (screen.height() - 245) / 2)) << "centred";
}

TEST_F(FrontEndTest, WithoutAnInitializationFileTheDesignTextsStayAndGoDoesNothing) {
  Load();
  EXPECT_EQ(Str(front.Main.lblNewVersion->text()),
            "Click \"Go\" to update your Lagunor to firmware version: 00.00.00");
  front.Main.cmdGo->click();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(port.OpenCount(1) + port.OpenCount(2), 0) << "no connection was attempted";
  EXPECT_TRUE(front.Main.cmdGo->isEnabled());
}

TEST_F(FrontEndTest, TheVersionTextNamesTheProductButTheTitleNeverChanges) {
  WriteIni("", "Widget 3000");
  Load();
  EXPECT_EQ(Str(front.Main.lblNewVersion->text()),
            "Click \"Go\" to update your Widget 3000 to firmware version: 01.03.00");
  EXPECT_EQ(Str(front.Main.windowTitle()), " Firmware Update Program");
}

TEST_F(FrontEndTest, TheSearchShowsEachPortItListensToAndTheStreamItFinds) {
  WriteIni("");
  Load();
  // At 1 s the search is listening on port 1, where nothing answers.
  std::string port_label, status;
  host.StartTimer(1000, [&] {
    port_label = Str(front.Main.lblCommPort->text());
    status = Str(front.Main.lblCommStatus->text());
    SaveScreenshot(front.Main, "main-window-searching.png");
  });
  FindInstrument();
  EXPECT_EQ(port_label, "Comm: 1");
  EXPECT_EQ(status, kConnect);
  EXPECT_EQ(Str(front.Main.lblCommPort->text()), "Comm: 2");
  EXPECT_EQ(Str(front.Main.lblCommStatus->text()), "Found data stream on comm 2");
  SaveScreenshot(front.Main, "main-window.png");
}

TEST_F(FrontEndTest, ARefusedPackageIsReportedInABoxAndTheInstrumentIsLeftAlone) {
  WriteIni("");  // names package_path
  struct Case {
    std::string package;
    std::string text, caption;
    QMessageBox::Icon icon;
  };
  const Case cases[] = {
      // The path tried follows the fixed text.
      {"", "Couldn't find firmware update file!\n" + package_path, "Couldn't find file!", QMessageBox::Critical},
      // The fixed text, then what is wrong and where.
      {testing::Package("10|17|TYPE=UPGRADE"),
       "Firmware update file is corrupted. (Wrong Product ID)\nThe package is for product \"17\", not product 16.",
       "Error updating", QMessageBox::Critical},
      {testing::Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX127"),
       "Firmware update file is corrupted!\nReason: Hex line length not 128\nLine 12, data line 1 of 1 in record 1 "
       "(W, section ID 1, from line 4), has 127 characters instead of 128.",
       texts::kAppTitle, QMessageBox::NoIcon},
  };
  Load();
  FindInstrument();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    std::filesystem::remove(package_path);
    if (!c.package.empty()) dir.Write("update.pkg", c.package);
    front.Main.cmdGo->click();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, c.text);
    EXPECT_EQ(seen[0].caption, c.caption);
    EXPECT_EQ(seen[0].icon, c.icon);
    EXPECT_EQ(seen[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(Commands("WAKE"), 0u);
    EXPECT_TRUE(front.Main.cmdGo->isEnabled());
  }
}

// With the maker's key installed, the status line names the signer while
// "Go" asks its first question, and an unsigned package never gets that far.
TEST_F(FrontEndTest, TheStatusLineNamesTheSignerAndAnUnsignedPackageIsRefused) {
  const std::string first = testing::SplitLines(testing::SigningFixture("maker.pub"))[0];
  const std::string maker_id = first.substr(first.rfind(' ') + 1);
  WriteIni(testing::SigningFixture("package.pkg"));
  appdata.Write("Brenvale/trusted-keys/maker.pub", testing::SigningFixture("maker.pub"));
  Load();
  FindInstrument();
  front.Main.cmdGo->click();
  ASSERT_EQ(seen.size(), 1u) << "no connection is tried: it would ask first";
  EXPECT_EQ(seen[0].text, "Firmware update file is not signed. (No signature file " + package_path + ".minisig)");
  EXPECT_EQ(seen[0].caption, "Error updating");
  EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(Commands("WAKE"), 0u);
  EXPECT_TRUE(front.Main.cmdGo->isEnabled());

  dir.Write("update.pkg.minisig", testing::SigningFixture("package.pkg.minisig"));
  seen.clear();
  std::string status_at_question;
  on_box = [&](QMessageBox&) {
    if (status_at_question.empty()) status_at_question = Str(front.Main.lblCommStatus->text());
  };
  answers = {MsgAnswer::No};  // not connected: nothing more happens
  front.Main.cmdGo->click();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].caption, "Lagunor Connected?");
  EXPECT_EQ(status_at_question, "Package signed by key " + maker_id + " (Brenvale release 1.02.03)");
}

// "Go" that finds no instrument hands what the search met to the program
// (which explains it on standard error); the boxes stay as they are. A Go
// that never reaches the connection hands nothing.
TEST_F(FrontEndTest, GoThatFindsNoInstrumentHandsOnWhyNoPortOpened) {
  port.SetOpenError(1, EACCES);
  port.SetBusy(2, true);
  WriteIni(testing::Package(kGoodPackage));
  Load();
  std::vector<PortSearchRecord> handed;
  front.OnNoInstrument = [&](const PortSearchRecord& search) { handed.push_back(search); };
  front.Main.cmdGo->click();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Upload aborted"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].NoInstrument);
  ASSERT_GE(handed[0].Failed.size(), 2u);
  EXPECT_EQ(handed[0].Failed[0].Device, "virtual:1");
  EXPECT_EQ(handed[0].Failed[0].Error, EACCES);
  EXPECT_EQ(handed[0].Failed[1].Device, "virtual:2");
  EXPECT_EQ(handed[0].Failed[1].Error, EBUSY);

  std::filesystem::remove(package_path);  // refused before connecting
  front.Main.cmdGo->click();
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(FrontEndTest, GoWithTheUploadEngineUpdatesTheInstrument) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  Engine engine;
  front.Core.UseEngine(engine);
  on_box = [&](QMessageBox& box) {
    if (seen.size() == 1) SaveScreenshot(box, "message-box.png");
  };
  front.Main.cmdGo->click();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].caption, "Lagunor Connected?");
  EXPECT_EQ(seen[0].text, "Is your Lagunor powered on and connected to a serial port on this computer?");
  EXPECT_EQ(seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen[1].caption, "Upload Successful");
  EXPECT_EQ(seen[1].text, "Firmware upload successfully completed");
  EXPECT_EQ(seen[1].icon, QMessageBox::NoIcon);
  EXPECT_GT(Commands("W"), 0u);
  EXPECT_EQ(Commands("EOT"), 2u) << "the instrument was released";
  EXPECT_FALSE(front.Progress.isVisible());
  EXPECT_TRUE(front.Main.cmdGo->isEnabled());
  EXPECT_TRUE(front.Main.cmdExit->isEnabled());
  // Once the last box is answered the status line sums the run up; the
  // settings were saved in the data folder before the update.
  const std::string status = Str(front.Main.lblCommStatus->text());
  EXPECT_EQ(status, SummaryLine(front.Core.Update.Summary()));
  EXPECT_EQ(status.rfind("Summary: updated; serial 12345; code 1.02.03 -> ", 0), 0u) << status;
  ASSERT_FALSE(front.Core.App.SettingsBackupPath.empty());
  EXPECT_EQ(std::filesystem::path(front.Core.App.SettingsBackupPath).parent_path(),
            appdata.path() / "Brenvale" / "backups");
  EXPECT_TRUE(std::filesystem::exists(front.Core.App.SettingsBackupPath));
}

// Each "Go" leaves one record in the data folder's history: the boxes it
// showed, the blocks it wrote, no exit code (the program goes on).
TEST_F(FrontEndTest, EachGoLeavesOneHistoryRecordWithTheBoxesItShowed) {
  WriteIni("");
  Load();
  FindInstrument();
  Engine engine;
  front.Core.UseEngine(engine);
  front.Main.cmdGo->click();  // no package
  const std::size_t refused_boxes = seen.size();
  dir.Write("update.pkg", testing::Package(kGoodPackage));
  front.Main.cmdGo->click();

  const HistoryFile history = ReadHistory((appdata.path() / "Brenvale" / kHistoryFileName).string());
  ASSERT_TRUE(history.Ok) << history.Error;
  EXPECT_TRUE(history.Damaged.empty());
  ASSERT_EQ(history.Entries.size(), 2u);
  HistoryRecord refused = history.Entries[0].Record;
  HistoryRecord updated = history.Entries[1].Record;
  std::vector<HistoryMessage> shown;
  for (const auto& s : seen) shown.push_back({s.caption, s.text});
  // The history keeps a box's text as the program made it; the window shows
  // its line breaks as the toolkit wants them.
  for (HistoryRecord* r : {&refused, &updated}) {
    for (HistoryMessage& m : r->Messages) m.Text = DisplayLines(m.Text);
  }
  EXPECT_EQ(refused.Messages, std::vector<HistoryMessage>(shown.begin(), shown.begin() + refused_boxes));
  EXPECT_EQ(updated.Messages, std::vector<HistoryMessage>(shown.begin() + refused_boxes, shown.end()));
  EXPECT_EQ(refused.Outcome, "package_refused");
  EXPECT_EQ(refused.BlocksWritten, 0);
  EXPECT_EQ(updated.Outcome, "success");
  EXPECT_EQ(updated.BlocksWritten, static_cast<std::int64_t>(Commands("W")));
  EXPECT_EQ(updated.SerialNumber, 12345);
  EXPECT_EQ(updated.Program, std::string("lagunor-update ") + LAGUNOR_VERSION);
  for (const HistoryRecord* r : {&refused, &updated}) EXPECT_FALSE(r->ExitCode.has_value());
}

TEST_F(FrontEndTest, AFullGoShowsTheProgressAndEndsWithTheSuccessMessage) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  StepEngine engine{front.Core};
  front.Core.UseEngine(engine);
  std::vector<int> values;
  bool buttons_off_during_upload = true;
  engine.on_block = [&](Core&, int i) {
    values.push_back(front.Progress.ProgressBar->value());
    buttons_off_during_upload &= !front.Main.cmdGo->isEnabled() && !front.Main.cmdExit->isEnabled();
    EXPECT_TRUE(front.Progress.isVisible());
    EXPECT_TRUE(front.Progress.isModal());
    if (i == 12) {
      EXPECT_EQ(Str(front.Progress.StatusBar->currentMessage()), "Status: Writing block 12 of 20");
      SaveScreenshot(front.Progress, "progress-window.png");
    }
  };
  front.Main.cmdGo->click();

  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Upload Successful"}));
  EXPECT_EQ(seen.back().text, "Firmware upload successfully completed");
  EXPECT_EQ(seen.back().icon, QMessageBox::NoIcon);
  ASSERT_EQ(values.size(), 20u);
  EXPECT_EQ(values.front(), 1);
  EXPECT_EQ(values.back(), 20);
  EXPECT_TRUE(buttons_off_during_upload);
  EXPECT_EQ(Str(front.Progress.windowTitle()), " Uploading firmware");
  EXPECT_FALSE(front.Progress.isVisible());
  EXPECT_EQ(Commands("EOT"), 2u);
  EXPECT_TRUE(front.Main.cmdGo->isEnabled());
  EXPECT_EQ(Str(front.Main.windowTitle()), " Firmware Update Program");

  // A status call after the end touches nothing and opens nothing.
  front.Core.App.StatusDisplayEnabled = true;
  front.Core.Progress.ShowStatus("late");
  EXPECT_FALSE(front.Progress.isVisible());
  EXPECT_FALSE(front.Core.Progress.Loaded());
}

// While the engine runs the progress window takes no input, but it looks as
// it does when enabled: Qt would grey every label of a disabled window, and
// a grey status line reads as "stopped".
TEST_F(FrontEndTest, TheProgressWindowTakesNoInputWhileTheEngineRunsButIsNotGreyed) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  StepEngine engine{front.Core};
  front.Core.UseEngine(engine);
  bool checked = false;
  engine.on_block = [&](Core&, int i) {
    if (i != 5) return;
    checked = true;
    EXPECT_FALSE(front.Progress.isEnabled()) << "no input while the engine runs";
    const QImage running = front.Progress.grab().toImage();
    front.Progress.setEnabled(true);
    const QImage enabled = front.Progress.grab().toImage();
    front.Progress.setEnabled(false);
    EXPECT_FALSE(running.isNull());
    EXPECT_TRUE(running == enabled) << "the disabled window is drawn differently from the enabled one";
  };
  front.Main.cmdGo->click();
  EXPECT_TRUE(checked);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Upload Successful"}));
}

// A key held down (its repeats) does not answer a box: only a key pressed
// for the box does. A Return still held after it answered one box, or left
// down by a remote-control tool, would otherwise close every later box as
// soon as it appeared.
TEST_F(FrontEndTest, TheRepeatsOfAKeyHeldDownDoNotAnswerABox) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  StepEngine engine{front.Core};
  front.Core.UseEngine(engine);
  std::vector<std::string> answered_by_repeat, answered_by_press;
  on_box = [&](QMessageBox& box) {
    QAbstractButton* button = box.defaultButton();
    ASSERT_NE(button, nullptr);
    // Repeats marked as such.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
      for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent repeat(type, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button, &repeat);
      }
    }
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, "y", true);
    QApplication::sendEvent(&box, &letter);
    // A repeat as an X server sends it, not always marked: a release, then a
    // press of the same key with the same time stamp.
    for (const char* text : {"\r", " "}) {
      const auto key = text[0] == ' ' ? Qt::Key_Space : Qt::Key_Return;
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
      release.setTimestamp(1000);
      QApplication::sendEvent(button, &release);
      QKeyEvent again(QEvent::KeyPress, key, Qt::NoModifier, text);
      again.setTimestamp(1000);
      QApplication::sendEvent(button, &again);
    }
    if (box.clickedButton() != nullptr || !box.isVisible()) answered_by_repeat.push_back(Str(box.windowTitle()));
    // A key pressed for the box.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", false);
    press.setTimestamp(1500);
    QApplication::sendEvent(button, &press);
    if (box.clickedButton() == button) answered_by_press.push_back(Str(box.windowTitle()));
  };
  front.Main.cmdGo->click();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Upload Successful"}));
  EXPECT_EQ(answered_by_repeat, std::vector<std::string>{});
  EXPECT_EQ(answered_by_press, Captions());
}

TEST_F(FrontEndTest, ClosingIsRefusedWhileConnectingAndWhileWritingButNotBeforeWriting) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  StepEngine engine{front.Core};
  front.Core.UseEngine(engine);
  struct Closing {
    bool main_closed, progress_closed;
  };
  std::vector<Closing> attempts;
  // While the connection exchanges packets with the instrument, the main
  // window stays.
  std::function<void()> try_while_connecting = [&] {
    if (front.Core.Link.State.SessionActive) {
      attempts.push_back({front.Main.close(), false});
      return;
    }
    host.StartTimer(1, try_while_connecting);
  };
  on_box = [&](QMessageBox&) {
    if (seen.size() == 1) host.StartTimer(1, try_while_connecting);
  };
  engine.on_block = [&](Core& c, int i) {
    if (i == 2) {
      // Writing: the progress window stays.
      attempts.push_back({false, front.Progress.close()});
    } else if (i == 4) {
      // Before the write phase (an engine still preparing): the progress
      // window closes, and the engine sees that.
      c.App.UploadInProgress = false;
      attempts.push_back({false, front.Progress.close()});
    }
  };
  answers = {MsgAnswer::Yes};
  front.Main.cmdGo->click();

  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_FALSE(attempts[0].main_closed);
  EXPECT_FALSE(attempts[1].progress_closed);
  EXPECT_TRUE(attempts[2].progress_closed);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Connecting", "Uploading",
                                                   "Upload aborted", "Upload Failed - Do not disconnect!"}));
  EXPECT_EQ(seen[1].text, "Connecting. Please Wait.");
  EXPECT_EQ(seen[1].buttons, QMessageBox::Ok);
  EXPECT_EQ(seen[2].text, "Uploading. Please Wait.");
  EXPECT_TRUE(front.Main.isVisible()) << "the main window never closed";
  EXPECT_FALSE(front.Progress.isVisible());
  EXPECT_TRUE(front.Core.App.ProgressWindowClosed);
}

TEST_F(FrontEndTest, EscapeOnTheProgressWindowAsksLikeClosingIt) {
  WriteIni(testing::Package(kGoodPackage));
  Load();
  FindInstrument();
  StepEngine engine{front.Core};
  front.Core.UseEngine(engine);
  bool stayed = false;
  engine.on_block = [&](Core&, int i) {
    if (i == 3) {
      front.Progress.reject();
      stayed = front.Progress.isVisible();
    }
  };
  front.Main.cmdGo->click();
  EXPECT_TRUE(stayed);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Lagunor Connected?", "Uploading", "Upload Successful"}));
}

TEST_F(FrontEndTest, ACorruptInitializationFileEndsTheLoadBeforeTheWindowAppears) {
  const std::string ini = appdata.Write("Brenvale/Lagunor_Update.ini", "2\r\n01.03.00\r\nx\r\nLagunor\r\n16\r\n");
  EXPECT_EQ(front.Load({dir.str(), ""}), StartupResult::IniCorrupt);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Initialization File Corrupt. Please Re-Download the update program.\n" + ini +
                              ", line 1: the file's format must be a number of 1 or less, in at most 7 characters");
  EXPECT_EQ(seen[0].caption, "Initialization File Corrupt");
  EXPECT_FALSE(front.Main.isVisible());
}

}  // namespace
}  // namespace lagunor::gui
