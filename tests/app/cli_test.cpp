// lagunor-update-cli run as a program: its output and exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/exit_codes.h"
#include "support/package_files.h"
#include "support/sim_process.h"

extern char** environ;

namespace lagunor::cli {
namespace {

using lagunor::testing::Package;
using lagunor::testing::TempDir;

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the program with `args`; stdout and stderr go to files, so neither
// can fill a pipe while the other is read.
CliRun RunCli(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string out_path = (dir.path() / "out").string();
  const std::string err_path = (dir.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);  // never a terminal
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> storage = {LAGUNOR_CLI};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  CliRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, LAGUNOR_CLI, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  const int out_fd = ::open(out_path.c_str(), O_RDONLY);
  const int err_fd = ::open(err_path.c_str(), O_RDONLY);
  run.out = ReadAll(out_fd);
  run.err = ReadAll(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return run;
}

class CheckMode : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string Write(const char* script) { return dir_.Write("p.pkg", Package(script)); }
};

TEST_F(CheckMode, GoodPackagePrintsASummary) {
  const std::string path = Write(
      "10|16|TYPE=OVERWRITEALL|W|1|Code|TRUE|1|1|0|2|HEX|HEX|M|5|Cal|1|1|100|4|0|"
      "N|30|Serial|FALSE|1|1|2|3|4|W|2|Code|TRUE|1|2|0|1|hex");
  for (const auto& args : {std::vector<std::string>{"--check", path},
                           std::vector<std::string>{"--check", path, "--product-id", "16"},
                           std::vector<std::string>{"--product-id=16", "--check=" + path}}) {
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitSuccess);
    EXPECT_EQ(r.out,
              "Package OK\n"
              "Format version 10, type overwrite-all, 4 records (W 2, M 1, N 1), 3 data blocks\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CheckMode, RefusedPackagesPrintTheMessage) {
  struct Case {
    const char* script;  // nullptr: no file at all
    std::vector<std::string> extra;
    const char* out;
  };
  const Case cases[] = {
      {nullptr, {}, "Couldn't find firmware update file!\n"},
      {"abc|16", {}, "Firmware update file is corrupted. (No File Version)\n"},
      {"10|x|TYPE=UPGRADE", {}, "Firmware update file is corrupted. (No Product ID)\n"},
      {"11|16|TYPE=UPGRADE", {}, "Firmware update file is corrupted. (File Version greater than 10)\n"},
      {"10|16|TYPE=UPGRADE", {"--product-id", "4"}, "Firmware update file is corrupted. (Wrong Product ID)\n"},
      {"10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX127", {"--product-id", "16"},
       "Firmware update file is corrupted!\nReason: Hex line length not 128\n"},
      {"9|16|TYPE=UPGRADE", {}, "Firmware update file is corrupted!\nReason: OVERWRITEALL flag expected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string path =
        c.script != nullptr ? Write(c.script) : (dir_.path() / "missing.pkg").string();
    std::vector<std::string> args = {"--check", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitPackageRefused);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CheckMode, AFolderIsRefusedWithAReason) {
  const CliRun r = RunCli({"--check", dir_.path().string()});
  EXPECT_EQ(r.code, kExitPackageRefused);
  EXPECT_EQ(r.out, "Firmware update file is corrupted!\nReason: Package path is a folder, not a file\n");
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  const CliRun help = RunCli({"--help"});
  EXPECT_EQ(help.code, kExitSuccess);
  EXPECT_NE(help.out.find("--check PACKAGE"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(kExitCodeHelp), std::string::npos) << help.out;

  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.code, kExitSuccess);
  EXPECT_EQ(version.out, std::string("lagunor-update-cli ") + LAGUNOR_VERSION + "\n");

  for (const auto& args : {std::vector<std::string>{"--check"},
                           std::vector<std::string>{"--product-id", "16"},
                           std::vector<std::string>{"--check", "p.pkg", "--product-id", "abc"},
                           std::vector<std::string>{"--check", "p.pkg", "--bogus"},
                           std::vector<std::string>{"stray"},
                           std::vector<std::string>{"--yes", "--no"},
                           std::vector<std::string>{"--check", "p.pkg", "--info"}}) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// The session modes against the simulator process on a pseudo-terminal.
class SessionModes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.Start(LAGUNOR_SIM, {"--dump", (dir_.path() / "dump.json").string()}, 10000, error)) << error;
    ini_ = dir_.Write("Lagunor_Update.ini", "1\r\n01.02.04\r\n" + (dir_.path() / "update.pkg").string() +
                                                "\r\nLagunor\r\n16\r\n");
    dir_.Write("update.pkg", Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  }
  // What the simulator was asked to do, once it has ended.
  std::string SimLog() {
    sim_.Stop();
    std::ifstream in(dir_.path() / "dump.json");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("\"log\"") == std::string::npos) ADD_FAILURE() << "the simulator wrote no dump";
    return ss.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  lagunor::testing::SimProcess sim_;
  std::string ini_;
};

TEST_F(SessionModes, InfoDescribesEveryChipAndWritesNothing) {
  const std::string trace = (dir_.path() / "trace.txt").string();
  const CliRun r = RunCli({"--info", "--device", sim_.link(), "--yes", "-q", "--trace", trace});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  for (const char* line : {"Product ID:    16\n", "Serial number: 12345\n", "Code version:  1.02.03\n",
                           "Vexa version:  2.01.00\n", "Chips:         2\n", "Chip 1\n", "Chip 2\n",
                           "  Datamap:     block 248, 2 blocks\n",
                           "  Erase units: 8 x 1024 bytes, 7 x 8192 bytes, 63 x 65536 bytes\n",
                           "    PSoC 1 Code              1     16      96      102  E0C1\n",
                           "    Serial Num              17  12345       0      256  0000\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
  }
  EXPECT_EQ(r.out.find("status:"), std::string::npos) << "-q prints no status lines";

  std::ifstream in(trace);
  std::stringstream t;
  t << in.rdbuf();
  EXPECT_NE(t.str().find("TX packet Q chip 0 (checksum ok)"), std::string::npos) << t.str();
  EXPECT_NE(t.str().find("RX packet C chip 0 chips 2 datamap 248+2 flags 01 (checksum ok)"), std::string::npos);
  EXPECT_NE(t.str().find("RX 1B <ACK>"), std::string::npos);

  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 0) << "--info writes nothing";
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2) << "both chips are told the session is over";
}

TEST_F(SessionModes, UpdateWithoutAnEngineReleasesTheInstrumentAndFails) {
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(r.code, kExitEngineUnavailable) << r.out << r.err;
  EXPECT_NE(r.out.find("[Lagunor Connected?]\nIs your Lagunor powered on and connected to a serial port on this "
                       "computer?\n-> Yes (--yes)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status: Attempting Connection on Comm 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 0);
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2);
}

TEST_F(SessionModes, QuestionsWithoutATerminalStopTheRun) {
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link()});
  EXPECT_EQ(r.code, kExitUsage) << r.out << r.err;
  EXPECT_NE(r.err.find("run again with --yes or --no"), std::string::npos) << r.err;
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"Q\""), 0) << "nothing was asked of the instrument";
}

