// lagunor-update-cli run as a program: its output and exit codes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/exit_codes.h"
#include "link/hex.h"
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program as a child process; stdout and stderr go to files, so neither
// can fill a pipe while the other is read.
class CliProcess {
 public:
  CliProcess() = default;
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // `env`: NAME=VALUE entries added to (or replacing) the environment;
  // `prefix`: a command that runs the program (setpriv ...), looked up in PATH.
  bool Start(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
             const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage = prefix;
    storage.push_back(LAGUNOR_CLI);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env) replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, storage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits up to `timeout_ms` for `text` to appear on its standard output.
  bool WaitForOutput(const std::string& text, int timeout_ms = 20000) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < limit) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int signo) const { ::kill(pid_, signo); }

  // The exit code once it has ended (-1: killed by a signal, or not started).
  int Wait() {
    int code = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    pid_ = -1;
    return code;
  }
  CliRun Finish() {
    CliRun run;
    run.code = Wait();
    run.out = Out();
    run.err = ReadFile(err_path());
    return run;
  }
  std::string Out() const { return ReadFile(out_path()); }

 private:
  std::string out_path() const { return (dir_.path() / "out").string(); }
  std::string err_path() const { return (dir_.path() / "err").string(); }
  TempDir dir_;
  pid_t pid_ = -1;
};

CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::vector<std::string>& prefix = {}) {
  CliProcess p;
  if (!p.Start(args, "/dev/null", env, prefix)) return {};
  return p.Finish();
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
                           std::vector<std::string>{"--check", "p.pkg", "--info"},
                           std::vector<std::string>{"--verify", "sometimes"}}) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// JSON output checked against its published schema (docs/json/).
::testing::AssertionResult MatchesSchema(const std::string& schema, const std::string& text, bool lines = false) {
  TempDir dir;
  const std::string file = dir.Write("doc.json", text);
  const std::string command = std::string("/usr/bin/python3 ") + LAGUNOR_VALIDATE_JSON + " " + LAGUNOR_JSON_SCHEMAS +
                              "/" + schema + " " + file + (lines ? " --lines" : "") + " 2>&1";
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << command;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int status = ::pclose(p);
  if (status != 0) return ::testing::AssertionFailure() << schema << ": " << output << "\nin:\n" << text;
  return ::testing::AssertionSuccess();
}

TEST_F(CheckMode, JsonVerdictsFollowTheirSchema) {
  const std::string good = Write("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|2|HEX|HEX");
  const CliRun ok = RunCli({"--check", good, "--json"});
  EXPECT_EQ(ok.code, kExitSuccess);
  EXPECT_TRUE(MatchesSchema("check.schema.json", ok.out));
  const auto doc = nlohmann::json::parse(ok.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["data_blocks"], 2);

  const CliRun bad = RunCli({"--check", (dir_.path() / "missing.pkg").string(), "--json"});
  EXPECT_EQ(bad.code, kExitPackageRefused);
  EXPECT_TRUE(MatchesSchema("check.schema.json", bad.out));
  EXPECT_EQ(nlohmann::json::parse(bad.out)["message"], "Couldn't find firmware update file!");
}


// The session modes against the simulator process on a pseudo-terminal.
class SessionModes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The program's data folder (update logs) lies in the test's folder.
    ::setenv("APPDATA", (dir_.path() / "data").string().c_str(), 1);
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

TEST_F(SessionModes, UpdateWritesThePackageAndReportsSuccess) {
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("[Lagunor Connected?]\nIs your Lagunor powered on and connected to a serial port on this "
                       "computer?\n-> Yes (--yes)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status: Attempting Connection on Comm 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Firmware upload successfully completed"), std::string::npos) << r.out;
  // The package's block, the master's datamap block, and on the second chip
  // its datamap block with the rest of the 1 KiB erase unit that holds it
  // (blocks 16..31).
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 1 + 1 + 16);
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2);
  // The update log is named after the device: each process numbers its own
  // ports from 1.
  const std::string name = "UpdateBatch1-" + std::filesystem::path(sim_.link()).filename().string() + ".txt";
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "Brenvale" / name)) << name;
}

TEST_F(SessionModes, VerifyAlwaysReadsBackEveryBlockWrittenAndSaysSo) {
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "--verify", "always"});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("Status: Verifying block 1 of 18\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Status: Verifying block 18 of 18\n"), std::string::npos) << r.out;
  EXPECT_LE(Count(r.out, "Verifying block"), 11) << "a line at every tenth of the way";
  // Read back: the package's block, the master's datamap block and chip 2's
  // erase unit, after the connection's datamap reads and the unit's own.
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 18);
  EXPECT_EQ(Count(log, "\"cmd\": \"R\""), 4 + 15 + 18);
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

// SIGINT, SIGTERM and SIGHUP follow the windows' rules: while a session
// exchanges packets with the instrument they are refused and the run goes on
// to its own end.
TEST_F(SessionModes, ASignalDuringTheSessionIsRefusedAndTheRunEndsNormally) {
  // A slow line: the datamap reads keep the session busy for seconds.
  lagunor::testing::SimProcess slow;
  std::string error;
  ASSERT_TRUE(slow.Start(LAGUNOR_SIM, {"--baud", "2400"}, 10000, error)) << error;
  for (int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--info", "--device", slow.link(), "--yes"}));
    ASSERT_TRUE(cli.WaitForOutput("status: Attempting Connection on Comm 1\n")) << cli.Out();
    cli.Signal(signo);
    const CliRun r = cli.Finish();
    EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
    EXPECT_NE(r.out.find("[Connecting]\nConnecting. Please Wait.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Chips:         2\n"), std::string::npos) << r.out;
  }
}

