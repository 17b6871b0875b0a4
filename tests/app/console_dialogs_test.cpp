// The command line's progress display: a self-updating line on a terminal,
// a plain line at every tenth of the way otherwise, nothing with -q; runs of
// the read-back's status lines alike.
#include "app/cli/console_dialogs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace lagunor::cli {
namespace {

// What the dialogs printed to a temporary file.
std::string Printed(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

struct Progress : ::testing::Test {
  std::FILE* out = std::tmpfile();
  ConsoleDialogs::Clock::time_point now{};
  ~Progress() override { std::fclose(out); }
  ConsoleDialogs Dialogs(bool quiet, bool terminal) {
    ConsoleDialogs d(AnswerPolicy::Yes, quiet, out, out, stdin);
    d.SetProgressOnTerminal(terminal);
    d.SetClock([this] { return now; });
    return d;
  }
};

TEST_F(Progress, PlainOutputPrintsALineAtEveryTenthOfTheWay) {
  ConsoleDialogs d = Dialogs(false, false);
  d.SetProgressRange(0, 2000);
  for (int v = 1; v <= 2000; ++v) d.SetProgressValue(v);
  d.CloseProgressWindow();
  std::string expected;
  for (int step = 0; step <= 100; step += 10) {
    // The first value is block 1 (the block being sent).
    const int shown = step == 0 ? 1 : step * 20;
    expected += "progress: " + std::to_string(step) + "% (" + std::to_string(shown) + "/2000 blocks)\n";
  }
  EXPECT_EQ(Printed(out), expected);
}

TEST_F(Progress, ATerminalGetsOneSelfUpdatingLineWithRateAndTimeLeft) {
  ConsoleDialogs d = Dialogs(false, true);
  d.SetProgressStatusText("Status: Updating Lagunor to version 1.03.00");
  d.SetProgressRange(0, 100);
  for (int v = 1; v <= 100; ++v) {
    d.SetProgressValue(v);
    now += std::chrono::milliseconds(50);  // 20 blocks a second
  }
  d.SetProgressStatusText("Status: Upload Complete.");
  d.CloseProgressWindow();
  const std::string text = Printed(out);
  EXPECT_EQ(text.find("Status: Updating Lagunor to version 1.03.00\n"), 0u) << text;
  // Redrawn in place (carriage return, erase to the end of the line), at
  // most every 100 ms: 50 draws for 100 blocks at 50 ms each, and the last.
  EXPECT_NE(text.find("\r[###...........................]  11/100 blocks  20.0 blocks/s  0:04 left\033[K"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r[##############################] 100/100 blocks  20.0 blocks/s  0:00 left\033[K\n"
                      "Status: Upload Complete.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("progress:"), std::string::npos);
  int draws = 0;
  for (char c : text) draws += c == '\r';
  EXPECT_LE(draws, 51);
  EXPECT_GE(draws, 49);
}

// A loader's pause mid-transfer: its status line stands above the bar, which
// stays at its latest value marked as paused; the rate and the time left
// count the time blocks were sent, not the pause.
TEST_F(Progress, APauseIsShownAsOneAndLeftOutOfTheRate) {
  ConsoleDialogs d = Dialogs(false, true);
  d.SetProgressStatusText("Status: Updating Lagunor to version 1.03.00");
  d.SetProgressRange(0, 100);
  for (int v = 1; v <= 50; ++v) {
    d.SetProgressValue(v);
    now += std::chrono::milliseconds(50);  // 20 blocks a second
  }
  d.SetProgressStatusText("Status: Rewriting loader on Chip 2");
  now += std::chrono::seconds(10);
  d.SetProgressStatusText("Status: Updating Lagunor to version 1.03.00");
  for (int v = 51; v <= 100; ++v) {
    d.SetProgressValue(v);
    now += std::chrono::milliseconds(50);
  }
  d.CloseProgressWindow();
  const std::string text = Printed(out);
  // The bar line is cleared, the status printed, the bar drawn again below
  // it with the last block (49 blocks in 2.5 s) and the rate known.
  const char* paused =
      "\r\033[KStatus: Rewriting loader on Chip 2\n"
      "\r[###############...............]  50/100 blocks  19.6 blocks/s  0:03 left, paused\033[K";
  EXPECT_NE(text.find(paused), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[KStatus: Updating Lagunor to version 1.03.00\n"
                      "\r[###############...............]  50/100 blocks  19.6 blocks/s  0:03 left, paused\033[K"),
            std::string::npos)
      << text;
  // Going on: no longer paused, and 20 blocks a second as before the pause
  // (counting the pause: 99 blocks in 15 s, 6.6 a second).
  EXPECT_NE(text.find("\r[###############...............]  51/100 blocks  20.0 blocks/s  0:02 left\033[K"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r[##############################] 100/100 blocks  20.0 blocks/s  0:00 left\033[K\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" 6.6 blocks/s"), std::string::npos) << text;
  EXPECT_EQ(text.find("paused", text.find(" 51/100")), std::string::npos) << text;
}

// The read-back after the writes: a status line a block, with the bar
// (which the engine moves along) left out while they count.
TEST_F(Progress, CountingStatusLinesAreFoldedLikeTheBar) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    std::FILE* f = std::tmpfile();
    ConsoleDialogs d(AnswerPolicy::Yes, false, f, f, stdin);
    d.SetProgressOnTerminal(terminal);
    d.SetClock([this] { return now; });
    d.OnUpdate(event::Progress{event::Phase::Verifying, 0, 200});
    d.SetProgressRange(0, 200);
    for (int n = 1; n <= 200; ++n) {
      d.OnUpdate(event::Progress{event::Phase::Verifying, n, 200});
      d.SetProgressStatusText("Status: Verifying block " + std::to_string(n) + " of 200");
      d.SetProgressValue(n);
      now += std::chrono::milliseconds(10);
    }
    d.SetProgressStatusText("Status: Upload Complete.");
    d.CloseProgressWindow();
    const std::string text = Printed(f);
    std::fclose(f);
    EXPECT_EQ(text.find("Status: Verifying block 1 of 200\n"), 0u) << text;
    EXPECT_EQ(text.find("blocks/s"), std::string::npos) << "no bar while the lines count";
    if (terminal) {
      EXPECT_NE(text.find("\rStatus: Verifying block 200 of 200\033[K\nStatus: Upload Complete.\n"),
                std::string::npos)
          << text;
      int draws = 0;
      for (char c : text) draws += c == '\r';
      EXPECT_LE(draws, 21) << "at most every 100 ms, and the last";
      EXPECT_GE(draws, 19);
    } else {
      std::string expected = "Status: Verifying block 1 of 200\n";
      for (int step = 1; step <= 10; ++step) expected += "Status: Verifying block " + std::to_string(step * 20) + " of 200\n";
      EXPECT_EQ(text, expected + "Status: Upload Complete.\n");
    }
  }
}

// Only the read-back's own events make its lines count: a status line that
// merely ends in a count is an ordinary line, and the bar goes on.
TEST_F(Progress, OnlyTheReadBackCountsItsLines) {
  std::FILE* f = std::tmpfile();
  ConsoleDialogs d(AnswerPolicy::Yes, false, f, f, stdin);
  d.SetProgressOnTerminal(false);
  d.SetClock([this] { return now; });
  d.OnUpdate(event::Progress{event::Phase::Writing, 0, 20});
  d.SetProgressRange(0, 20);
  for (int n = 1; n <= 20; ++n) {
    d.OnUpdate(event::Progress{event::Phase::Writing, n, 20});
    d.SetProgressValue(n);
    d.SetProgressStatusText("Status: Writing block " + std::to_string(n) + " of 20");
  }
  d.CloseProgressWindow();
  const std::string text = Printed(f);
  std::fclose(f);
  for (int n = 1; n <= 20; ++n)
    EXPECT_NE(text.find("Status: Writing block " + std::to_string(n) + " of 20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("progress: 100% (20/20 blocks)\n"), std::string::npos) << text;
}

TEST_F(Progress, QuietShowsNoProgressAtAll) {
  for (bool terminal : {false, true}) {
    ConsoleDialogs d = Dialogs(true, terminal);
    d.SetProgressRange(0, 10);
    for (int v = 1; v <= 10; ++v) d.SetProgressValue(v);
    d.CloseProgressWindow();
  }
  EXPECT_EQ(Printed(out), "");
}

// The port line names the device a port given with --device stands for; a
// single named port is not shown as chosen automatically.
TEST(PortLineText, NamesTheDeviceOfANamedPort) {
  const std::vector<std::string> none, one = {"/dev/ttyUSB0"}, two = {"/dev/ttyUSB0", "COM7"};
  struct Case {
    const std::vector<std::string>& names;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {none, "Comm: (auto)", "Comm: (auto)"},
      {none, "Comm: 1", "Comm: 1"},
      {one, "Comm: (auto)", "Comm: 1 (/dev/ttyUSB0)"},
      {one, "Comm: 1", "Comm: 1 (/dev/ttyUSB0)"},
      {two, "Comm: (auto)", "Comm: (auto)"},
      {two, "Comm: 2", "Comm: 2 (COM7)"},
      {two, "Comm: 3", "Comm: 3"},   // beyond the names: as it is
      {two, "Comm: 0", "Comm: 0"},
      {two, "Comm: x", "Comm: x"},
      {two, "Comm: ", "Comm: "},
  };
  for (const Case& c : cases) EXPECT_EQ(PortLine(c.text, c.names), c.shown) << c.text;
}

TEST_F(Progress, ANamedPortIsPrintedOnceWithItsDevice) {
  ConsoleDialogs d = Dialogs(false, false);
  d.SetPortNames({"/dev/ttyUSB0"});
  d.SetCommPortText("Comm: (auto)");
  d.SetCommPortText("Comm: 1");  // the connection tries it: nothing new to say
  EXPECT_EQ(Printed(out), "Comm: 1 (/dev/ttyUSB0)\n");
}

TEST(ProgressLineText, BeforeTheRateIsKnownAndForAnEmptyRange) {
  EXPECT_EQ(ProgressLine(0, 2000, 0), "[..............................]    0/2000 blocks  -- blocks/s  --:-- left");
  EXPECT_EQ(ProgressLine(1000, 2000, 15.5), "[###############...............] 1000/2000 blocks  15.5 blocks/s  1:05 left");
  EXPECT_EQ(ProgressLine(5, 0, 0), "[..............................] 0/0 blocks  -- blocks/s  --:-- left");
}

}  // namespace
}  // namespace lagunor::cli