TEST_F(SessionModes, NoTheAnswerCancelsAndNoInstrumentIsAConnectionFailure) {
  const CliRun cancelled = RunCli({"--ini", ini_, "--device", sim_.link(), "--no"});
  EXPECT_EQ(cancelled.code, kExitConnectionFailed) << cancelled.out << cancelled.err;
  EXPECT_NE(cancelled.out.find("-> No (--no)\n[Please connect Lagunor]\n"), std::string::npos) << cancelled.out;
  EXPECT_NE(cancelled.out.find("-> Cancel (--no)\n"), std::string::npos) << cancelled.out;

  const CliRun absent = RunCli({"--ini", ini_, "--device", (dir_.path() / "no-such-tty").string(), "--yes", "-q"});
  EXPECT_EQ(absent.code, kExitConnectionFailed) << absent.out << absent.err;
  EXPECT_NE(absent.out.find("[Upload aborted] (error)\nError connecting to instrument:\nCan't find instrument on "
                            "any serial port.\nPlease close any programs which may be using a comm or serial "
                            "port.\n"),
            std::string::npos)
      << absent.out;
}

TEST_F(SessionModes, ConfigurationProblemsHaveTheirOwnCode) {
  EXPECT_EQ(RunCli({"--ini", (dir_.path() / "missing.ini").string(), "--yes"}).code, kExitConfiguration);
  const std::string corrupt = dir_.Write("corrupt.ini", "2\r\n");
  const CliRun r = RunCli({"--ini", corrupt, "--yes"});
  EXPECT_EQ(r.code, kExitConfiguration);
  EXPECT_NE(r.out.find("Initialization File Corrupt. Please Re-Download the update program."), std::string::npos);
}

// Over a pseudo-terminal, a simulated instrument whose master claims a
// datamap larger than any can be: the connection fails with the system's
// messages, nothing is written, and standard error says why the description
// was refused.
TEST(HostileInstrumentOverAPty, AnImpossibleDescriptionIsExplainedOnStandardError) {
  TempDir dir;
  const std::string config = dir.Write("hostile.json", R"({"chips": [{"big": true, "datamap_start": 0,
      "datamap_blocks": 20000, "datamap": [{"id": 17, "version": 256, "start": 12345, "length": 0}]}]})");
  lagunor::testing::SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--config", config, "--dump", (dir.path() / "dump.json").string()}, 10000,
                        error))
      << error;
  const CliRun r = RunCli({"--info", "--device", sim.link(), "--yes", "-q"});
  EXPECT_EQ(r.code, kExitConnectionFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("[Upload aborted] (error)\nUnable to communicate with chip #1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("instrument description refused: Chip #1 reported a datamap of 20000 blocks; none needs "
                       "more than 10240\n"),
            std::string::npos)
      << r.err;
  sim.Stop();
  std::ifstream in(dir.path() / "dump.json");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("\"cmd\": \"Q\""), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("\"cmd\": \"W\""), std::string::npos);
  EXPECT_EQ(log.str().find("\"cmd\": \"R\""), std::string::npos) << "no datamap block is read";
}

}  // namespace
}  // namespace lagunor::cli