// Once connected, a signal lets the run release the instrument properly
// before it ends.
TEST_F(SessionModes, ASignalWhileLettingGoEndsAfterTheRelease) {
  CliProcess cli;
  ASSERT_TRUE(cli.Start({"--info", "--device", sim_.link(), "--yes"}));
  // The description is printed before the session ends (2.5 s of it left).
  ASSERT_TRUE(cli.WaitForOutput("Chips:")) << cli.Out();
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.err.find("ending once the instrument is released"), std::string::npos) << r.err;
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"EOT\""), 2) << "the session was ended properly";
}

// At a question on the terminal a signal answers it cautiously (and every
// later one); nothing is asked of the instrument.
TEST_F(SessionModes, ASignalAtAQuestionAnswersItNo) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  CliProcess cli;
  ASSERT_TRUE(cli.Start({"--ini", ini_, "--device", sim_.link()}, name));
  ASSERT_TRUE(cli.WaitForOutput("Yes/No? [y/n] ")) << cli.Out();
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  ::close(master);
  ::close(slave);
  EXPECT_EQ(r.code, kExitConnectionFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("-> No (interrupted)\n[Please connect Lagunor]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> Cancel (interrupted)\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"Q\""), 0);
}

// An instrument whose master refuses the end of the session: --info must not
// report success.
TEST(DisconnectFailure, InfoEndsWithItsOwnCode) {
  TempDir dir;
  const std::string config = dir.Write(
      "one-chip.json",
      R"({"chips": [{"takes_eot": false, "datamap_start": 248, "datamap_blocks": 1,
                     "datamap": [{"id": 1, "version": 1, "start": 16, "length": 1}]}]})");
  lagunor::testing::SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--config", config}, 10000, error)) << error;
  const CliRun r = RunCli({"--info", "--device", sim.link(), "--yes", "-q"});
  EXPECT_EQ(r.code, kExitDisconnectFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("Chips:         1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Disconnect not successful] (error)\n"), std::string::npos) << r.out;
}

// The sample data of examples/ against the simulator process: the whole
// update, as "Go" does it.
class ExampleUpdate : public ::testing::Test {
 protected:
  static std::string Example(const char* name) { return std::string(LAGUNOR_EXAMPLES) + "/" + name; }

  void SetUp() override {
    ini_ = dir_.Write("Lagunor_Update.ini",
                      "1\r\n01.03.00\r\n" + Example("update.pkg") + "\r\nLagunor\r\n16\r\n");
  }
  // A simulated sample instrument with no line or programming time, its dump
  // in `dump`, and a link of its own name (the update log is named after it).
  bool StartSim(lagunor::testing::SimProcess& sim, const std::string& dump, const std::string& name,
                std::string& link) {
    std::string error;
    if (!sim.Start(LAGUNOR_SIM,
                   {"--config", Example("instrument.json"), "--baud", "0", "--program-ms", "0", "--dump", dump},
                   10000, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    link = (dir_.path() / name).string();
    std::filesystem::create_symlink(sim.link(), link);
    return true;
  }
  std::string Env() const { return "APPDATA=" + (dir_.path() / "data").string(); }
  std::filesystem::path Log(const std::string& name) const {
    return dir_.path() / "data" / "Brenvale" / ("UpdateBatch1-" + name + ".txt");
  }

  TempDir dir_;
  std::string ini_;
};

nlohmann::json ReadDump(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// Datamap entries (id, version, start, length, crc) of a chip's datamap block
// in the simulator's final flash.
std::vector<std::array<int, 5>> Datamap(const nlohmann::json& dump, int chip, int block) {
  std::vector<std::array<int, 5>> entries;
  const auto& blocks = dump["flash"][static_cast<std::size_t>(chip)];
  if (!blocks.contains(std::to_string(block))) return entries;
  const std::string hex = blocks[std::to_string(block)].get<std::string>();
  auto field = [&](std::size_t at) { return std::stoi(hex.substr(at, 4), nullptr, 16); };
  const int count = field(0);
  for (int k = 0; k < count && 4 + 20 * (k + 1) <= static_cast<int>(hex.size()); ++k) {
    const std::size_t at = 4 + 20 * static_cast<std::size_t>(k);
    entries.push_back({field(at), field(at + 4), field(at + 8), field(at + 12), field(at + 16)});
  }
  return entries;
}

int Writes(const nlohmann::json& dump, const char* cmd, const char* answer = nullptr) {
  int n = 0;
  for (const auto& e : dump["log"]) {
    n += e["cmd"] == cmd && (answer == nullptr || e.value("answer", "") == answer);
  }
  return n;
}

// The whole update; a signal while the loader is being rewritten (blocks
// written, the upload in progress) is refused and the update completes.
TEST_F(ExampleUpdate, TheWholeUpdateWritesTheNewCodeAndRefusesASignalWhileWriting) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  CliProcess cli;
  ASSERT_TRUE(cli.Start({"--ini", ini_, "--device", link, "--yes"}, "/dev/null", {Env()}));
  // The loader rewriter's restart pause (5 s) comes after its blocks.
  ASSERT_TRUE(cli.WaitForOutput("Status: Rewriting loader on Chip 2\n")) << cli.Out();
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("[Uploading]\nUploading. Please Wait.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("progress: 100% ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Upload Successful]\nFirmware upload successfully completed\n"), std::string::npos);

  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded()) << "no dump";
  EXPECT_GE(Writes(d, "W", "ACK"), 1956) << "every block of the package at least";
  EXPECT_EQ(Writes(d, "W"), Writes(d, "W", "ACK"));
  EXPECT_EQ(Writes(d, "EOT"), 4) << "the rewriter's restart, then the end of the session on three chips";

  const auto chip1 = Datamap(d, 0, 248);
  const auto code = std::find_if(chip1.begin(), chip1.end(), [](const auto& e) { return e[0] == 12; });
  ASSERT_NE(code, chip1.end()) << "no code version entry";
  EXPECT_EQ((std::array<int, 3>{(*code)[1], (*code)[2], (*code)[3]}), (std::array<int, 3>{1, 3, 0}));
  const auto eeprom = std::find_if(chip1.begin(), chip1.end(), [](const auto& e) { return e[0] == 9; });
  ASSERT_NE(eeprom, chip1.end());
  EXPECT_EQ((*eeprom)[1], 40) << "the grown EEPROM record";
  const auto chip2 = Datamap(d, 1, 16);
  const auto loader = std::find_if(chip2.begin(), chip2.end(), [](const auto& e) { return e[0] == 20; });
  ASSERT_NE(loader, chip2.end());
  EXPECT_EQ((*loader)[1], 2);
  EXPECT_EQ((*loader)[4], 0x23F5);
  EXPECT_TRUE(std::none_of(chip2.begin(), chip2.end(), [](const auto& e) { return e[0] == 25; }))
      << "no rewriter entry is left in the datamap";
  const auto chip3 = Datamap(d, 2, 240);
  const auto cal = std::find_if(chip3.begin(), chip3.end(), [](const auto& e) { return e[0] == 7; });
  ASSERT_NE(cal, chip3.end());
  EXPECT_EQ((*cal)[2], 228) << "the moved calibration table";
  EXPECT_TRUE(std::filesystem::exists(Log("ttyLAG1")));
}

// Four instruments updated side by side, one data folder: every run has a
// log of its own that lists only its own blocks.
TEST_F(ExampleUpdate, FourUpdatesSideBySideKeepSeparateLogs) {
  constexpr int kRuns = 4;
  lagunor::testing::SimProcess sims[kRuns];
  CliProcess clis[kRuns];
  std::string links[kRuns];
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "ttyLAG" + std::to_string(i + 1);
    ASSERT_TRUE(StartSim(sims[i], (dir_.path() / (name + ".json")).string(), name, links[i]));
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(clis[i].Start({"--ini", ini_, "--device", links[i], "--yes", "-q", "--trace",
                               (dir_.path() / ("trace" + std::to_string(i))).string()},
                              "/dev/null", {Env()}));
  }
  std::string first_log;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const CliRun r = clis[i].Finish();
    EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
    sims[i].Stop();
    const nlohmann::json d = ReadDump((dir_.path() / ("ttyLAG" + std::to_string(i + 1) + ".json")).string());
    ASSERT_FALSE(d.is_discarded());
    const std::string log = ReadFile(Log("ttyLAG" + std::to_string(i + 1)).string());
    // One block record per 'W' this instrument received: three lines each,
    // and the EOT record of the rewriter.
    int lines = 0;
    for (char c : log) lines += c == '\n';
    EXPECT_EQ(lines, 3 * Writes(d, "W") + 3) << "the log lists exactly this run's records";
    if (i == 0) first_log = log;
    EXPECT_EQ(log, first_log) << "the same update on the same instrument: the same log";
  }
  int logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data" / "Brenvale")) {
    logs += entry.path().extension() == ".txt";
  }
  EXPECT_EQ(logs, kRuns);
}

