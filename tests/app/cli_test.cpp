// lagunor-update-cli run as a program: its output and exit codes.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

  // `env`: NAME=VALUE entries added to (or replacing) the environment.
  bool Start(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
             const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage = {LAGUNOR_CLI};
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
    const int rc = posix_spawn(&pid_, LAGUNOR_CLI, &actions, nullptr, argv.data(), envp.data());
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

CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  CliProcess p;
  if (!p.Start(args, "/dev/null", env)) return {};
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

}  // namespace
}  // namespace lagunor::cli
