// The real program in a real X window (Xvfb), driven with xdotool: "Go" on
// the bundled simulated instrument, every question answered, the outcome
// read from the simulator's final flash and command log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "app/gui/shell_command.h"
#include "support/temp_dir.h"

namespace {

using lagunor::testing::CommandResult;
using lagunor::testing::Quoted;
using lagunor::testing::ShellCommand;

std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Runs the scenario in the given mode; skips when the X tools are missing.
// `options` go to the program.
std::map<std::string, std::string> RunScenario(const std::string& mode, CommandResult& run,
                                               const std::string& options = "") {
  lagunor::testing::TempDir work;
  run = ShellCommand(Quoted(LAGUNOR_WINDOW_SCENARIO) + " " + Quoted(LAGUNOR_BIN_DIR) + " " + Quoted(work.path()) +
                     " " + mode + " " + options);
  return KeyValues(run.output);
}

bool XToolsMissing() { return ShellCommand("command -v Xvfb && command -v xdotool && command -v xprop").status != 0; }

// What a window manager shows is checked: the title as _NET_WM_NAME holds it,
// exactly, and every box still on the screen a second after it appeared.
TEST(RealWindow, GoOnTheSimulatedInstrumentEndsAsTheUpdateReallyEnded) {
  if (XToolsMissing()) GTEST_SKIP() << "Xvfb, xdotool or xprop is not installed (scripts/install-deps installs them)";
  CommandResult run;
  auto result = RunScenario("success", run);
  ASSERT_EQ(result.count("error"), 0u) << result["error"];
  ASSERT_EQ(run.status, 0) << run.output;

  EXPECT_EQ(result["main_caption"], " Firmware Update Program");
  EXPECT_EQ(result["exit"], "0") << "the program ended through \"Exit\"\n" << run.output;
  const std::string& outcome = result["outcome"];
  std::cout << "message boxes: " << result["boxes"] << "\noutcome: " << outcome
            << ", blocks written: " << result["writes"] << '\n';
  ASSERT_EQ(outcome, "success") << run.output;
  EXPECT_EQ(result["boxes"], "Lagunor Connected?|Upload Successful");
  EXPECT_EQ(result["vanished"], "") << "these boxes went away before they were answered";
  EXPECT_NE(result["writes"], "0");
  EXPECT_NE(result["writes"], "none");
  EXPECT_EQ(result["flash"], "package") << "the instrument's final flash holds the package's blocks";
  EXPECT_LT(std::stoi(result["reads"]), std::stoi(result["writes"])) << "a clean line: nothing read back";
}

// The first box answered by a key sent to its window, as some remote-control
// tools do: the update goes on, and the last box stays until it is answered,
// although Return may be left held down and repeating (see the scenario).
TEST(RealWindow, ABoxAnsweredWithASentKeyLeavesTheNextBoxesUntilAnswered) {
  if (XToolsMissing()) GTEST_SKIP() << "Xvfb, xdotool or xprop is not installed (scripts/install-deps installs them)";
  CommandResult run;
  auto result = RunScenario("success-synthetic", run);
  ASSERT_EQ(result.count("error"), 0u) << result["error"];
  ASSERT_EQ(run.status, 0) << run.output;
  std::cout << "message boxes: " << result["boxes"] << ", Return left held down: " << result["held"] << '\n';
  EXPECT_EQ(result["outcome"], "success") << run.output;
  EXPECT_EQ(result["boxes"], "Lagunor Connected?|Upload Successful");
  EXPECT_EQ(result["vanished"], "") << "these boxes went away before they were answered";
  EXPECT_EQ(result["flash"], "package");
  EXPECT_EQ(result["exit"], "0") << run.output;
}

TEST(RealWindow, VerifyAlwaysOnTheCommandLineReadsBackWhatWasWritten) {
  if (XToolsMissing()) GTEST_SKIP() << "Xvfb, xdotool or xprop is not installed (scripts/install-deps installs them)";
  CommandResult run;
  auto result = RunScenario("success", run, "--verify always");
  ASSERT_EQ(result.count("error"), 0u) << result["error"];
  ASSERT_EQ(result["outcome"], "success") << run.output;
  EXPECT_EQ(result["flash"], "package");
  // The connection's and the erase unit's reads, then one for every block
  // written.
  EXPECT_GE(std::stoi(result["reads"]), std::stoi(result["writes"])) << run.output;

  const CommandResult usage = ShellCommand(Quoted(std::string(LAGUNOR_BIN_DIR) + "/lagunor-update") +
                                           " --verify sometimes");
  EXPECT_EQ(WEXITSTATUS(usage.status), 64) << usage.output;
}

TEST(RealWindow, APulledCableEndsWithBothFailureBoxesStayingUntilAnswered) {
  if (XToolsMissing()) GTEST_SKIP() << "Xvfb, xdotool or xprop is not installed (scripts/install-deps installs them)";
  CommandResult run;
  auto result = RunScenario("cut", run);
  ASSERT_EQ(result.count("error"), 0u) << result["error"];
  ASSERT_EQ(run.status, 0) << run.output;

  std::cout << "message boxes: " << result["boxes"] << '\n';
  EXPECT_EQ(result["outcome"], "failed") << run.output;
  EXPECT_EQ(result["boxes"], "Lagunor Connected?|Upload aborted|Upload Failed - Do not disconnect!");
  EXPECT_EQ(result["vanished"], "") << "these boxes went away before they were answered";
  EXPECT_EQ(result["writes"], "10") << "the instrument stopped answering after ten blocks";
  EXPECT_EQ(result["exit"], "0") << run.output;
}

// Two desktop programs updating two instruments at once, one data folder:
// each names its update log after its own device, as the command line does,
// so neither refuses the other ("Update log in use") nor takes the other's
// log for its own.
TEST(RealWindow, TwoProgramsOnTwoDevicesUpdateSideBySide) {
  if (XToolsMissing()) GTEST_SKIP() << "Xvfb, xdotool or xprop is not installed (scripts/install-deps installs them)";
  lagunor::testing::TempDir shared, first, second;
  const auto scenario = [&](const lagunor::testing::TempDir& work, const std::string& device) {
    return "SCENARIO_APPDATA=" + Quoted(shared.path()) + " SCENARIO_DEVICE=" + device + " " +
           Quoted(LAGUNOR_WINDOW_SCENARIO) + " " + Quoted(LAGUNOR_BIN_DIR) + " " + Quoted(work.path()) +
           " success >" + Quoted(work.path() / "result") + " 2>&1";
  };
  const CommandResult run =
      ShellCommand(scenario(first, "ttyLAGA") + " & " + scenario(second, "ttyLAGB") + " & wait");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const auto& [work, device] : {std::pair{&first, "ttyLAGA"}, std::pair{&second, "ttyLAGB"}}) {
    SCOPED_TRACE(device);
    std::ifstream in(work->path() / "result");
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto result = KeyValues(printed);
    ASSERT_EQ(result.count("error"), 0u) << result["error"];
    EXPECT_EQ(result["outcome"], "success") << printed;
    EXPECT_EQ(result["boxes"], "Lagunor Connected?|Upload Successful");
    EXPECT_EQ(result["flash"], "package");
    EXPECT_EQ(result["exit"], "0") << printed;
    EXPECT_TRUE(std::filesystem::exists(shared.path() / "Brenvale" / (std::string("UpdateBatch1-") + device + ".txt")))
        << "the log is named after the device";
  }
  EXPECT_FALSE(std::filesystem::exists(shared.path() / "Brenvale" / "UpdateBatch1.txt"));
}

}  // namespace