// Another process holds this port's update log: the run stops before it
// connects, and nothing reaches the instrument.
TEST_F(ExampleUpdate, ARunThatFindsItsLogHeldStopsBeforeConnecting) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  std::filesystem::create_directories(dir_.path() / "data" / "Brenvale");
  const std::string lock = Log("ttyLAG1").string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const CliRun r = RunCli({"--ini", ini_, "--device", link, "--yes"}, {Env()});
  ::close(fd);
  EXPECT_EQ(r.code, kExitUpdateLogBusy) << r.out << r.err;
  EXPECT_EQ(r.out.find("Connected?"), std::string::npos) << "stopped before connecting:\n" << r.out;
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  EXPECT_EQ(d["log"].size(), 0u) << "nothing reached the instrument";
  EXPECT_FALSE(std::filesystem::exists(Log("ttyLAG1")));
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

// The plan's block numbers per chip (from 1), from its JSON document.
std::map<int, std::vector<int>> PlannedWrites(const nlohmann::json& plan) {
  std::map<int, std::vector<int>> out;
  for (const auto& chip : plan["chips"]) out[chip["chip"].get<int>()] = chip["writes"].get<std::vector<int>>();
  return out;
}

// The simulator's 'W' commands per chip (from 1), in order.
std::map<int, std::vector<int>> LoggedWrites(const std::string& dump) {
  std::map<int, std::vector<int>> out;
  const auto doc = nlohmann::json::parse(dump);
  for (const auto& e : doc["log"])
    if (e["cmd"] == "W") out[e["chip"].get<int>() + 1].push_back(e["block"].get<int>());
  return out;
}

TEST_F(SessionModes, PlanSaysWhatTheUpdateWritesAndWritesNothing) {
  const CliRun text = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(text.code, kExitSuccess) << text.out << text.err;
  EXPECT_NE(text.out.find("Plan: the update would go ahead.\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("PSoC 1 Code            1  v102 16-111      -> v3 16-16"), std::string::npos) << text.out;

  const CliRun json = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(json.code, kExitSuccess) << json.err;
  ASSERT_TRUE(MatchesSchema("plan.schema.json", json.out));
  EXPECT_EQ(json.out.find("[Lagunor Connected?]"), std::string::npos) << "messages go to standard error";
  EXPECT_NE(json.err.find("[Lagunor Connected?]"), std::string::npos);
  const auto plan = nlohmann::json::parse(json.out);
  EXPECT_EQ(plan["outcome"], "update");
  EXPECT_EQ(plan["serial_number"], 12345);
  EXPECT_EQ(plan["port"], sim_.link());

  const CliRun update = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(update.code, kExitSuccess) << update.out << update.err;
  const std::string log = SimLog();
  EXPECT_EQ(LoggedWrites(log), PlannedWrites(plan)) << "the two plans wrote nothing; the update wrote what they said";
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 3 * 2) << "each run let both chips go, and nothing more";
}

TEST_F(SessionModes, ARefusedPlanExitsAsTheUpdateWouldAndWritesNothing) {
  // Code 1.02.03 on the instrument, 1.02.02 in the package.
  dir_.Write("update.pkg", Package("10|16|TYPE=UPGRADE|N|12|Ex Version Num|TRUE|1|1|2|2|0"));
  const CliRun r = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(r.code, kExitCancelledBeforeWrite) << r.out << r.err;
  ASSERT_TRUE(MatchesSchema("plan.schema.json", r.out));
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["outcome"], "refused");
  EXPECT_EQ(plan["message"], "Upload Canceled");
  EXPECT_EQ(plan["boxes"][0]["caption"], "Cannot overwrite new code with old");
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"W\""), 0);
}

