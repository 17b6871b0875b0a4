// The real program in a real X window (Xvfb), driven with xdotool: "Go" on
// the bundled simulated instrument, every question answered, the outcome
// read from the simulator's final flash and command log.
#include <gtest/gtest.h>

#include <iostream>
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

// The scenario's key=value lines; `options` go to the program.
std::map<std::string, std::string> Scenario(const lagunor::testing::TempDir& work, const std::string& options,
                                            CommandResult& run) {
  run = ShellCommand(Quoted(LAGUNOR_WINDOW_SCENARIO) + " " + Quoted(LAGUNOR_BIN_DIR) + " " + Quoted(work.path()) +
                     " " + options);
  return KeyValues(run.output);
}

TEST(RealWindow, GoOnTheSimulatedInstrumentEndsAsTheUpdateReallyEnded) {
  if (ShellCommand("command -v Xvfb && command -v xdotool").status != 0)
    GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps installs them)";
  lagunor::testing::TempDir work;
  CommandResult run;
  auto result = Scenario(work, "", run);
  ASSERT_EQ(result.count("error"), 0u) << result["error"];
  ASSERT_EQ(run.status, 0) << run.output;

  EXPECT_EQ(result["exit"], "0") << "the program ended through \"Exit\"\n" << run.output;
  const std::string& outcome = result["outcome"];
  std::cout << "message boxes: " << result["boxes"] << "\noutcome: " << outcome
            << ", blocks written: " << result["writes"] << '\n';
  ASSERT_EQ(outcome, "success") << run.output;
  EXPECT_EQ(result["boxes"], "Lagunor Connected?|Upload Successful");
  EXPECT_NE(result["writes"], "0");
  EXPECT_NE(result["writes"], "none");
  EXPECT_EQ(result["flash"], "package") << "the instrument's final flash holds the package's blocks";
  EXPECT_LT(std::stoi(result["reads"]), std::stoi(result["writes"])) << "a clean line: nothing read back";
}

TEST(RealWindow, VerifyAlwaysOnTheCommandLineReadsBackWhatWasWritten) {
  if (ShellCommand("command -v Xvfb && command -v xdotool").status != 0)
    GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps installs them)";
  lagunor::testing::TempDir work;
  CommandResult run;
  auto result = Scenario(work, "--verify always", run);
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

}  // namespace
