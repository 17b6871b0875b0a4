// lagunor-update-cli run as a program: its output and exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/exit_codes.h"
#include "support/package_files.h"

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

  for (const auto& args : {std::vector<std::string>{},
                           std::vector<std::string>{"--check"},
                           std::vector<std::string>{"--product-id", "16"},
                           std::vector<std::string>{"--check", "p.pkg", "--product-id", "abc"},
                           std::vector<std::string>{"--check", "p.pkg", "--bogus"},
                           std::vector<std::string>{"stray"}}) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
}  // namespace lagunor::cli