TEST_F(SessionModes, InfoAndTheUpdateSpeakJsonLineByLine) {
  const CliRun info = RunCli({"--info", "--json", "--device", sim_.link(), "--yes"});
  EXPECT_EQ(info.code, kExitSuccess) << info.err;
  ASSERT_TRUE(MatchesSchema("info.schema.json", info.out));
  EXPECT_EQ(nlohmann::json::parse(info.out)["code_version"], "1.02.03");

  const CliRun update = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes", "--verify", "always"});
  EXPECT_EQ(update.code, kExitSuccess) << update.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", update.out, true));
  std::vector<std::string> events;
  std::istringstream lines(update.out);
  for (std::string line; std::getline(lines, line);) {
    const auto e = nlohmann::json::parse(line);
    if (events.empty() || events.back() != e["event"]) events.push_back(e["event"]);
    EXPECT_EQ(e["port"], sim_.link());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "plan", "progress", "verify", "outcome"}));
  const auto last = nlohmann::json::parse(update.out.substr(update.out.rfind('\n', update.out.size() - 2) + 1));
  EXPECT_EQ(last["outcome"], "success");
  EXPECT_EQ(last["exit_code"], 0);
  EXPECT_EQ(last["serial_number"], 12345);
}

// --package for the plan: a package that is not there is refused as the
// update refuses it; the ini's package is not looked at.
TEST_F(SessionModes, PlanTakesThePackageFromTheCommandLine) {
  const CliRun missing = RunCli({"--plan", "--ini", ini_, "--package", (dir_.path() / "none.pkg").string(), "--device",
                                 sim_.link(), "--yes", "-q"});
  EXPECT_EQ(missing.code, kExitPackageRefused) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("Couldn't find firmware update file!"), std::string::npos) << missing.out;

  const std::string other = dir_.Write("other.pkg", Package("10|4|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  const CliRun wrong = RunCli({"--plan", "--ini", ini_, "--package", other, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(wrong.code, kExitPackageRefused) << wrong.out << wrong.err;
  EXPECT_NE(wrong.out.find("Wrong Product ID"), std::string::npos) << wrong.out;
}

TEST(CommandLine, BackupAndPackageExcludeTheModesTheyDoNotGoWith) {
  for (const auto& args : {std::vector<std::string>{"--backup", "--plan"},
                           std::vector<std::string>{"--backup", "x.pkg", "--info"},
                           std::vector<std::string>{"--backup", "--package", "x.pkg"},
                           std::vector<std::string>{"--backup", "--ports"},
                           std::vector<std::string>{"--package", "x.pkg", "--check", "x.pkg"},
                           std::vector<std::string>{"--package", "x.pkg", "--ports"}}) {
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitUsage) << args[0] << " " << args[1] << "\n" << r.out << r.err;
  }
}

// ---------------------------------------------------------------------------
// Ports that do not work: --ports and the lines after a failed search.

// A pseudo-terminal whose far end is the port under test; the test keeps only
// the master side, so nobody else holds the device unless a test says so.
class PtyDevice {
 public:
  PtyDevice() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
  }
  ~PtyDevice() {
    if (master_ >= 0) ::close(master_);
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

// Another program that holds a port exclusively (port-holder: open, TIOCEXCL).
class PortHolder {
 public:
  PortHolder() = default;
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  ~PortHolder() {
    if (pid_ <= 0) return;
    ::close(stdin_);  // its cue to let go and end
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // Runs it (through `prefix`, e.g. setpriv) and waits until it holds `device`.
  bool Start(const std::string& device, const std::vector<std::string>& prefix, std::string& error) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> storage = prefix;
    storage.push_back(LAGUNOR_PORT_HOLDER);
    storage.push_back(device);
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      error = "cannot start port-holder";
      return false;
    }
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    char buf[64];
    while (said.find("ready\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (said.find("ready\n") == std::string::npos) {
      error = "port-holder did not take " + device;
      return false;
    }
    return true;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Ports as an unprivileged user meets them. Root opens every device whatever
// its mode and whoever claims it, so under root the programs run as nobody
// through setpriv; when that cannot be done the tests are skipped.
class PortProblems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      runner_ = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
      const CliRun probe = RunCli({"--version"}, {}, runner_);
      if (probe.code != kExitSuccess) {
        GTEST_SKIP() << "running as root, and cannot run the program as nobody through setpriv: " << probe.err;
      }
    }
    ASSERT_FALSE(free_.path().empty() || held_.path().empty() || denied_.path().empty()) << "no pseudo-terminal";
    // Open to everyone, but claimed by another program; and closed to all.
    ASSERT_EQ(::chmod(free_.path().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(held_.path().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(denied_.path().c_str(), 0000), 0);
    std::string error;
    ASSERT_TRUE(holder_.Start(held_.path(), runner_, error)) << error;
  }

  std::vector<std::string> Devices() const {
    return {"--device", free_.path(), "--device", held_.path(), "--device", denied_.path(), "--device", kMissing};
  }
  std::string InUse() const { return "in use by PID " + std::to_string(holder_.pid()) + " (port-holder)"; }

  static constexpr const char* kMissing = "/dev/ttyLAGUNOR-no-such-port";
  static constexpr const char* kDenied =
      "permission denied (add your user to the dialout group, then log in again)";
  std::vector<std::string> runner_;
  PtyDevice free_, held_, denied_;
  PortHolder holder_;
};

TEST_F(PortProblems, PortsListsEachPortAndWhyItDoesNotOpen) {
  std::vector<std::string> args = {"--ports"};
  const std::vector<std::string> devices = Devices();
  args.insert(args.end(), devices.begin(), devices.end());
  const CliRun r = RunCli(args, {}, runner_);
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_EQ(r.out, "Ports given with --device:\n"
                   "port 1: " + free_.path() + ": opens\n"
                   "port 2: " + held_.path() + ": " + InUse() + "\n"
                   "port 3: " + denied_.path() + ": " + kDenied + "\n"
                   "port 4: " + kMissing + ": does not exist\n");
  EXPECT_EQ(r.err, "");

  // The same as one JSON document, valid against the published schema.
  args.push_back("--json");
  const CliRun j = RunCli(args, {}, runner_);
  EXPECT_EQ(j.code, kExitSuccess) << j.out << j.err;
  const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << j.out;
  EXPECT_TRUE(MatchesSchema("ports.schema.json", j.out));
  EXPECT_EQ(doc["schema"], "lagunor-update/ports/1");
  EXPECT_EQ(doc["source"], "device");
  ASSERT_EQ(doc["ports"].size(), 4u) << j.out;
  struct Expected {
    std::string device, status;
    nlohmann::json error;
  };
  const std::vector<Expected> expected = {{free_.path(), "opens", nullptr},
                                          {held_.path(), "in_use", EBUSY},
                                          {denied_.path(), "permission_denied", EACCES},
                                          {kMissing, "does_not_exist", ENOENT}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].device);
    const nlohmann::json& port = doc["ports"][i];
    EXPECT_EQ(port["port"], i + 1);
    EXPECT_EQ(port["device"], expected[i].device);
    EXPECT_EQ(port["status"], expected[i].status);
    EXPECT_EQ(port["opens"], expected[i].status == "opens");
    EXPECT_EQ(port["errno"], expected[i].error);
    EXPECT_EQ(port["usb"], nullptr) << "a pseudo-terminal is no USB adapter";
  }
  EXPECT_EQ(doc["ports"][1]["reason"], InUse());
  EXPECT_EQ(doc["ports"][1]["holders"], nlohmann::json::parse(R"([{"pid": )" + std::to_string(holder_.pid()) +
                                                              R"(, "name": "port-holder"}])"));
  EXPECT_EQ(doc["ports"][2]["reason"], kDenied);
}

// A search that finds no instrument: the message and the exit code stay as
// they are, and standard error says why each port of the table did not open.
TEST_F(PortProblems, AFailedSearchExplainsEachPortOnStandardError) {
  TempDir data;
  ASSERT_EQ(::chmod(data.str().c_str(), 0777), 0);  // the data folder, for nobody too
  std::vector<std::string> args = {"--info", "--yes", "-q"};
  const std::vector<std::string> devices = Devices();
  args.insert(args.end(), devices.begin() + 2, devices.end());  // all but the free port
  const CliRun r = RunCli(args, {"APPDATA=" + data.str(), "HOME=" + data.str()}, runner_);
  EXPECT_EQ(r.code, kExitConnectionFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("[Upload aborted] (error)\nError connecting to instrument:\nCan't find instrument on any "
                       "serial port.\nPlease close any programs which may be using a comm or serial port.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "lagunor-update-cli: port 1 (" + held_.path() + "): " + InUse() + "\n"
                   "lagunor-update-cli: port 2 (" + denied_.path() + "): " + kDenied + "\n"
                   "lagunor-update-cli: port 3 (" + kMissing + "): does not exist\n");
}

// The schema holds the document to what it says, so the schema test above can
// fail.
TEST(PortsSchema, DocumentsThatBreakTheSchemaAreRefused) {
  const nlohmann::json good = nlohmann::json::parse(R"json({
    "schema": "lagunor-update/ports/1", "source": "machine",
    "ports": [{"port": 1, "device": "/dev/ttyUSB0", "description": "FT232R USB UART", "manufacturer": "FTDI",
               "usb": {"vendor_id": "0403", "product_id": "6001", "serial_number": "A10K3Q"},
               "opens": false, "status": "in_use", "reason": "in use by PID 812 (ModemManager)", "errno": 16,
               "holders": [{"pid": 812, "name": "ModemManager"}]}],
    "warnings": [{"program": "ModemManager", "pids": [812], "message": "ModemManager is running"}]})json");
  EXPECT_TRUE(MatchesSchema("ports.schema.json", good.dump()));
  struct Case {
    const char* name;
    const char* pointer;
    nlohmann::json value;  // null with remove: the field goes
    bool remove;
  };
  const std::vector<Case> cases = {
      {"another schema version", "/schema", "lagunor-update/ports/2", false},
      {"no schema field", "/schema", nullptr, true},
      {"an unknown source", "/source", "registry", false},
      {"port 0", "/ports/0/port", 0, false},
      {"port 100", "/ports/0/port", 100, false},
      {"a port number as text", "/ports/0/port", "1", false},
      {"an empty device", "/ports/0/device", "", false},
      {"an unknown status", "/ports/0/status", "broken", false},
      {"no reason field", "/ports/0/reason", nullptr, true},
      {"errno as text", "/ports/0/errno", "EBUSY", false},
      {"a vendor ID with 0x", "/ports/0/usb/vendor_id", "0x0403", false},
      {"an extra field", "/ports/0/baud", 115200, false},
      {"a holder without a name", "/ports/0/holders/0/name", nullptr, true},
      {"a warning about another program", "/warnings/0/program", "getty", false},
      {"a warning without processes", "/warnings/0/pids", nlohmann::json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json bad = good;
    const nlohmann::json::json_pointer at(c.pointer);
    if (c.remove) {
      bad[at.parent_pointer()].erase(at.back());
    } else {
      bad[at] = c.value;
    }
    EXPECT_FALSE(MatchesSchema("ports.schema.json", bad.dump())) << bad.dump();
  }
}

// ---------------------------------------------------------------------------
// Settings backup and restore: --backup, an update that changes the
// settings, and the backup given back to the ordinary update with --package.

// One chip, code 2.0.0 (no old-instrument record sizes), the EEPROM (9) at
// blocks 232-235 and, when its record size is not 0, the Roraz7 EEPROM (30)
// at blocks 100-165, each with its two records (blocks 0 and 2, and 0 and 64,
// of the section) and 0x30 wherever no record lies.
struct SettingsInstrument {
  int product = 16;
  int size9 = 28;
  int size30 = 0;  // 0: no Roraz7 EEPROM

  static constexpr int kStart9 = 232, kLength9 = 4, kSecond9 = 2;
  static constexpr int kStart30 = 100, kLength30 = 66, kSecond30 = 64;

  // Blocks of a section holding records of `size` bytes: random data, then
  // their checksum over every byte but the first.
  static std::vector<std::string> Section(std::mt19937& rng, int size, int length, int second) {
    std::string bytes(static_cast<std::size_t>(length) * 64, '\x30');
    for (int start : {0, second}) {
      if (start >= length) continue;
      std::vector<std::uint8_t> rec(static_cast<std::size_t>(size - 2));
      for (auto& b : rec) b = static_cast<std::uint8_t>(rng() & 0xFF);
      const std::uint16_t crc =
          rec.size() > 1 ? ShiftInCrc(std::span<const std::uint8_t>(rec.data() + 1, rec.size() - 1)) : 0;
      rec.push_back(static_cast<std::uint8_t>(crc >> 8));
      rec.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start) * 64);
    }
    std::vector<std::string> blocks;
    for (int b = 0; b < length; ++b) blocks.push_back(Hex(bytes.substr(static_cast<std::size_t>(b) * 64, 64)));
    return blocks;
  }
  static std::string Hex(const std::string& bytes) {
    std::string out;
    for (char c : bytes) out += ByteToHex(static_cast<std::uint8_t>(c));
    return out;
  }
  static std::string Joined(const std::vector<std::string>& blocks) {
    std::string out;
    for (const auto& b : blocks) out += b;
    return out;
  }

  std::vector<std::string> eeprom9, eeprom30;

  // The simulator's configuration; fills eeprom9 and eeprom30.
  std::string Config(std::mt19937& rng) {
    eeprom9 = Section(rng, size9, kLength9, kSecond9);
    nlohmann::json flash = nlohmann::json::array(
        {{{"start", 16}, {"count", 16}, {"random", 3}}, {{"start", kStart9}, {"hex", Joined(eeprom9)}}});
    nlohmann::json datamap = nlohmann::json::array({{{"id", 1}, {"version", 1}, {"start", 16}, {"length", 16}},
                                                    {{"id", 9}, {"version", size9}, {"start", kStart9}, {"length", kLength9}},
                                                    {{"id", 12}, {"version", 2}, {"start", 0}, {"length", 0}, {"crc", 0}},
                                                    {{"id", 17}, {"version", product * 16}, {"start", 12345}, {"length", 0}, {"crc", 0}}});
    if (size30 > 0) {
      eeprom30 = Section(rng, size30, kLength30, kSecond30);
      flash.push_back({{"start", kStart30}, {"hex", Joined(eeprom30)}});
      datamap.push_back({{"id", 30}, {"version", size30}, {"start", kStart30}, {"length", kLength30}});
    }
    nlohmann::json chip{{"takes_eot", true}, {"datamap_start", 248}, {"datamap_blocks", 2}, {"flash", flash},
                        {"datamap", datamap}};
    nlohmann::json config{{"baud", 0}, {"block_program_ms", 0}, {"restart_ms", 20}, {"idle_interval_ms", 20},
                          {"wake_min_ms", 5}, {"wake_max_ms", 10}, {"chips", nlohmann::json::array({chip})}};
    return config.dump();
  }
};

std::string RandomBlocks(std::mt19937& rng, int n) {
  std::string out;
  for (int b = 0; b < n; ++b) {
    std::string bytes(64, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    out += SettingsInstrument::Hex(bytes) + "\r\n";
  }
  return out;
}

class SettingsBackup : public ::testing::Test {
 protected:
  // Every run with the case's initialization file and data folder.
  CliRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--ini", ini_, "--device", sim_->link(), "--yes"});
    return RunCli(args, {"APPDATA=" + data_});
  }
  // The chip's datamap rows as --info reads them.
  nlohmann::json Rows() {
    const CliRun info = Run({"--info", "--json"});
    EXPECT_EQ(info.code, kExitSuccess) << info.err;
    const auto doc = nlohmann::json::parse(info.out, nullptr, false);
    if (doc.is_discarded()) return {};
    return doc["chips"][0]["datamap"];
  }
  static const nlohmann::json* Row(const nlohmann::json& rows, int id) {
    for (const auto& r : rows)
      if (r.value("id", 0) == id) return &r;
    return nullptr;
  }
  // A simulator of its own, a data folder of its own and an initialization
  // file naming `package` for each case.
  bool Begin(SettingsInstrument& instrument, unsigned seed, const std::string& package) {
    data_ = (dir_.path() / ("data" + std::to_string(seed))).string();
    ini_ = dir_.Write("Lagunor_Update.ini", "1\r\n02.00.00\r\n" + package + "\r\nLagunor\r\n" +
                                                std::to_string(instrument.product) + "\r\n");
    sim_ = std::make_unique<lagunor::testing::SimProcess>();
    std::mt19937 rng(seed);
    const std::string config = dir_.Write("instrument.json", instrument.Config(rng));
    std::string error;
    if (!sim_->Start(LAGUNOR_SIM, {"--config", config, "--dump", Dump()}, 10000, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }
  std::string Dump() const { return (dir_.path() / "dump.json").string(); }
  // The sections' blocks in the simulator's final flash.
  static std::string Flash(const nlohmann::json& dump, int start, int length) {
    std::string out;
    for (int b = start; b < start + length; ++b) {
      const auto& blocks = dump["flash"][0];
      out += blocks.contains(std::to_string(b)) ? blocks[std::to_string(b)].get<std::string>() : std::string(128, 'F');
    }
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

  // The blocks of `actual` that differ from `expected` (hex texts of whole
  // blocks from `start`), each with both contents.
  static std::string BlocksDiffering(const std::string& actual, const std::string& expected, int start) {
    std::string out;
    for (std::size_t at = 0; at < std::max(actual.size(), expected.size()); at += 128) {
      const std::string a = at < actual.size() ? actual.substr(at, 128) : "";
      const std::string e = at < expected.size() ? expected.substr(at, 128) : "";
      if (a != e) out += "block " + std::to_string(start + at / 128) + ":\n  is        " + a + "\n  should be " + e + "\n";
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<lagunor::testing::SimProcess> sim_;
  std::string data_;
  std::string ini_;
};

// Without FILE the backup goes to backups/ in the data folder, named after
// the product, the serial number and the time; --json says where.
TEST_F(SettingsBackup, WithoutAFileTheBackupGoesToTheDataFolderAndJsonSaysWhere) {
  SettingsInstrument instrument{16, 28, 40};
  ASSERT_TRUE(Begin(instrument, 5, (dir_.path() / "update.pkg").string()));
  const CliRun r = Run({"--backup", "--json"});
  ASSERT_EQ(r.code, kExitSuccess) << r.out << r.err;
  ASSERT_TRUE(MatchesSchema("backup.schema.json", r.out));
  const auto doc = nlohmann::json::parse(r.out);
  const std::filesystem::path path = doc["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), std::filesystem::path(data_) / "Brenvale" / "backups");
  EXPECT_EQ(path.filename().string().rfind("16-12345-", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".pkg");
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(doc["sections"].size(), 2u);
  EXPECT_EQ(doc["sections"][0]["id"], 9);
  EXPECT_EQ(doc["sections"][0]["version"], -28);
  EXPECT_EQ(doc["sections"][1]["id"], 30);
  EXPECT_EQ(doc["sections"][1]["version"], 40);

  // What --check makes of it.
  const CliRun check = RunCli({"--check", path.string(), "--product-id", "16"});
  EXPECT_EQ(check.code, kExitSuccess) << check.out;
  EXPECT_NE(check.out.find("type settings backup, 2 records (W 2, M 0, N 0), 70 data blocks"), std::string::npos)
      << check.out;
}

// EEPROM records of their checksum alone and no Roraz7 EEPROM: nothing to
// save, no file left behind, nothing written to the instrument.
TEST_F(SettingsBackup, ABackupWithNothingToSaveSaysSoAndLeavesNoFile) {
  SettingsInstrument instrument{16, 2, 0};
  ASSERT_TRUE(Begin(instrument, 6, (dir_.path() / "update.pkg").string()));
  const std::string file = (dir_.path() / "b.pkg").string();
  const CliRun r = Run({"--backup", file, "-q"});
  EXPECT_EQ(r.code, kExitBackupNotSaved) << r.out << r.err;
  EXPECT_NE(r.err.find("lagunor-update-cli: settings not saved: The instrument holds no EEPROM settings"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Settings saved"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  const CliRun json = Run({"--backup", file, "--json"});
  EXPECT_EQ(json.code, kExitBackupNotSaved);
  ASSERT_TRUE(MatchesSchema("backup.schema.json", json.out));
  EXPECT_EQ(nlohmann::json::parse(json.out)["saved"], false);

  sim_->Stop();
  const nlohmann::json dump = ReadDump(Dump());
  ASSERT_FALSE(dump.is_discarded());
  EXPECT_EQ(Writes(dump, "W"), 0) << "a backup writes nothing";
  EXPECT_EQ(Writes(dump, "EOT"), 2) << "each run lets the instrument go";
}

// --backup-first: the update saves the settings it finds before it writes;
// when they cannot be saved it stops with nothing written.
TEST_F(SettingsBackup, BackupFirstSavesTheSettingsOrStopsBeforeWriting) {
  SettingsInstrument instrument{16, 28, 40};
  ASSERT_TRUE(Begin(instrument, 7, (dir_.path() / "update.pkg").string()));
  std::mt19937 rng(70);
  dir_.Write("update.pkg", "10\r\n16\r\nTYPE=UPGRADE\r\nW\r\n9\r\nEEPROM\r\nTRUE\r\n40\r\n1\r\n232\r\n4\r\n" +
                               RandomBlocks(rng, 4));

  // A file where the backups folder should be.
  const std::filesystem::path backups = std::filesystem::path(data_) / "Brenvale" / "backups";
  std::filesystem::create_directories(backups.parent_path());
  std::ofstream(backups) << "not a folder";
  const std::string trace = (dir_.path() / "trace.txt").string();
  const CliRun stopped = Run({"--backup-first", "--trace", trace, "-q"});
  EXPECT_EQ(stopped.code, kExitCancelledBeforeWrite) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("[Settings not saved] (error)\nThe instrument's settings could not be saved before the "
                             "update: Cannot write "),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(stopped.out.find("Upload failed"), std::string::npos) << stopped.out;
  EXPECT_EQ(ReadFile(trace).find("TX packet W"), std::string::npos) << "nothing is written";
  EXPECT_EQ((*Row(Rows(), 9))["version"], 28);

  std::filesystem::remove(backups);
  const std::string before = (dir_.path() / "before.pkg").string();
  ASSERT_EQ(Run({"--backup", before, "-q"}).code, kExitSuccess);
  const CliRun updated = Run({"--backup-first", "-q"});
  ASSERT_EQ(updated.code, kExitSuccess) << updated.out << updated.err;
  const std::string said = "lagunor-update-cli: settings saved before the update to ";
  const auto at = updated.err.find(said);
  ASSERT_NE(at, std::string::npos) << updated.err;
  const std::string path = updated.err.substr(at + said.size(), updated.err.find('\n', at) - at - said.size());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), backups);
  EXPECT_EQ(ReadFile(path), ReadFile(before)) << "the settings as the update found them";
  EXPECT_EQ((*Row(Rows(), 9))["version"], 40) << "and the update went on";
}

struct RoundTrip {
  const char* name;
  int product, size9, size30;
};

class SettingsRoundTrip : public SettingsBackup, public ::testing::WithParamInterface<RoundTrip> {};

// The backup; an update that grows the EEPROM record and writes other Roraz7
// EEPROM defaults; the backup restored by the ordinary update. Every block of
// both sections ends as it was, and so does every datamap row; on products 1
// and 4 the restore keeps the instrument's bytes 33 and 34 of the first block
// of each Roraz7 EEPROM record, which the update had set, and the record's
// checksum covers them.
TEST_P(SettingsRoundTrip, TheOrdinaryUpdateRestoresWhatTheBackupSaved) {
  const RoundTrip& c = GetParam();
  const auto seed = static_cast<unsigned>(c.product * 1000 + c.size9 * 10 + c.size30);
  SettingsInstrument instrument{c.product, c.size9, c.size30};
  const std::string package = (dir_.path() / "update.pkg").string();
  ASSERT_TRUE(Begin(instrument, seed, package));
  const nlohmann::json before = Rows();
  ASSERT_NE(Row(before, 9), nullptr);

  const std::string backup = (dir_.path() / "saved" / "backup.pkg").string();
  const std::string trace = (dir_.path() / "backup-trace.txt").string();
  const CliRun saved = Run({"--backup", backup, "--trace", trace, "-q"});
  ASSERT_EQ(saved.code, kExitSuccess) << saved.out << saved.err;
  EXPECT_NE(saved.out.find("Settings saved to " + backup + "\n"), std::string::npos) << saved.out;
  EXPECT_EQ(ReadFile(trace).find("TX packet W"), std::string::npos) << "the backup writes nothing";
  EXPECT_FALSE(std::filesystem::exists(backup + ".tmp"));

  // The update: section 9 grows by 12 bytes, section 30 takes the package's
  // defaults whole (a negative version).
  std::mt19937 rng(seed * 7);
  std::string update = "10\r\n" + std::to_string(c.product) + "\r\nTYPE=UPGRADE\r\nW\r\n9\r\nEEPROM\r\nTRUE\r\n" +
                       std::to_string(c.size9 + 12) + "\r\n1\r\n232\r\n4\r\n" + RandomBlocks(rng, 4);
  std::string defaults30;
  if (c.size30 > 0) {
    defaults30 = RandomBlocks(rng, SettingsInstrument::kLength30);
    update += "W\r\n30\r\nRoraz7 EEPROM\r\nTRUE\r\n-" + std::to_string(c.size30) + "\r\n1\r\n100\r\n66\r\n" + defaults30;
  }
  dir_.Write("update.pkg", update);
  const CliRun updated = Run({"-q"});
  ASSERT_EQ(updated.code, kExitSuccess) << updated.out << updated.err;
  const nlohmann::json between = Rows();
  ASSERT_NE(Row(between, 9), nullptr);
  EXPECT_EQ((*Row(between, 9))["version"], c.size9 + 12) << "the update grew the record";

  // The restore: the ini's package replaced, the backup named relative to
  // the current folder.
  const std::string relative = std::filesystem::relative(backup).string();
  ASSERT_FALSE(std::filesystem::path(relative).is_absolute());
  const CliRun restored = Run({"--package", relative, "-q"});
  ASSERT_EQ(restored.code, kExitSuccess) << restored.out << restored.err;
  const nlohmann::json after = Rows();

  sim_->Stop();
  const nlohmann::json dump = ReadDump(Dump());
  ASSERT_FALSE(dump.is_discarded());
  EXPECT_EQ(BlocksDiffering(Flash(dump, SettingsInstrument::kStart9, SettingsInstrument::kLength9),
                            SettingsInstrument::Joined(instrument.eeprom9), SettingsInstrument::kStart9),
            "");
  nlohmann::json expected_rows = before;
  if (c.size30 > 0) {
    std::string expected = SettingsInstrument::Joined(instrument.eeprom30);
    if (c.product == 1 || c.product == 4) {
      // Each record's bytes 33 and 34 as the update left them (the
      // package's defaults), under a checksum that covers them.
      for (int start : {0, SettingsInstrument::kSecond30}) {
        const std::size_t at = static_cast<std::size_t>(start) * 128;
        const std::size_t line = static_cast<std::size_t>(start) * 130;  // 128 digits and CR LF a block
        expected.replace(at + 66, 4, defaults30.substr(line + 66, 4));
        std::vector<std::uint8_t> record;
        for (int i = 0; i < c.size30 - 2; ++i)
          record.push_back(static_cast<std::uint8_t>(std::stoi(expected.substr(at + 2 * i, 2), nullptr, 16)));
        const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(record.data() + 1, record.size() - 1));
        expected.replace(at + 2 * (c.size30 - 2), 4, ByteToHex(static_cast<std::uint8_t>(crc >> 8)) +
                                                         ByteToHex(static_cast<std::uint8_t>(crc & 0xFF)));
      }
      for (auto& r : expected_rows)
        if (r["id"] == 30 && Row(after, 30) != nullptr) r["crc"] = (*Row(after, 30))["crc"];
    }
    EXPECT_EQ(BlocksDiffering(Flash(dump, SettingsInstrument::kStart30, SettingsInstrument::kLength30), expected,
                              SettingsInstrument::kStart30),
              "");
  }
  EXPECT_EQ(after, expected_rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRoundTrip,
    ::testing::Values(RoundTrip{"RecordsInOneBlock", 16, 28, 40},
                      RoundTrip{"RecordsOverTwoBlocksAndASplitChecksum", 16, 100, 65},
                      RoundTrip{"NoRoraz7Eeprom", 16, 30, 0}, RoundTrip{"Product1", 1, 28, 50},
                      RoundTrip{"Product4", 4, 28, 50}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lagunor::cli
