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
#include <cctype>
#include <cerrno>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/exit_codes.h"
#include "package/signature.h"
#include "link/hex.h"
#include "support/package_files.h"
#include "support/signing_fixtures.h"
#include "support/sim_process.h"

// The test process's own environment. CliProcess::Start copies it into each child, with some
// entries replaced, and PortHolder passes it on unchanged, so settings made here with setenv reach
// every later run.
extern char** environ;

namespace lagunor::cli {
namespace {

using lagunor::testing::Package;
using lagunor::testing::TempDir;

// What one run of the program left behind: its exit code, and the complete text of standard output
// and standard error. The code stays -1 when the run never started or a signal ended it.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, so a
// missing output file shows up as an ordinary mismatch in the expectation instead of an exception.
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
  // Kills and reaps a child that was never waited for, so a test that stops at a failed ASSERT
  // does not leave a program running on the simulator's line or holding its port.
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
    // Standard input comes from `stdin_path`: a pseudo-terminal's slave name there makes the
    // program see a terminal and ask its questions, which is why it is opened read-write. Standard
    // output and error go to truncated files in this object's own temporary folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv is the prefix, then the program, then `args`. Its pointers point into `storage`, which
    // lives until after the spawn. With a prefix, storage[0] is that command (setpriv), and
    // posix_spawnp finds it through PATH.
    std::vector<std::string> storage = prefix;
    storage.push_back(LAGUNOR_CLI);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // Drops each inherited entry whose text up to and including '=' matches that of an entry in
    // `env`; e.g. given APPDATA=/tmp/x, the inherited APPDATA=... is left out, and the given
    // entries are all added after the remaining ones.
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
    // On failure pid_ is put back to -1, so Wait, Signal's caller, Finish and the destructor never
    // act on a process ID that was never started.
    const int rc = posix_spawnp(&pid_, storage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits up to `timeout_ms` for `text` to appear on its standard output.
  bool WaitForOutput(const std::string& text, int timeout_ms = 20000) const {
    // Polls by rereading the whole output file every 10 ms. The 20 s default gives a slow
    // simulator or a loaded machine time before the wait gives up and the caller's ASSERT fails
    // with the output so far.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < limit) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Meaningful only between a successful Start and Wait; after Wait the process ID is -1 and kill
  // with it would reach other processes, so tests signal only before Finish.
  void Signal(int signo) const { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }

  // The exit code once it has ended (-1: killed by a signal, or not started).
  int Wait() {
    // The code is set only for a normal exit, so a run ended by a signal reads as -1. pid_ is
    // cleared after the first call, so a second Wait or the destructor never waits on or kills a
    // reaped ID.
    int code = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    pid_ = -1;
    return code;
  }
  // Waits first, so both files are complete before they are read; reading while the program still
  // runs could cut its last lines.
  CliRun Finish() {
    CliRun run;
    run.code = Wait();
    run.out = Out();
    run.err = ReadFile(err_path());
    return run;
  }
  std::string Out() const { return ReadFile(out_path()); }

 private:
  // Both files live in this process's own temporary folder, so two runs started side by side in
  // one test never share or overwrite each other's output.
  std::string out_path() const { return (dir_.path() / "out").string(); }
  std::string err_path() const { return (dir_.path() / "err").string(); }
  TempDir dir_;
  pid_t pid_ = -1;
};

// One run to its end with standard input on /dev/null, so the program never sees a terminal. A
// failed spawn gives a default CliRun whose code -1 fails every exit-code expectation.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::vector<std::string>& prefix = {}) {
  CliProcess p;
  if (!p.Start(args, "/dev/null", env, prefix)) return {};
  return p.Finish();
}

// --check with a data folder of its own (no trusted key unless a test
// installs one there).
class CheckMode : public ::testing::Test {
 protected:
  // The test's own folder: it holds the package, the data folder under appdata, and any trusted
  // keys a test installs there, and it disappears with the fixture.
  TempDir dir_;
  // Writes the package built from the '|'-separated script to p.pkg and returns its path; a second
  // call in the same test overwrites the first file.
  std::string Write(const char* script) { return dir_.Write("p.pkg", Package(script)); }
  // Points APPDATA at the test's folder, so only keys the test installs are trusted. Runs made
  // through RunCli directly keep whatever APPDATA the test process itself has.
  CliRun Check(std::vector<std::string> args) { return RunCli(args, {"APPDATA=" + (dir_.path() / "appdata").string()}); }
  // The folders --check looks for trusted keys in: the data folder's, then
  // the program's.
  std::string KeyFolders() const {
    // The order matters: the expected output lists the data folder's trusted-keys folder first and
    // the one beside the program second, separated by a comma and a space.
    return (dir_.path() / "appdata" / "Brenvale" / "trusted-keys").string() + ", " +
           (std::filesystem::path(LAGUNOR_CLI).parent_path() / "trusted-keys").string();
  }
  std::string NoKeys() const { return "Trusted keys: looked in " + KeyFolders() + "; none installed\n"; }
  // The CRC of the data lines `first` to `last` (file lines, from 1) of the
  // package at `path`, as four upper-case digits.
  static std::string DataCrc(const std::string& path, int first, int last) {
    // Joins the hex text of the given lines with their line ends removed, takes the two-byte CRC
    // of that text and prints it as four digits; e.g. DataCrc(path, 12, 13) covers the first W
    // record's two data lines.
    std::string hex;
    const std::vector<std::string> lines = lagunor::testing::SplitLines(ReadFile(path));
    for (int i = first; i <= last; ++i) {
      // Lines are counted from 1, so file line i sits at index i - 1; the range must lie inside
      // the file, as nothing checks it.
      std::string l = lines[static_cast<std::size_t>(i - 1)];
      // Package lines end in CR LF; a CR left by the splitting would enter the CRC and change it,
      // so it is dropped.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      hex += l;
    }
    return ToHexBytes(HexStringCrc(hex), 2);
  }
};

TEST_F(CheckMode, GoodPackagePrintsASummary) {
  const std::string path = Write(
      "10|16|TYPE=OVERWRITEALL|W|1|Code|TRUE|1|1|0|2|HEX|HEX|M|5|Cal|1|1|100|4|0|"
      "N|30|Serial|FALSE|1|1|2|3|4|W|2|Code|TRUE|1|2|0|1|hex");
  // The digest is taken over the file exactly as written to disk, which is the text the program
  // must hash for its SHA-256 line.
  const std::string sha256 = package::Sha256Hex(ReadFile(path));
  // Three data blocks: two from the first W record and one from the second; the M and N records
  // carry none. The W rows show their data CRC, the M row a dash, and the N row its last value 4
  // as 0004.
  const std::string rows =
      "Code version: not in the package (no \"Ex Version Num\" record)\n"
      "Vexa version: not in the package (no \"Vexa Version\" record)\n"
      "Loaders: none\n"
      "Record   Line  Kind    ID  Name                     Chip  Start Length  Version   CRC\n"
      "     1      4  W        1  Code                        1      0      2        1  " + DataCrc(path, 12, 13) + "\n"
      "     2     14  M        5  Cal                         1    100      4        1     -\n"
      "     3     22  N       30  Serial                      1      2      3        1  0004\n"
      "     4     31  W        2  Code                        2      0      1        1  " + DataCrc(path, 39, 39) + "\n"
      "Record 2 (Cal): its data is the instrument's, moved or kept: the datamap states the CRC of that data\n";
  struct Case {
    std::vector<std::string> args;
    const char* product;
  };
  // The product ID is 16 in all three cases, but only the runs given --product-id may say it was
  // checked; the third case uses the NAME=VALUE forms, and puts --product-id before --check.
  const Case cases[] = {
      {{"--check", path}, "16 (not checked: give --product-id to check it)"},
      {{"--check", path, "--product-id", "16"}, "16 (checked: --product-id 16)"},
      {{"--product-id=16", "--check=" + path}, "16 (checked: --product-id 16)"},
  };
  // Every form must give exactly the same report on standard output, success as its exit code, and
  // nothing at all on standard error.
  for (const auto& c : cases) {
    const CliRun r = Check(c.args);
    EXPECT_EQ(r.code, kExitSuccess);
    EXPECT_EQ(r.out, "Package OK\n"
                     "Format version 10, type overwrite-all, 4 records (W 2, M 1, N 1), 3 data blocks\n"
                     "SHA-256: " + sha256 + "\n"
                     "Product ID: " + c.product + "\n"
                     "Signature: none (no trusted key installed)\n" + NoKeys() + rows);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CheckMode, RefusedPackagesPrintTheMessage) {
  struct Case {
    const char* script;  // nullptr: no file at all
    // Arguments appended after --check and the package path, such as a --product-id the package
    // does not match.
    std::vector<std::string> extra;
    const char* out;
    bool validated = false;  // the origin was checked and the validator ran
  };
  const Case cases[] = {
      {nullptr, {}, "Couldn't find firmware update file!\n"},
      {"abc|16", {},
       "Firmware update file is corrupted. (No File Version)\nThe first item (the format version) reads \"abc\", "
       "which is not a number.\nAt line 1, in the header\n"},
      {"10|x|TYPE=UPGRADE", {},
       "Firmware update file is corrupted. (No Product ID)\nThe second item (the product ID) reads \"x\", which is "
       "not a number; a package of format version 10 states its product ID there.\nAt line 2, in the header\n"},
      {"11|16|TYPE=UPGRADE", {},
       "Firmware update file is corrupted. (File Version greater than 10)\nThe package states format version 11; this "
       "program reads format versions up to 10.\nAt line 1, in the header\n"},
      {"10|16|TYPE=UPGRADE", {"--product-id", "4"},
       "Firmware update file is corrupted. (Wrong Product ID)\nThe package is for product \"16\", not product 4.\n"
       "At line 2, in the header\n"},
      {"10,4|TYPE=UPGRADE", {"--product-id", "16"},
       "Firmware update file is corrupted. (Wrong Product ID)\nThe package is for product \"4\", not product 16.\n"
       "At line 1, in the header\n"},
      {"10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX127", {"--product-id", "16"},
       "Firmware update file is corrupted!\nReason: Hex line length not 128\nLine 12, data line 1 of 1 in record 1 "
       "(W, section ID 1, from line 4), has 127 characters instead of 128.\nAt line 12, in record 1 (W)\n", true},
      {"10|16|TYPE=UPGRADE|N|30|Serial|FALSE|1|1|2|3|4||M|5|Cal|1|x|100|4|0", {},
       "Firmware update file is corrupted!\nReason: Non-numeric Chip Number\nLine 18, in record 2 (M, section ID 5, "
       "from line 14): the chip number reads \"x\". It is not a number.\nAt line 18, in record 2 (M)\n", true},
      {"10|16|TYPE=UPGRADE|N|30|Serial|FALSE|1|1|2|3|4|Q|1", {},
       "Firmware update file is corrupted!\nReason: Sections must begin with \"M\" or \"W\" or \"N\"\n"
       "Line 13 reads \"Q\", where record 2 should begin with its kind (W, M or N).\nAt line 13, in record 2\n", true},
      {"9|16|TYPE=UPGRADE", {},
       "Firmware update file is corrupted!\nReason: OVERWRITEALL flag expected\nLine 3, in the header: the type line "
       "reads \"TYPE=UPGRADE\"; a package of format 9 states OVERWRITEALL=TRUE or OVERWRITEALL=FALSE, in "
       "capitals.\nAt line 3, in the header\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // A null script stands for a package that was never created; its path names a file that does
    // not exist in the test's folder.
    const std::string path =
        c.script != nullptr ? Write(c.script) : (dir_.path() / "missing.pkg").string();
    // Each run goes through Check, so it sees the test's own data folder, where no key is
    // installed, and the no-key lines apply to every validated case.
    std::vector<std::string> args = {"--check", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = Check(args);
    EXPECT_EQ(r.code, kExitPackageRefused);
    // A refusal keeps the package's digest once it was read, and where its
    // trust comes from once that was checked.
    std::string tail;
    // The missing-file case gets no digest line, since nothing was read; every other case was read
    // and must print the SHA-256 of its file.
    if (c.script != nullptr) tail = "SHA-256: " + package::Sha256Hex(ReadFile(path)) + "\n";
    if (c.validated) tail += "Signature: none (no trusted key installed)\n" + NoKeys();
    EXPECT_EQ(r.out, c.out + tail);
  }
}

TEST_F(CheckMode, AFolderIsRefusedWithAReason) {
  // Run without Check: a folder given as the package is refused before any data folder or trusted
  // key could matter.
  const CliRun r = RunCli({"--check", dir_.path().string()});
  EXPECT_EQ(r.code, kExitPackageRefused);
  EXPECT_EQ(r.out, "Firmware update file is corrupted!\nReason: Package path is a folder, not a file\n");
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  // Help must name the --check usage and contain the exit-code help text the program shares with
  // this test through exit_codes.h.
  const CliRun help = RunCli({"--help"});
  EXPECT_EQ(help.code, kExitSuccess);
  EXPECT_NE(help.out.find("--check PACKAGE"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(kExitCodeHelp), std::string::npos) << help.out;

  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.code, kExitSuccess);
  // The version line must be the program's name and the build's version string and nothing more,
  // so that a script can compare it.
  EXPECT_EQ(version.out, std::string("lagunor-update-cli ") + LAGUNOR_VERSION + "\n");

  // Each list is a wrong use: a missing or bad value, an unknown option, a stray word, two answers
  // or two modes that exclude each other, or an option given without the mode it belongs to.
  for (const auto& args : {std::vector<std::string>{"--check"},
                           std::vector<std::string>{"--product-id", "16"},
                           std::vector<std::string>{"--check", "p.pkg", "--product-id", "abc"},
                           std::vector<std::string>{"--check", "p.pkg", "--bogus"},
                           std::vector<std::string>{"stray"},
                           std::vector<std::string>{"--yes", "--no"},
                           std::vector<std::string>{"--check", "p.pkg", "--info"},
                           std::vector<std::string>{"--verify", "sometimes"},
                           std::vector<std::string>{"--all-blocks"},
                           std::vector<std::string>{"--diff", "a.json"},
                           std::vector<std::string>{"--diff", "a.json", "b.json", "--yes"},
                           std::vector<std::string>{"--snapshot", "s.json", "--info"},
                           std::vector<std::string>{"--serial", "12345"},
                           std::vector<std::string>{"--history", "--serial", "abc"},
                           std::vector<std::string>{"--history", "--device", "/dev/ttyS0"}}) {
    // The joined arguments name the failing combination in the test's output, since the loop
    // itself gives no other clue.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun r = RunCli(args);
    // A usage error prints nothing on standard output, so a script reading it gets no partial
    // result, and at least something on standard error.
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// JSON output checked against its published schema (docs/json/).
::testing::AssertionResult MatchesSchema(const std::string& schema, const std::string& text, bool lines = false) {
  // The validator reads a file, so the text is written to one in a temporary folder of its own;
  // the folder goes away when the function returns.
  TempDir dir;
  const std::string file = dir.Write("doc.json", text);
  // The validator's standard error is merged into the captured text, so its complaint appears in
  // the failure message; `lines` asks it to check each line as a document of its own.
  const std::string command = std::string("/usr/bin/python3 ") + LAGUNOR_VALIDATE_JSON + " " + LAGUNOR_JSON_SCHEMAS +
                              "/" + schema + " " + file + (lines ? " --lines" : "") + " 2>&1";
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << command;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  // pclose returns the shell's wait status; any nonzero status, including a shell that could not
  // run the validator, counts as a failure that shows the output and the text.
  const int status = ::pclose(p);
  if (status != 0) return ::testing::AssertionFailure() << schema << ": " << output << "\nin:\n" << text;
  return ::testing::AssertionSuccess();
}

TEST_F(CheckMode, JsonVerdictsFollowTheirSchema) {
  // The package has one W record with two data lines, so the JSON verdict must report two data
  // blocks; this run uses RunCli and the test process's own APPDATA.
  const std::string good = Write("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|2|HEX|HEX");
  const CliRun ok = RunCli({"--check", good, "--json"});
  EXPECT_EQ(ok.code, kExitSuccess);
  EXPECT_TRUE(MatchesSchema("check.schema.json", ok.out));
  const auto doc = nlohmann::json::parse(ok.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["data_blocks"], 2);

  // A missing package still gives a document valid against the same schema, carrying the refusal
  // in its message field.
  const CliRun bad = RunCli({"--check", (dir_.path() / "missing.pkg").string(), "--json"});
  EXPECT_EQ(bad.code, kExitPackageRefused);
  EXPECT_TRUE(MatchesSchema("check.schema.json", bad.out));
  EXPECT_EQ(nlohmann::json::parse(bad.out)["message"], "Couldn't find firmware update file!");

  const std::string rows = Write("10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|0|W|1|Code|TRUE|1|1|0|1|HEX127");
  const CliRun where = Check({"--check", rows, "--json"});
  EXPECT_EQ(where.code, kExitPackageRefused);
  EXPECT_TRUE(MatchesSchema("check.schema.json", where.out));
  const auto w = nlohmann::json::parse(where.out);
  EXPECT_EQ(w["message"], "Firmware update file is corrupted!\nReason: Hex line length not 128\nLine 20, data line 1 "
                          "of 1 in record 2 (W, section ID 1, from line 12), has 127 characters instead of 128.");
  EXPECT_EQ(w["line"], 20);
  EXPECT_EQ(w["record"], 2);
  EXPECT_EQ(w["record_kind"], "W");
  EXPECT_EQ(w["sha256"], package::Sha256Hex(ReadFile(rows)));
}

// Signed packages: with the maker's key in the data folder's trusted-keys,
// --check passes only what the maker signed, and shows who signed it.
TEST_F(CheckMode, SignedPackagesShowTheirSignerAndOthersAreRefusedOnceAKeyIsInstalled) {
  using lagunor::testing::SigningFixture;
  // The key ID is the last space-separated word of the public key file's first line, which is how
  // the program's output names the signer.
  const std::string maker_id = [] {
    const std::string first = lagunor::testing::SplitLines(SigningFixture("maker.pub"))[0];
    return first.substr(first.rfind(' ') + 1);
  }();
  // The same package bytes under three names: signed.pkg with its signature beside it,
  // unsigned.pkg with no signature file, and altered.pkg (made below) with the original signature.
  const std::string signed_pkg = dir_.Write("signed.pkg", SigningFixture("package.pkg"));
  dir_.Write("signed.pkg.minisig", SigningFixture("package.pkg.minisig"));
  const std::string unsigned_pkg = dir_.Write("unsigned.pkg", SigningFixture("package.pkg"));
  std::string one_digit = SigningFixture("package.pkg");
  // Switches the character five from the end between '0' and '1', so the text still parses as a
  // well-formed package but its bytes differ from the ones that were signed.
  one_digit[one_digit.size() - 5] = one_digit[one_digit.size() - 5] == '0' ? '1' : '0';
  const std::string altered = dir_.Write("altered.pkg", one_digit);
  dir_.Write("altered.pkg.minisig", SigningFixture("package.pkg.minisig"));

  // No key installed: everything well formed passes, the signature is shown.
  const CliRun before = Check({"--check", altered});
  EXPECT_EQ(before.code, kExitSuccess) << "the format has no checksum: only a signature tells";
  // Even with no key to check against, the signature line must name the key the signature claims,
  // and say it was not checked.
  EXPECT_NE(before.out.find("Signature: Package signed by key " + maker_id +
                            ", not checked: no trusted key installed\n"),
            std::string::npos)
      << before.out;

  // Installing the maker's key in the data folder's trusted-keys folder makes the signature decide
  // every later verdict in this test.
  dir_.Write("appdata/Brenvale/trusted-keys/maker.pub", SigningFixture("maker.pub"));
  const CliRun good = Check({"--check", signed_pkg});
  EXPECT_EQ(good.code, kExitSuccess);
  EXPECT_NE(good.out.find("Signature: signed by key " + maker_id + ", trusted comment: Brenvale release 1.02.03\n"),
            std::string::npos)
      << good.out;
  const CliRun good_json = Check({"--check", signed_pkg, "--json"});
  EXPECT_TRUE(MatchesSchema("check.schema.json", good_json.out));
  const auto doc = nlohmann::json::parse(good_json.out);
  EXPECT_EQ(doc["signature"]["status"], "valid");
  EXPECT_EQ(doc["signature"]["key_id"], maker_id);
  EXPECT_EQ(doc["signature"]["trusted_comment"], "Brenvale release 1.02.03");

  struct Case {
    std::string path;
    std::string out;
    const char* status;
  };
  // Each refused case: the package, the refusal that must end the text output, and the signature
  // status JSON must report (missing or bad).
  const Case refused[] = {
      {unsigned_pkg, "Firmware update file is not signed. (No signature file " + unsigned_pkg + ".minisig)\n",
       "missing"},
      {altered, "Firmware update file does not match its signature. (the package is not the one that was signed)\n",
       "bad"},
  };
  // The installed key file's full path, which the key listing must name both as installed and, for
  // a valid signature, as used.
  const std::string installed = (dir_.path() / "appdata/Brenvale/trusted-keys/maker.pub").string();
  EXPECT_NE(good.out.find("Trusted keys: looked in " + KeyFolders() + "; installed: " + installed + "; used: " +
                          installed + "\n"),
            std::string::npos)
      << good.out;
  EXPECT_EQ(doc["trusted_keys"]["used"], installed);
  // Each refusal still prints the whole format review first, then ends with its refusal line, and
  // the key listing names the key as installed but used for nothing.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const CliRun r = Check({"--check", c.path});
    EXPECT_EQ(r.code, kExitPackageRefused);
    // The package's review (well formed), then the refusal.
    EXPECT_EQ(r.out.rfind("Package format OK\n", 0), 0u) << r.out;
    // Guards the substr below: without it a short output would make the start position wrap and
    // throw instead of failing the expectation.
    ASSERT_GE(r.out.size(), c.out.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
    EXPECT_NE(r.out.find("; installed: " + installed + "; used: none\n"), std::string::npos) << r.out;
    const CliRun j = Check({"--check", c.path, "--json"});
    EXPECT_EQ(j.code, kExitPackageRefused);
    EXPECT_TRUE(MatchesSchema("check.schema.json", j.out));
    EXPECT_EQ(nlohmann::json::parse(j.out)["signature"]["status"], c.status);
  }
}


// Data lines (joined by '|' for a package script) whose CRC is `target`:
// the last two bytes are chosen. With this CRC the register after data +
// word d is the register after data + 0000, exclusive-or d.
std::string LinesWithCrc(int n, unsigned seed, std::uint16_t target) {
  // Builds n consecutive sample lines from the seed, so different seeds give different data and
  // the two loaders below do not share blocks.
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < n; ++i) {
    lines.push_back(lagunor::testing::HexLine(seed * 100 + static_cast<unsigned>(i)));
    all += lines.back();
  }
  // Zeros the last two bytes of the joined text (its last four hex digits), so its CRC is the
  // register for data followed by 0000.
  all.replace(all.size() - 4, 4, "0000");
  // Digits 124-127 of a 128-digit line are its last two bytes. Writing there the zero-tail CRC
  // exclusive-or target makes the CRC of all the lines equal target, e.g. 0x23F5 for the first
  // loader below.
  lines.back().replace(124, 4, ToHexBytes(static_cast<std::uint16_t>(HexStringCrc(all) ^ target), 2));
  std::string script;
  // Joined with '|' so the result drops into a package script as data lines, one line per block.
  for (const auto& l : lines) script += (script.empty() ? "" : "|") + l;
  return script;
}

// The review names the versions the package brings, and each section's CRC
// as the datamap will state it, with what the update makes of it.
TEST_F(CheckMode, TheReviewNamesTheVersionsBroughtAndTheCrcsTheDatamapWillState) {
  const std::string v2_loader = LinesWithCrc(2, 1, 0x23F5);  // marks the second PSoC 2 loader
  const std::string bad_loader = LinesWithCrc(1, 2, 0x1234);  // no known-good PSoC 3 loader CRC
  const std::string path = dir_.Write(
      "p.pkg", Package("10|16|TYPE=UPGRADE|N|12|Ex Version Num|TRUE|1|1|3|1|0|N|34|Vexa Version|FALSE|1|2|1|0|0|"
                       "W|20|PSoC 2 Loader|TRUE|1|2|0|2|" + v2_loader + "|W|21|PSoC 3 Loader|TRUE|1|3|0|1|" +
                       bad_loader + "|W|25|PSoC 2 Loader Rewriter|TRUE|2|2|64|1|HEX|W|9|EEPROM|TRUE|40|1|232|1|HEX"));
  // The review must pass: a loader whose CRC is not known-good is reported for the update to
  // refuse, but --check itself does not refuse the package for it.
  const CliRun r = Check({"--check", path});
  EXPECT_EQ(r.code, kExitSuccess) << r.out;
  // Each line must appear somewhere in the output; their order relative to each other is not
  // checked here.
  for (const std::string& line : {
           std::string("Code version: 1.03.01\n"),
           std::string("Vexa version: 2.01.00 (only on an instrument that has none: OverwriteExisting FALSE)\n"),
           std::string("Loaders: PSoC 2 Loader version 1 (stated as version 2) on chip 2; PSoC 3 Loader version 1 on "
                       "chip 3 (CRC not known-good: the update refuses it)\n"),
           std::string("     3     22  W       20  PSoC 2 Loader               2      0      2        1  23F5\n"),
           std::string("     4     32  W       21  PSoC 3 Loader               3      0      1        1  1234\n"),
           std::string("Record 3 (PSoC 2 Loader): its CRC 23F5 marks the second version: the datamap states version 2\n"),
           std::string("Record 4 (PSoC 3 Loader): a first-version loader whose CRC 1234 is not known-good on this "
                       "chip: the update stops before it writes anything\n"),
           std::string("Record 5 (PSoC 2 Loader Rewriter): a loader rewriter: its row leaves the datamap once it has "
                       "run\n"),
           std::string("Record 6 (EEPROM): the instrument's settings are merged into its records first: the datamap "
                       "states the CRC of the merged data\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
  }
  const CliRun j = Check({"--check", path, "--json"});
  EXPECT_TRUE(MatchesSchema("check.schema.json", j.out));
  const auto doc = nlohmann::json::parse(j.out);
  // sections is indexed in record order: index 1 is the second N record, whose CRC is 0, and index
  // 2 the first loader with its chosen CRC.
  EXPECT_EQ(doc["brings"]["code_version"], "1.03.01");
  EXPECT_EQ(doc["brings"]["vexa_version"], "2.01.00");
  EXPECT_EQ(doc["brings"]["vexa_version_only_where_missing"], true);
  EXPECT_EQ(doc["brings"]["loaders"][0]["datamap_version"], 2);
  EXPECT_EQ(doc["brings"]["loaders"][1]["crc_known_good"], false);
  EXPECT_EQ(doc["sections"][2]["crc"], 0x23F5);
  EXPECT_EQ(doc["sections"][1]["crc"], 0) << "an N record's fourth value";
}

// With a trusted key installed, a draft the maker has not signed yet gets
// its format checked all the same: the defect (or the whole review), then
// "not signed".
TEST_F(CheckMode, AnUnsignedDraftGetsItsFormatErrorsListedThenNotSigned) {
  using lagunor::testing::SigningFixture;
  // The key is installed before either draft is checked, so an unsigned package is refused
  // whatever its format.
  const std::string installed = dir_.Write("appdata/Brenvale/trusted-keys/maker.pub", SigningFixture("maker.pub"));
  const std::string bad = dir_.Write("bad.pkg", Package("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX127"));
  const std::string good = dir_.Write("good.pkg", Package("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX"));
  // The refusal text names the signature file the program looked for, the package path with
  // .minisig added.
  const auto not_signed = [](const std::string& p) {
    return "Firmware update file is not signed. (No signature file " + p + ".minisig)";
  };
  const std::string keys = "Trusted keys: looked in " + KeyFolders() + "; installed: " + installed + "; used: none\n";

  // A malformed unsigned draft: the format defect, its location, the digest, the signature and key
  // lines, then the not-signed refusal as the very last line, and nothing else.
  const CliRun r = Check({"--check", bad});
  EXPECT_EQ(r.code, kExitPackageRefused);
  const std::string defect =
      "Line 12, data line 1 of 1 in record 1 (W, section ID 1, from line 4), has 127 characters instead of 128.";
  EXPECT_EQ(r.out, "Firmware update file is corrupted!\nReason: Hex line length not 128\n" + defect + "\n"
                   "At line 12, in record 1 (W)\n"
                   "SHA-256: " + package::Sha256Hex(ReadFile(bad)) + "\n"
                   "Signature: Package not signed\n" + keys + not_signed(bad) + "\n");
  // In JSON the signature refusal is the message, while the format verdict keeps its own fields,
  // including the line of the defect.
  const CliRun rj = Check({"--check", bad, "--json"});
  EXPECT_TRUE(MatchesSchema("check.schema.json", rj.out));
  const auto d = nlohmann::json::parse(rj.out);
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["message"], not_signed(bad));
  EXPECT_EQ(d["format_ok"], false);
  EXPECT_EQ(d["format_message"], "Firmware update file is corrupted!\nReason: Hex line length not 128\n" + defect);
  EXPECT_EQ(d["line"], 12);

  // A well-formed unsigned draft: refused for the missing signature alone, after the whole review
  // has been printed.
  const CliRun g = Check({"--check", good});
  EXPECT_EQ(g.code, kExitPackageRefused);
  EXPECT_EQ(g.out.rfind("Package format OK\nFormat version 10, type upgrade, 1 record (W 1, M 0, N 0), 1 data block\n", 0),
            0u)
      << g.out;
  EXPECT_NE(g.out.find(keys + "Code version: "), std::string::npos) << g.out;
  const std::string tail = DataCrc(good, 12, 12) + "\n" + not_signed(good) + "\n";
  EXPECT_EQ(g.out.substr(g.out.size() - tail.size()), tail) << "the rows, then the refusal";
  const CliRun gj = Check({"--check", good, "--json"});
  EXPECT_EQ(gj.code, kExitPackageRefused);
  EXPECT_TRUE(MatchesSchema("check.schema.json", gj.out));
  const auto e = nlohmann::json::parse(gj.out);
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["format_ok"], true);
  EXPECT_EQ(e["message"], not_signed(good));
  EXPECT_EQ(e["sections"].size(), 1u);
}

// --check NEW --against OLD: what changed between two releases, matched by
// section ID: sections added, removed and changed (data, version, place,
// values), the header, the versions brought.
TEST_F(CheckMode, AgainstAnEarlierReleaseListsWhatChanged) {
  using lagunor::testing::HexLine;
  // Five distinct sample lines: the new package keeps a, replaces b by c and adds d in section 1,
  // and gives e to a different section.
  const std::string a = HexLine(501), b = HexLine(502), c = HexLine(503), d = HexLine(504), e = HexLine(505);
  // Old release: upgrade type; section 12 values 1 2 3 0; section 1 version 102 with a and b at
  // blocks 16-17 of chip 1; section 7 at blocks 224-227 of chip 3; section 10 at block 128 of chip
  // 2.
  const std::string old_pkg = dir_.Write(
      "old.pkg", Package("10|16|TYPE=UPGRADE|N|12|Ex Version Num|TRUE|1|1|2|3|0|W|1|PSoC 1 Code|TRUE|102|1|16|2|" + a +
                         "|" + b + "|M|7|PSoC 3 Cal Table|1|3|224|4|1|W|10|Checklists|TRUE|2|2|128|1|" + e));
  // New release: overwrite-all type; section 12 values 1 3 0 0; section 1 version 103 with a, c
  // and d at 16-18; section 7 moved to 228; section 10 gone and section 25 new.
  const std::string new_pkg = dir_.Write(
      "new.pkg", Package("10|16|TYPE=OVERWRITEALL|N|12|Ex Version Num|TRUE|1|1|3|0|0|W|1|PSoC 1 Code|TRUE|103|1|16|3|" +
                         a + "|" + c + "|" + d +
                         "|M|7|PSoC 3 Cal Table|1|3|228|4|1|W|25|PSoC 2 Loader Rewriter|TRUE|2|2|64|1|" + e));
  // The CRC of joined hex text as four digits, the form the comparison prints for a section's
  // data.
  const auto crc = [](const std::string& hex) { return ToHexBytes(HexStringCrc(hex), 2); };
  const CliRun r = Check({"--check", new_pkg, "--against", old_pkg});
  EXPECT_EQ(r.code, kExitSuccess) << r.out;
  // The comparison ends the output: sections 12, 1 and 7 changed, 25 added, 10 removed. For
  // section 1, block 17 went from b to c and block 18 is new, so 2 of 3 blocks differ.
  const std::string against =
      "Against " + old_pkg + " (SHA-256 " + package::Sha256Hex(ReadFile(old_pkg)) + "):\n"
      "Code version: 1.02.03 -> 1.03.00\n"
      "Vexa version: not in the package (unchanged)\n"
      "Loaders: unchanged\n"
      "Header: type upgrade -> overwrite-all\n"
      "Sections: 1 added, 1 removed, 3 changed, 0 unchanged\n"
      "  changed     12  Ex Version Num: values 1 2 3 0 -> 1 3 0 0\n"
      "  changed      1  PSoC 1 Code: version 102 -> 103; place chip 1, blocks 16-17 -> chip 1, blocks 16-18; data: 2 "
      "of 3 blocks differ, CRC " + crc(a + b) + " -> " + crc(a + c + d) + "\n"
      "  changed      7  PSoC 3 Cal Table: place chip 3, blocks 224-227 -> chip 3, blocks 228-231\n"
      "  added       25  PSoC 2 Loader Rewriter: W, chip 2, block 64, version 2\n"
      "  removed     10  Checklists: W, chip 2, block 128, version 2\n";
  ASSERT_GE(r.out.size(), against.size());
  EXPECT_EQ(r.out.substr(r.out.size() - against.size()), against) << r.out;

  const CliRun j = Check({"--check", new_pkg, "--against", old_pkg, "--json"});
  EXPECT_EQ(j.code, kExitSuccess);
  EXPECT_TRUE(MatchesSchema("check.schema.json", j.out));
  const auto doc = nlohmann::json::parse(j.out)["against"];
  EXPECT_EQ(doc["identical"], false);
  // Only the type differs in the header; the product and format version are the same in both
  // packages.
  EXPECT_EQ(doc["header"], (nlohmann::json::array({{{"field", "type"}, {"old", "upgrade"}, {"new", "overwrite-all"}}})));
  std::vector<std::string> changes;
  for (const auto& s : doc["sections"]) changes.push_back(s["change"].get<std::string>() + " " + s["id"].dump());
  // JSON sections follow the text's order: changed sections first, then added, then removed.
  EXPECT_EQ(changes, (std::vector<std::string>{"changed 12", "changed 1", "changed 7", "added 25", "removed 10"}));
  // Section 1's change names its fields in this order: version, then place, then data.
  EXPECT_EQ(doc["sections"][1]["fields"], (nlohmann::json::array({"version", "place", "data"})));
  EXPECT_EQ(doc["sections"][1]["blocks_differ"], 2);
  EXPECT_EQ(doc["versions"]["code_version"]["old"], "1.02.03");

  // The same release: nothing changed.
  const CliRun same = Check({"--check", new_pkg, "--against", new_pkg});
  // A package compared with itself must report that every record is the same.
  EXPECT_EQ(same.code, kExitSuccess);
  EXPECT_NE(same.out.find("):\nNo change: every record is the same\n"), std::string::npos) << same.out;

  // An earlier release that cannot be compared with: exit 65, the package's
  // own check printed all the same.
  const std::string missing = (dir_.path() / "missing.pkg").string();
  // A package that fails its own format check, used as the earlier release.
  const std::string broken = dir_.Write("broken.pkg", Package("10|16|TYPE=UPGRADE|W|1|Code|TRUE|1|1|0|1|HEX127"));
  struct Case {
    std::string old;
    std::string problem;
  };
  // Each case: the earlier release, and the reason the comparison must give for not comparing with
  // it.
  const Case cases[] = {
      {missing, "Package file not found"},
      {broken, "it is refused: Hex line length not 128 (At line 12, in record 1 (W))"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.old);
    const CliRun t = Check({"--check", new_pkg, "--against", k.old});
    // The new package's own check still runs and passes in full; only the comparison fails, and
    // the run exits with its own code.
    EXPECT_EQ(t.code, kExitSnapshotUnreadable);
    EXPECT_EQ(t.out.rfind("Package OK\n", 0), 0u);
    EXPECT_NE(t.out.find("\nCannot compare with " + k.old + ": " + k.problem + "\n"), std::string::npos) << t.out;
    const CliRun tj = Check({"--check", new_pkg, "--against", k.old, "--json"});
    EXPECT_EQ(tj.code, kExitSnapshotUnreadable);
    EXPECT_TRUE(MatchesSchema("check.schema.json", tj.out));
    EXPECT_EQ(nlohmann::json::parse(tj.out)["against"]["problem"], k.problem);
  }
  // A refused package is not compared.
  const CliRun refused = Check({"--check", broken, "--against", old_pkg});
  // Here the refused package is the new one, so no comparison may be printed at all.
  EXPECT_EQ(refused.code, kExitPackageRefused);
  EXPECT_EQ(refused.out.find("Against"), std::string::npos) << refused.out;
}

// The session modes against the simulator process on a pseudo-terminal.
class SessionModes : public ::testing::Test {
 protected:
  // Sets APPDATA with setenv before any run starts, because CliProcess::Start copies this
  // process's environment, so every run of the fixture inherits the test's data folder.
  void SetUp() override {
    std::string error;
    // The program's data folder (update logs) lies in the test's folder.
    ::setenv("APPDATA", (dir_.path() / "data").string().c_str(), 1);
    // --dump makes the simulator write its command log and flash to dump.json when it stops, which
    // SimLog then reads.
    ASSERT_TRUE(sim_.Start(LAGUNOR_SIM, {"--dump", (dir_.path() / "dump.json").string()}, 10000, error)) << error;
    // Five CR LF lines; the third names update.pkg in the test's folder, which a test may rewrite
    // before a run.
    ini_ = dir_.Write("Lagunor_Update.ini", "1\r\n01.02.04\r\n" + (dir_.path() / "update.pkg").string() +
                                                "\r\nLagunor\r\n16\r\n");
    // One W record: section 1, version 3, chip 1, one block at 16, which the plan below shows as
    // v3 16-16.
    dir_.Write("update.pkg", Package("10|16|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  }
  // What the simulator was asked to do, once it has ended.
  std::string SimLog() {
    // Stopping first makes the simulator write its dump; in each test that calls it, SimLog is the
    // last use of the fixture's simulator.
    sim_.Stop();
    std::ifstream in(dir_.path() / "dump.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // A missing dump fails the test here, but the (empty) text is still returned so the caller's
    // counts fail with it.
    if (ss.str().find("\"log\"") == std::string::npos) ADD_FAILURE() << "the simulator wrote no dump";
    return ss.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search starts one character after the last find; e.g. Count(log, "\"cmd\": \"W\"")
    // gives the number of write commands the simulator logged.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  lagunor::testing::SimProcess sim_;
  std::string ini_;
};

TEST_F(SessionModes, InfoDescribesEveryChipAndWritesNothing) {
  const std::string trace = (dir_.path() / "trace.txt").string();
  // -q drops the status lines; --trace writes a packet-level record of the session that the
  // assertions below read.
  const CliRun r = RunCli({"--info", "--device", sim_.link(), "--yes", "-q", "--trace", trace});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  for (const char* line : {"Product ID:    16\n", "Serial number: 12345\n", "Code version:  1.02.03\n",
                           "Vexa version:  2.01.00\n", "Chips:         2\n", "Chip 1\n", "Chip 2\n",
                           "  Datamap:     block 248, 2 blocks\n",
                           "  Erase units: 8 x 1024 bytes, 7 x 8192 bytes, 63 x 65536 bytes\n",
                           "    PSoC 1 Code              1     16      96      102  E0C1\n",
                           // The identity rows show their values, not blocks.
                           "    Serial Num              17  serial number 12345, product 16\n",
                           "    Ex Version Num          12  version 1.02.03\n"}) {
    // Each expected line must appear verbatim, with its column padding.
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
  }
  EXPECT_EQ(r.out.find("status:"), std::string::npos) << "-q prints no status lines";

  // The trace must show the query to chip 0, the master's reply naming two chips and a datamap of
  // 2 blocks at 248, and a received escape-ACK pair.
  std::ifstream in(trace);
  std::stringstream t;
  t << in.rdbuf();
  EXPECT_NE(t.str().find("TX packet Q chip 0 (checksum ok)"), std::string::npos) << t.str();
  EXPECT_NE(t.str().find("RX packet C chip 0 chips 2 datamap 248+2 flags 01 (checksum ok)"), std::string::npos);
  EXPECT_NE(t.str().find("RX 1B <ACK>"), std::string::npos);

  // Reading only: no W command reached the simulator, and each of the two chips received an EOT.
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 0) << "--info writes nothing";
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2) << "both chips are told the session is over";
}

TEST_F(SessionModes, UpdateWritesThePackageAndReportsSuccess) {
  // --yes answers the connection question; the output must show the question and how it was
  // answered.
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
  // With a single --device each process calls its port port 1, so only the device's file name
  // keeps logs of side-by-side runs apart.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "Brenvale" / name)) << name;
}

TEST_F(SessionModes, VerifyAlwaysReadsBackEveryBlockWrittenAndSaysSo) {
  // 18 blocks written, as counted in the previous test; with --verify always every one is read
  // back.
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "--verify", "always"});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  // The first and the last block of the verification must both be reported.
  EXPECT_NE(r.out.find("Status: Verifying block 1 of 18\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Status: Verifying block 18 of 18\n"), std::string::npos) << r.out;
  EXPECT_LE(Count(r.out, "Verifying block"), 11) << "a line at every tenth of the way";
  // Read back: the package's block, the master's datamap block and chip 2's
  // erase unit, after the connection's datamap reads, the settings backup's
  // (the EEPROM's 4 blocks) and the unit's own.
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 18);
  EXPECT_EQ(Count(log, "\"cmd\": \"R\""), 4 + 4 + 15 + 18);
}

// One instrument, two programs: while an update runs on the instrument's
// pseudo-terminal, a second run through a link to it (as through
// /dev/serial/by-id/... beside /dev/ttyUSB0) is refused before it sends a
// byte, and says which process holds the port; the first update goes on
// undisturbed.
TEST_F(SessionModes, ASecondRunThroughAnotherPathToTheSameDeviceIsRefused) {
  // Blocks slow to program: the update is still writing when the second run
  // starts.
  lagunor::testing::SimProcess sim;
  // A simulator of its own that takes 250 ms to program each block, so the first update is still
  // writing when the second run starts.
  const std::string dump = (dir_.path() / "slow.json").string();
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--program-ms", "250", "--dump", dump}, 10000, error)) << error;
  // The canonical path of the simulator's link: the first run opens the device by it and the
  // second by the link, two names for one device.
  const std::string device = std::filesystem::canonical(sim.link()).string();
  // Fails if the link resolves to itself, since the test needs two different paths to one device.
  ASSERT_NE(device, sim.link());

  CliProcess first;
  // CliProcess instead of RunCli, so the test can act while the update is still running.
  ASSERT_TRUE(first.Start({"--ini", ini_, "--device", device, "--yes"}));
  const pid_t holder = first.pid();
  // Waits for the first update's write phase, so the port is held while the second run tries it.
  ASSERT_TRUE(first.WaitForOutput("Status: Updating ")) << first.Out();
  const std::string trace = (dir_.path() / "second.trace").string();
  // The second run's trace shows whether it sent anything at all.
  const CliRun second = RunCli({"--ini", ini_, "--device", sim.link(), "--yes", "--trace", trace});
  const CliRun done = first.Finish();

  EXPECT_EQ(second.code, kExitConnectionFailed) << second.out << second.err;
  // The refusal names the holder's process ID and program, and the path that process opened, not
  // the path the second run was given.
  EXPECT_NE(second.err.find("lagunor-update-cli: port 1 (" + sim.link() + "): in use by PID " +
                            std::to_string(holder) + " (lagunor-update-cli), which opened it as " + device + "\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(ReadFile(trace).find(" packet "), std::string::npos) << "the second run sent nothing:\n" << ReadFile(trace);

  EXPECT_EQ(done.code, kExitSuccess) << done.out << done.err;
  sim.Stop();
  const std::string log = ReadFile(dump);
  // The first run's query to each of the two chips; a second run that sent anything would add
  // more.
  EXPECT_EQ(Count(log, "\"cmd\": \"Q\""), 2) << "only the first run asked the instrument";
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 18) << "each block written once: no retries";
}

TEST_F(SessionModes, QuestionsWithoutATerminalStopTheRun) {
  // Standard input is /dev/null and no answer is given, so the program cannot ask its connection
  // question and stops.
  const CliRun r = RunCli({"--ini", ini_, "--device", sim_.link()});
  EXPECT_EQ(r.code, kExitUsage) << r.out << r.err;
  EXPECT_NE(r.err.find("run again with --yes or --no"), std::string::npos) << r.err;
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"Q\""), 0) << "nothing was asked of the instrument";
}

TEST_F(SessionModes, NoTheAnswerCancelsAndNoInstrumentIsAConnectionFailure) {
  // --no refuses the connection question, which leads to a second question, also answered from
  // --no, and the run ends as a connection failure.
  const CliRun cancelled = RunCli({"--ini", ini_, "--device", sim_.link(), "--no"});
  EXPECT_EQ(cancelled.code, kExitConnectionFailed) << cancelled.out << cancelled.err;
  EXPECT_NE(cancelled.out.find("-> No (--no)\n[Please connect Lagunor]\n"), std::string::npos) << cancelled.out;
  EXPECT_NE(cancelled.out.find("-> Cancel (--no)\n"), std::string::npos) << cancelled.out;

  // A device path that does not exist counts as not finding the instrument, with the program's
  // usual message.
  const CliRun absent = RunCli({"--ini", ini_, "--device", (dir_.path() / "no-such-tty").string(), "--yes", "-q"});
  EXPECT_EQ(absent.code, kExitConnectionFailed) << absent.out << absent.err;
  EXPECT_NE(absent.out.find("[Upload aborted] (error)\nError connecting to instrument:\nCan't find instrument on "
                            "any serial port.\nPlease close any programs which may be using a comm or serial "
                            "port.\n"),
            std::string::npos)
      << absent.out;
}

TEST_F(SessionModes, ConfigurationProblemsHaveTheirOwnCode) {
  // A missing ini and one with a wrong first line both exit with the configuration code; the
  // corrupt one is named with its file and line.
  EXPECT_EQ(RunCli({"--ini", (dir_.path() / "missing.ini").string(), "--yes"}).code, kExitConfiguration);
  const std::string corrupt = dir_.Write("corrupt.ini", "2\r\n");
  const CliRun r = RunCli({"--ini", corrupt, "--yes"});
  EXPECT_EQ(r.code, kExitConfiguration);
  EXPECT_NE(r.out.find("Initialization File Corrupt. Please Re-Download the update program."), std::string::npos);
  EXPECT_NE(r.out.find(corrupt + ", line 1: "), std::string::npos) << r.out;

  // An ini that names no package: the message names the ini read.
  const std::string empty = dir_.Write("no-package.ini", "1\r\n01.02.04\r\n\r\nLagunor\r\n16\r\n");
  // The third line is empty: no package. The plan and the update alike must stop on it with the
  // configuration code, naming the ini.
  for (const char* mode : {"--plan", "--yes"}) {
    const CliRun none = RunCli({mode, "--ini", empty, "--device", sim_.link()});
    EXPECT_EQ(none.code, kExitConfiguration) << mode;
    EXPECT_NE(none.err.find("the initialization file " + empty + " names no update package"), std::string::npos)
        << none.err;
  }
}

// SIGINT, SIGTERM and SIGHUP follow the windows' rules: while a session
// exchanges packets with the instrument they are refused and the run goes on
// to its own end.
TEST_F(SessionModes, ASignalDuringTheSessionIsRefusedAndTheRunEndsNormally) {
  // A slow line: the datamap reads keep the session busy for seconds.
  lagunor::testing::SimProcess slow;
  std::string error;
  // 2400 baud keeps the session busy exchanging packets for seconds after the connecting status
  // line.
  ASSERT_TRUE(slow.Start(LAGUNOR_SIM, {"--baud", "2400"}, 10000, error)) << error;
  // SIGINT is left out here; its effect while an update connects is tested below, with a different
  // outcome.
  for (int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    CliProcess cli;
    ASSERT_TRUE(cli.Start({"--info", "--device", slow.link(), "--yes"}));
    // The signal is sent only once the program says it is connecting, so it lands during the
    // session.
    ASSERT_TRUE(cli.WaitForOutput("status: Attempting Connection on Comm 1\n")) << cli.Out();
    cli.Signal(signo);
    const CliRun r = cli.Finish();
    // The signal is refused, so --info runs on to its normal end, prints the description and exits
    // with success.
    EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
    EXPECT_NE(r.out.find("[Connecting]\nConnecting. Please Wait.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Chips:         2\n"), std::string::npos) << r.out;
  }
}

// During an update's connection a signal stops the update before anything
// is written: the connection ends, the instrument is let go properly and the
// run ends as cancelled.
TEST_F(SessionModes, ASignalWhileAnUpdateConnectsCancelsItBeforeAnyWrite) {
  lagunor::testing::SimProcess slow;
  std::string error;
  const std::string dump = (dir_.path() / "slow-dump.json").string();
  // The same slow line, now with a dump, so the commands the instrument received can be counted
  // afterwards.
  ASSERT_TRUE(slow.Start(LAGUNOR_SIM, {"--baud", "2400", "--dump", dump}, 10000, error)) << error;
  CliProcess cli;
  ASSERT_TRUE(cli.Start({"--ini", ini_, "--device", slow.link(), "--yes"}));
  ASSERT_TRUE(cli.WaitForOutput("status: Attempting Connection on Comm 1\n")) << cli.Out();
  // SIGINT during an update's connection cancels the update before any write, with its own exit
  // code.
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  EXPECT_EQ(r.code, kExitCancelledBeforeWrite) << r.out << r.err;
  EXPECT_NE(r.err.find("the update stops once connected; nothing is written"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[Upload aborted] (error)\nUpload Canceled\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Upload Failed"), std::string::npos) << r.out;
  slow.Stop();
  const std::string log = ReadFile(dump);
  ASSERT_NE(log.find("\"log\""), std::string::npos) << "the simulator wrote no dump";
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 0) << "nothing written";
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2) << "both chips are told the session is over";
}

// Once connected, a signal lets the run release the instrument properly
// before it ends.
TEST_F(SessionModes, ASignalWhileLettingGoEndsAfterTheRelease) {
  CliProcess cli;
  // The fixture's own simulator at its normal speed.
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
  // A pseudo-terminal whose slave's name becomes standard input: the program sees a terminal and
  // asks its question instead of stopping with a usage error.
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  CliProcess cli;
  ASSERT_TRUE(cli.Start({"--ini", ini_, "--device", sim_.link()}, name));
  // The prompt is written to standard output, which is the file CliProcess reads, not the
  // terminal.
  ASSERT_TRUE(cli.WaitForOutput("Yes/No? [y/n] ")) << cli.Out();
  cli.Signal(SIGINT);
  // Both ends of the pseudo-terminal are closed only after the run has ended, so the slave stays
  // usable throughout.
  const CliRun r = cli.Finish();
  ::close(master);
  ::close(slave);
  EXPECT_EQ(r.code, kExitConnectionFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("-> No (interrupted)\n[Please connect Lagunor]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> Cancel (interrupted)\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(SimLog(), "\"cmd\": \"Q\""), 0);
}

// An instrument without a Vexa: no Vexa version is made up for it, in the
// text or in the JSON; the identity rows carry their values.
TEST(InfoIdentity, AnInstrumentWithoutAVexaHasNoVexaVersion) {
  TempDir dir;
  // One chip with rows 1, 12 and 17 only; row 17's version and start carry the product and serial
  // number.
  const std::string config = dir.Write(
      "no-vexa.json",
      R"({"chips": [{"datamap_start": 248, "datamap_blocks": 1,
                     "datamap": [{"id": 1, "version": 1, "start": 16, "length": 1},
                                 {"id": 12, "version": 1, "start": 4, "length": 7, "crc": 0},
                                 {"id": 17, "version": 259, "start": 4660, "length": 0, "crc": 0}]}]})");
  lagunor::testing::SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--config", config}, 10000, error)) << error;
  const CliRun text = RunCli({"--info", "--device", sim.link(), "--yes", "-q"});
  EXPECT_EQ(text.code, kExitSuccess) << text.out << text.err;
  // 259 = product 16 and 3 x 65536 on top of 4660.
  for (const char* line : {"Serial number: 201268\n", "Code version:  1.04.07\n", "Vexa version:  none\n",
                           "    Ex Version Num          12  version 1.04.07\n",
                           "    Serial Num              17  serial number 201268, product 16\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << text.out;
  }
  // No version may be made up for the absent section anywhere in the text output.
  EXPECT_EQ(text.out.find("0.00.00"), std::string::npos) << text.out;

  const CliRun json = RunCli({"--info", "--json", "--device", sim.link(), "--yes"});
  EXPECT_EQ(json.code, kExitSuccess) << json.err;
  ASSERT_TRUE(MatchesSchema("info.schema.json", json.out));
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["vexa_version_present"], false);
  EXPECT_EQ(doc["vexa_version"], "0.00.00");  // kept for readers of the field
  // Each row's value by ID; a row without a value field maps to JSON null.
  std::map<int, nlohmann::json> values;
  for (const auto& row : doc["chips"][0]["datamap"]) values[row["id"].get<int>()] = row.value("value", nlohmann::json());
  EXPECT_EQ(values[12], "1.04.07");
  EXPECT_EQ(values[17], "201268");
  EXPECT_TRUE(values[1].is_null()) << "a row with blocks carries no value";
}

// An instrument whose master refuses the end of the session: --info must not
// report success.
TEST(DisconnectFailure, InfoEndsWithItsOwnCode) {
  TempDir dir;
  // takes_eot false: the master refuses the end of the session, so --info must not end with
  // success although it printed the description.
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
  // Paths under the examples folder the build names.
  static std::string Example(const char* name) { return std::string(LAGUNOR_EXAMPLES) + "/" + name; }

  void SetUp() override {
    // The ini names the example package by its full path in the examples folder.
    ini_ = dir_.Write("Lagunor_Update.ini",
                      "1\r\n01.03.00\r\n" + Example("update.pkg") + "\r\nLagunor\r\n16\r\n");
  }
  // A simulated sample instrument with no line or programming time, its dump
  // in `dump`, and a link of its own name (the update log is named after it).
  bool StartSim(lagunor::testing::SimProcess& sim, const std::string& dump, const std::string& name,
                std::string& link) {
    std::string error;
    // The example instrument's configuration with its dump at `dump`; a start failure is reported
    // with ADD_FAILURE so callers can ASSERT on the result.
    if (!sim.Start(LAGUNOR_SIM,
                   {"--config", Example("instrument.json"), "--baud", "0", "--program-ms", "0", "--dump", dump},
                   10000, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // A symlink named `name` in the test's folder: runs open the simulator through it, so the port
    // name and the update log's name come from it.
    link = (dir_.path() / name).string();
    std::filesystem::create_symlink(sim.link(), link);
    return true;
  }
  // Passed to each run instead of changing this process's environment, so the fixture's data
  // folder applies only to runs given it.
  std::string Env() const { return "APPDATA=" + (dir_.path() / "data").string(); }
  // Each run uses one port, so its log is batch 1 of that port's name.
  std::filesystem::path Log(const std::string& name) const {
    return dir_.path() / "data" / "Brenvale" / ("UpdateBatch1-" + name + ".txt");
  }

  TempDir dir_;
  std::string ini_;
};

nlohmann::json ReadDump(const std::string& path) {
  std::ifstream in(path);
  // Parsed without exceptions: a missing or cut dump gives a discarded value, which callers check.
  return nlohmann::json::parse(in, nullptr, false);
}

// Datamap entries (id, version, start, length, crc) of a chip's datamap block
// in the simulator's final flash.
std::vector<std::array<int, 5>> Datamap(const nlohmann::json& dump, int chip, int block) {
  std::vector<std::array<int, 5>> entries;
  // The chip is counted from 0 here; the dump's flash lists blocks under their numbers as text
  // keys.
  const auto& blocks = dump["flash"][static_cast<std::size_t>(chip)];
  if (!blocks.contains(std::to_string(block))) return entries;
  const std::string hex = blocks[std::to_string(block)].get<std::string>();
  // One 16-bit field: four hex digits at hex offset `at`.
  auto field = [&](std::size_t at) { return std::stoi(hex.substr(at, 4), nullptr, 16); };
  // The block starts with the entry count, then five fields of four digits each, 20 digits an
  // entry; e.g. the second entry begins at digit 24.
  const int count = field(0);
  // Also stops when the block's text ends before the next entry would, so a large count cannot
  // read past it.
  for (int k = 0; k < count && 4 + 20 * (k + 1) <= static_cast<int>(hex.size()); ++k) {
    const std::size_t at = 4 + 20 * static_cast<std::size_t>(k);
    entries.push_back({field(at), field(at + 4), field(at + 8), field(at + 12), field(at + 16)});
  }
  return entries;
}

int Writes(const nlohmann::json& dump, const char* cmd, const char* answer = nullptr) {
  int n = 0;
  for (const auto& e : dump["log"]) {
    // A log entry counts when its command matches and, if an answer is given, when its answer
    // matches too; an entry without an answer counts as "".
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
  // The data folder is given through Env(), not through this process's environment.
  ASSERT_TRUE(cli.Start({"--ini", ini_, "--device", link, "--yes"}, "/dev/null", {Env()}));
  // The loader rewriter's restart pause (5 s) comes after its blocks.
  ASSERT_TRUE(cli.WaitForOutput("Status: Rewriting loader on Chip 2\n")) << cli.Out();
  // The signal while the loader is rewritten must be refused: the update carries on to success.
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("[Uploading]\nUploading. Please Wait.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("progress: 100% ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Upload Successful]\nFirmware upload successfully completed\n"), std::string::npos);

  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded()) << "no dump";
  // At least as many acknowledged writes as the package has blocks, and every write acknowledged.
  EXPECT_GE(Writes(d, "W", "ACK"), 1956) << "every block of the package at least";
  EXPECT_EQ(Writes(d, "W"), Writes(d, "W", "ACK"));
  EXPECT_EQ(Writes(d, "EOT"), 4) << "the rewriter's restart, then the end of the session on three chips";

  // The final datamap blocks: block 248 on the first chip, 16 on the second, 240 on the third
  // (chips counted from 0 here).
  const auto chip1 = Datamap(d, 0, 248);
  const auto code = std::find_if(chip1.begin(), chip1.end(), [](const auto& e) { return e[0] == 12; });
  ASSERT_NE(code, chip1.end()) << "no code version entry";
  // Fields 1-3 of section 12's entry: version, start and length.
  EXPECT_EQ((std::array<int, 3>{(*code)[1], (*code)[2], (*code)[3]}), (std::array<int, 3>{1, 3, 0}));
  const auto eeprom = std::find_if(chip1.begin(), chip1.end(), [](const auto& e) { return e[0] == 9; });
  ASSERT_NE(eeprom, chip1.end());
  // Field 1, the version, of section 9's entry in the master's datamap.
  EXPECT_EQ((*eeprom)[1], 40) << "the grown EEPROM record";
  const auto chip2 = Datamap(d, 1, 16);
  const auto loader = std::find_if(chip2.begin(), chip2.end(), [](const auto& e) { return e[0] == 20; });
  ASSERT_NE(loader, chip2.end());
  EXPECT_EQ((*loader)[1], 2);
  // Field 4 is the entry's CRC: version 2 goes with CRC 23F5, as in the review test above.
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
  // Four simulators and four links are all started before any run, so the four updates run at the
  // same time.
  lagunor::testing::SimProcess sims[kRuns];
  CliProcess clis[kRuns];
  std::string links[kRuns];
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "ttyLAG" + std::to_string(i + 1);
    ASSERT_TRUE(StartSim(sims[i], (dir_.path() / (name + ".json")).string(), name, links[i]));
  }
  for (int i = 0; i < kRuns; ++i) {
    // Each run has its own trace file; all four share one data folder.
    ASSERT_TRUE(clis[i].Start({"--ini", ini_, "--device", links[i], "--yes", "-q", "--trace",
                               (dir_.path() / ("trace" + std::to_string(i))).string()},
                              "/dev/null", {Env()}));
  }
  std::string first_log;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    // Finished in order; each simulator is stopped for its dump only once its own run has ended.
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
    // Three lines per W this instrument received plus three for the rewriter's EOT; records of
    // another run in this log would break the equation.
    EXPECT_EQ(lines, 3 * Writes(d, "W") + 3) << "the log lists exactly this run's records";
    if (i == 0) first_log = log;
    // All four instruments start from the same example, so every log must match the first one byte
    // for byte.
    EXPECT_EQ(log, first_log) << "the same update on the same instrument: the same log";
  }
  int logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data" / "Brenvale")) {
    // Only .txt files count: four logs, one per port.
    logs += entry.path().extension() == ".txt";
  }
  EXPECT_EQ(logs, kRuns);

  // One shared history: each run's record whole, none lost.
  const CliRun history = RunCli({"--history", "--json"}, {Env()});
  // One history shared by four concurrent runs: none may be lost or skipped as damaged.
  ASSERT_EQ(history.code, kExitSuccess) << history.err;
  EXPECT_EQ(history.err, "");
  const nlohmann::json doc = nlohmann::json::parse(history.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << history.out;
  EXPECT_TRUE(doc["skipped"].empty());
  std::set<std::string> ports;
  for (const auto& r : doc["records"]) {
    EXPECT_EQ(r["outcome"], "success");
    EXPECT_EQ(r["blocks_written"], doc["records"][0]["blocks_written"]) << "the same update";
    ports.insert(r["port"].get<std::string>());
  }
  EXPECT_EQ(doc["records"].size(), static_cast<std::size_t>(kRuns));
  // The ports recorded must be exactly the four links' paths.
  EXPECT_EQ(ports, std::set<std::string>(links, links + kRuns));
}

// Another process holds this port's update log: the run stops before it
// connects, and nothing reaches the instrument.
TEST_F(ExampleUpdate, ARunThatFindsItsLogHeldStopsBeforeConnecting) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  std::filesystem::create_directories(dir_.path() / "data" / "Brenvale");
  // The lock file beside the port's log; an exclusive flock held by this test stands for another
  // run.
  const std::string lock = Log("ttyLAG1").string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // LOCK_NB: fails at once instead of waiting if anything already holds the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock is released only after this run has ended.
  const CliRun r = RunCli({"--ini", ini_, "--device", link, "--yes"}, {Env()});
  ::close(fd);
  EXPECT_EQ(r.code, kExitUpdateLogBusy) << r.out << r.err;
  EXPECT_EQ(r.out.find("Connected?"), std::string::npos) << "stopped before connecting:\n" << r.out;
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  // The simulator's log is empty: not even the query went out.
  EXPECT_EQ(d["log"].size(), 0u) << "nothing reached the instrument";
  EXPECT_FALSE(std::filesystem::exists(Log("ttyLAG1")));
}

// A data folder that cannot be written is said to be one, by name, and the
// run stops before it connects (exit 4, nothing written); it is no update
// log held by another run (exit 8).
TEST_F(ExampleUpdate, ADataFolderThatCannotBeWrittenIsNamedAndTheRunStopsBeforeConnecting) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  // The data folder's place is taken by a file: no one can write there.
  std::filesystem::create_directories(dir_.path() / "data");
  // A file where the data folder's subfolder should be, so creating the folder fails.
  std::ofstream(dir_.path() / "data" / "Brenvale") << "not a folder";
  const CliRun r = RunCli({"--ini", ini_, "--device", link, "--yes", "--json"}, {Env()});
  EXPECT_EQ(r.code, kExitCancelledBeforeWrite) << r.out << r.err;
  EXPECT_NE(r.err.find("Data folder not writable"), std::string::npos) << r.err;
  // The message names the folder, with a trailing slash; no busy-log message may appear instead.
  EXPECT_NE(r.err.find("The data folder " + (dir_.path() / "data" / "Brenvale").string() + "/ cannot be written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Update log in use"), std::string::npos) << r.err;
  // The JSON output carries the outcome name in compact form.
  EXPECT_NE(r.out.find("\"outcome\":\"data_folder_not_writable\""), std::string::npos) << r.out;
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  EXPECT_EQ(d["log"].size(), 0u) << "nothing reached the instrument";
}

// Over a pseudo-terminal, a simulated instrument whose master claims a
// datamap larger than any can be: the connection fails with the system's
// messages, nothing is written, and standard error says why the description
// was refused.
TEST(HostileInstrumentOverAPty, AnImpossibleDescriptionIsExplainedOnStandardError) {
  TempDir dir;
  // datamap_blocks 20000 is more than the 10240 the program accepts, so the description is refused
  // after the query and before any read.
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
  // The query went out; no write and no read followed it.
  EXPECT_NE(log.str().find("\"cmd\": \"Q\""), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("\"cmd\": \"W\""), std::string::npos);
  EXPECT_EQ(log.str().find("\"cmd\": \"R\""), std::string::npos) << "no datamap block is read";
}

// The plan's block numbers per chip (from 1), from its JSON document.
std::map<int, std::vector<int>> PlannedWrites(const nlohmann::json& plan) {
  std::map<int, std::vector<int>> out;
  // Maps each chip's number (from 1) to the blocks its plan writes, in the plan's order.
  for (const auto& chip : plan["chips"]) out[chip["chip"].get<int>()] = chip["writes"].get<std::vector<int>>();
  return out;
}

// The simulator's 'W' commands per chip (from 1), in order.
std::map<int, std::vector<int>> LoggedWrites(const std::string& dump) {
  std::map<int, std::vector<int>> out;
  const auto doc = nlohmann::json::parse(dump);
  // The simulator counts chips from 0; adding 1 matches the plan's numbering.
  for (const auto& e : doc["log"])
    if (e["cmd"] == "W") out[e["chip"].get<int>() + 1].push_back(e["block"].get<int>());
  return out;
}

TEST_F(SessionModes, PlanSaysWhatTheUpdateWritesAndWritesNothing) {
  // Section 1 on chip 1 goes from version 102 at blocks 16-111 to version 3 at block 16.
  const CliRun text = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(text.code, kExitSuccess) << text.out << text.err;
  EXPECT_NE(text.out.find("Plan: the update would go ahead.\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("PSoC 1 Code            1  v102 16-111      -> v3 16-16"), std::string::npos) << text.out;

  const CliRun json = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(json.code, kExitSuccess) << json.err;
  ASSERT_TRUE(MatchesSchema("plan.schema.json", json.out));
  // With --json, standard output holds only the plan document; the connection question goes to
  // standard error.
  EXPECT_EQ(json.out.find("[Lagunor Connected?]"), std::string::npos) << "messages go to standard error";
  EXPECT_NE(json.err.find("[Lagunor Connected?]"), std::string::npos);
  const auto plan = nlohmann::json::parse(json.out);
  EXPECT_EQ(plan["outcome"], "update");
  EXPECT_EQ(plan["serial_number"], 12345);
  EXPECT_EQ(plan["port"], sim_.link());

  const CliRun update = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(update.code, kExitSuccess) << update.out << update.err;
  const std::string log = SimLog();
  // Equal maps mean the two plans sent no W, and the update's W commands per chip match the plan's
  // lists in order.
  EXPECT_EQ(LoggedWrites(log), PlannedWrites(plan)) << "the two plans wrote nothing; the update wrote what they said";
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 3 * 2) << "each run let both chips go, and nothing more";
}

// With the maker's key installed, the plan, the update's "plan" event and
// its status lines name the signer; without a signature the update stops
// before anything reaches the instrument.
TEST_F(SessionModes, TheSignerIsNamedInThePlanAndTheUpdateAndAnUnsignedPackageNeverReachesTheInstrument) {
  using lagunor::testing::SigningFixture;
  // The key ID, as in the check test: the last word of the public key's first line.
  const std::string first = lagunor::testing::SplitLines(SigningFixture("maker.pub"))[0];
  const std::string maker_id = first.substr(first.rfind(' ') + 1);
  // The signed fixture replaces the package the ini names, its signature beside it, and the key
  // goes in the data folder's trusted-keys folder.
  dir_.Write("update.pkg", SigningFixture("package.pkg"));
  dir_.Write("update.pkg.minisig", SigningFixture("package.pkg.minisig"));
  dir_.Write("data/Brenvale/trusted-keys/maker.pub", SigningFixture("maker.pub"));

  const CliRun text = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(text.code, kExitSuccess) << text.out << text.err;
  // The signer line must come directly before the plan's verdict.
  EXPECT_NE(text.out.find("Signature: signed by key " + maker_id + ", trusted comment: Brenvale release 1.02.03\n"
                          "Plan: the update would go ahead.\n"),
            std::string::npos)
      << text.out;
  const CliRun plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  ASSERT_TRUE(MatchesSchema("plan.schema.json", plan.out));
  const auto doc = nlohmann::json::parse(plan.out);
  EXPECT_EQ(doc["signature"]["key_id"], maker_id);
  EXPECT_EQ(doc["signature"]["trusted_comment"], "Brenvale release 1.02.03");

  const CliRun update = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(update.code, kExitSuccess) << update.err;
  // An update with --json writes one event per line; the schema checks each line.
  ASSERT_TRUE(MatchesSchema("event.schema.json", update.out, true));
  nlohmann::json event;
  std::istringstream lines(update.out);
  // The plan event is the one that carries the signature.
  for (std::string line; std::getline(lines, line);)
    if (nlohmann::json::parse(line)["event"] == "plan") event = nlohmann::json::parse(line);
  EXPECT_EQ(event["signature"]["key_id"], maker_id);
  EXPECT_EQ(event["signature"]["status"], "valid");
  EXPECT_NE(update.err.find("Package signed by key " + maker_id + " (Brenvale release 1.02.03)"), std::string::npos)
      << "the status line: " << update.err;

  // Without its signature file the package is refused before any connection.
  std::filesystem::remove(dir_.path() / "update.pkg.minisig");
  const CliRun refused = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(refused.code, kExitPackageRefused) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("Firmware update file is not signed."), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("Connected?"), std::string::npos) << "stopped before connecting:\n" << refused.out;
  // Only the signed update's writes appear, exactly as its plan listed them.
  EXPECT_EQ(LoggedWrites(SimLog()), PlannedWrites(doc)) << "only the signed update wrote, and what its plan said";
}

TEST_F(SessionModes, ARefusedPlanExitsAsTheUpdateWouldAndWritesNothing) {
  // Code 1.02.03 on the instrument, 1.02.02 in the package.
  dir_.Write("update.pkg", Package("10|16|TYPE=UPGRADE|N|12|Ex Version Num|TRUE|1|1|2|2|0"));
  // A plan whose package is older than the instrument's code exits as the update would, with the
  // refusal's message and box caption in the JSON.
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
  EXPECT_EQ(nlohmann::json::parse(info.out)["vexa_version_present"], true);

  const CliRun update = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes", "--verify", "always"});
  EXPECT_EQ(update.code, kExitSuccess) << update.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", update.out, true));
  std::vector<std::string> events;
  std::istringstream lines(update.out);
  for (std::string line; std::getline(lines, line);) {
    const auto e = nlohmann::json::parse(line);
    // Collapses runs of the same event, e.g. many progress lines count once, so the order of kinds
    // can be compared.
    if (events.empty() || events.back() != e["event"]) events.push_back(e["event"]);
    // Every event line must name the port.
    EXPECT_EQ(e["port"], sim_.link());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "plan", "progress", "verify", "outcome"}));
  // The search for '\n' starts before the final line break, so it finds the break before the last
  // line.
  const auto last = nlohmann::json::parse(update.out.substr(update.out.rfind('\n', update.out.size() - 2) + 1));
  EXPECT_EQ(last["outcome"], "success");
  EXPECT_EQ(last["exit_code"], 0);
  EXPECT_EQ(last["serial_number"], 12345);
}

// --package for the plan: a package that is not there is refused as the
// update refuses it; the ini's package is not looked at.
TEST_F(SessionModes, PlanTakesThePackageFromTheCommandLine) {
  // --package replaces the ini's package; a missing one is refused just as the update would refuse
  // it.
  const CliRun missing = RunCli({"--plan", "--ini", ini_, "--package", (dir_.path() / "none.pkg").string(), "--device",
                                 sim_.link(), "--yes", "-q"});
  EXPECT_EQ(missing.code, kExitPackageRefused) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("Couldn't find firmware update file!"), std::string::npos) << missing.out;

  // A package for product 4, while the ini says 16.
  const std::string other = dir_.Write("other.pkg", Package("10|4|TYPE=UPGRADE|W|1|PSoC 1 Code|TRUE|3|1|16|1|HEX"));
  const CliRun wrong = RunCli({"--plan", "--ini", ini_, "--package", other, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(wrong.code, kExitPackageRefused) << wrong.out << wrong.err;
  EXPECT_NE(wrong.out.find("Wrong Product ID"), std::string::npos) << wrong.out;
}

// The last line of `text` (without its line break).
std::string LastLine(const std::string& text) {
  std::string t = text;
  // Drops one trailing newline; if no other newline remains, the whole text is the last line.
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// The event lines of an update's --json output, by kind (the last of each).
std::map<std::string, nlohmann::json> Events(const std::string& out) {
  std::map<std::string, nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not JSON are skipped; a later event of a kind replaces an earlier one, and
    // one without an event name is kept under "".
    if (!e.is_discarded()) events[e.value("event", "")] = e;
  }
  return events;
}

// Every update ends with one line saying what it did; --json's outcome
// carries the same fields. A run that fails says so, and what it wrote.
TEST_F(SessionModes, EveryUpdateEndsWithItsSummaryInTextAndJson) {
  const CliRun text = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_EQ(text.code, kExitSuccess) << text.out << text.err;
  const std::string line = LastLine(text.out);
  // The summary must begin with its fixed fields; the duration that follows is not compared.
  EXPECT_EQ(line.rfind("Summary: updated; serial 12345; code 1.02.03 -> 1.02.03; Vexa 2.01.00 -> 2.01.00; "
                       "18 blocks written; ",
                       0),
            0u)
      << text.out;
  // The last 16 characters: the seconds unit and the verification state.
  EXPECT_EQ(line.substr(line.size() - 16), " s; not verified") << line;

  const CliRun json = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes", "--verify", "always"});
  EXPECT_EQ(json.code, kExitSuccess) << json.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", json.out, true));
  const nlohmann::json outcome = Events(json.out)["outcome"];
  // With --json the summary text also ends standard error, and equals the outcome's summary field.
  EXPECT_EQ(outcome["summary"], LastLine(json.err)) << "the line ends standard error";
  EXPECT_EQ(outcome["blocks_written"], 18);
  EXPECT_EQ(outcome["verified"], true);
  EXPECT_EQ(outcome["code_version_before"], "1.02.03");
  EXPECT_EQ(outcome["code_version_after"], "1.02.03");
  EXPECT_EQ(outcome["vexa_version_after"], "2.01.00");
  EXPECT_GT(outcome["duration_seconds"].get<double>(), 0.0);
  EXPECT_NE(outcome["summary"].get<std::string>().find("; 18 blocks written; "), std::string::npos);
  EXPECT_NE(outcome["summary"].get<std::string>().find("; verified"), std::string::npos);

  // No answer to the connection question: nothing read, nothing written.
  const CliRun refused = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--no"});
  // --no: a connection failure with nothing read and nothing written, so the before-versions and
  // the backup are null.
  EXPECT_EQ(refused.code, kExitConnectionFailed) << refused.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", refused.out, true));
  const nlohmann::json none = Events(refused.out)["outcome"];
  EXPECT_EQ(none["blocks_written"], 0);
  EXPECT_EQ(none["code_version_before"], nullptr);
  EXPECT_EQ(none["settings_backup"], nullptr);
  EXPECT_EQ(none["summary"].get<std::string>().rfind("Summary: connection failed; no instrument read; nothing written; ",
                                                      0),
            0u)
      << none;

  // A cable pulled after 5 writes.
  lagunor::testing::SimProcess cut;
  std::string error;
  // A simulator that goes silent after five writes: the update fails midway.
  ASSERT_TRUE(cut.Start(LAGUNOR_SIM, {"--fault", "silent-after-writes:5"}, 10000, error)) << error;
  const CliRun failed = RunCli({"--json", "--ini", ini_, "--device", cut.link(), "--yes"});
  EXPECT_EQ(failed.code, kExitUploadFailed) << failed.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", failed.out, true));
  const nlohmann::json lost = Events(failed.out)["outcome"];
  EXPECT_EQ(lost["outcome"], "upload_failed");
  EXPECT_EQ(lost["blocks_written"], 5);
  EXPECT_EQ(lost["verified"], false);
  EXPECT_EQ(lost["code_version_before"], "1.02.03");
  EXPECT_EQ(lost["code_version_after"], nullptr) << "not known: the run wrote and did not complete";
  EXPECT_EQ(lost["summary"].get<std::string>().rfind(
                "Summary: upload failed; serial 12345; code 1.02.03 -> not completed; Vexa 2.01.00 -> not completed; "
                "5 blocks written; ",
                0),
            0u)
      << lost;
  // The failure's summary ends standard error as well.
  EXPECT_EQ(LastLine(failed.err), lost["summary"]);
}

// The plan names the sections the instrument already holds; with
// --skip-if-current a stale instrument is updated, a current one is let go
// with nothing written.
TEST_F(SessionModes, SkipIfCurrentUpdatesAStaleInstrumentAndLeavesACurrentOneAlone) {
  // The first plan, before any update: the instrument holds none of the package's sections yet.
  const CliRun first_plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  ASSERT_TRUE(MatchesSchema("plan.schema.json", first_plan.out));
  const auto before = nlohmann::json::parse(first_plan.out);
  EXPECT_EQ(before["held_sections"], nlohmann::json::array());
  EXPECT_EQ(before["up_to_date"], false);

  // A stale instrument: the update runs despite --skip-if-current, and its plan event says so.
  const CliRun stale = RunCli({"--json", "--skip-if-current", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(stale.code, kExitSuccess) << stale.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", stale.out, true));
  auto events = Events(stale.out);
  EXPECT_EQ(events["outcome"]["outcome"], "success");
  EXPECT_EQ(events["plan"]["up_to_date"], false);
  EXPECT_EQ(events["plan"]["held_sections"], nlohmann::json::array());

  // After the update, the plan finds section 1 on chip 1 at version 3 already held.
  const CliRun second_plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  ASSERT_TRUE(MatchesSchema("plan.schema.json", second_plan.out));
  const auto after = nlohmann::json::parse(second_plan.out);
  EXPECT_EQ(after["up_to_date"], true);
  ASSERT_EQ(after["held_sections"].size(), 1u) << after["held_sections"];
  EXPECT_EQ(after["held_sections"][0]["chip"], 1);
  EXPECT_EQ(after["held_sections"][0]["id"], 1);
  EXPECT_EQ(after["held_sections"][0]["version"], 3);
  const CliRun plan_text = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes", "-q"});
  EXPECT_NE(plan_text.out.find("Held already at the same version and CRC: PSoC 1 Code (chip 1, section 1, v3, CRC "),
            std::string::npos)
      << plan_text.out;
  EXPECT_NE(plan_text.out.find("Already up to date: the update would change no datamap row"), std::string::npos);

  // Without the option the update runs as before: its plan event names the
  // sections it rewrites although the instrument holds them.
  const CliRun again = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes"});
  // The run without the option rewrites the held section and names it in its plan event.
  EXPECT_EQ(again.code, kExitSuccess) << again.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", again.out, true));
  events = Events(again.out);
  EXPECT_EQ(events["plan"]["up_to_date"], true);
  EXPECT_EQ(events["plan"]["held_sections"], after["held_sections"]);

  // With the option on a current instrument: nothing written, and a summary of its own instead of
  // success.
  const CliRun current = RunCli({"--skip-if-current", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(current.code, kExitSuccess) << current.out << current.err;
  EXPECT_NE(current.out.find("Already up to date: the instrument holds every section the package would write at the "
                             "same version and CRC (PSoC 1 Code on chip 1); nothing written.\n"),
            std::string::npos)
      << current.out;
  EXPECT_EQ(LastLine(current.out).rfind("Summary: already up to date; serial 12345; code 1.02.03 unchanged; ", 0), 0u)
      << current.out;
  EXPECT_EQ(current.out.find("Upload Successful"), std::string::npos) << current.out;
  const CliRun json = RunCli({"--json", "--skip-if-current", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(json.code, kExitSuccess);
  ASSERT_TRUE(MatchesSchema("event.schema.json", json.out, true));
  events = Events(json.out);
  // No plan event: the run ends before any transfer.
  EXPECT_EQ(events.count("plan"), 0u) << "nothing is transferred";
  EXPECT_EQ(events["outcome"]["outcome"], "already_up_to_date");
  EXPECT_EQ(events["outcome"]["blocks_written"], 0);
  EXPECT_EQ(events["outcome"]["up_to_date"], true);
  // The history names the run for what it was.
  std::ifstream history((dir_.path() / "data" / "Brenvale" / "history.jsonl").string());
  // The last non-empty line of the history is this run's record.
  std::string line, last;
  while (std::getline(history, line)) {
    if (!line.empty()) last = line;
  }
  EXPECT_EQ(nlohmann::json::parse(last, nullptr, false).value("outcome", ""), "already_up_to_date") << last;

  const std::string log = SimLog();
  // Of the seven runs (three plans, the stale update, the rerun, two skips), only the stale update
  // and the rerun wrote, 18 blocks each.
  EXPECT_EQ(Count(log, "\"cmd\": \"W\""), 2 * 18) << "the stale run and the one without the option wrote";
  // Each of the seven runs let both chips go.
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 7 * 2) << "every run let both chips go";
}

TEST(CommandLine, BackupAndPackageExcludeTheModesTheyDoNotGoWith) {
  // Options that need or exclude other modes; each combination must be a usage error.
  for (const auto& args : {std::vector<std::string>{"--backup", "--plan"},
                           std::vector<std::string>{"--backup", "x.pkg", "--info"},
                           std::vector<std::string>{"--backup", "--package", "x.pkg"},
                           std::vector<std::string>{"--backup", "--ports"},
                           std::vector<std::string>{"--package", "x.pkg", "--check", "x.pkg"},
                           std::vector<std::string>{"--package", "x.pkg", "--ports"},
                           std::vector<std::string>{"--skip-if-current", "--plan"},
                           std::vector<std::string>{"--skip-if-current", "--backup"},
                           std::vector<std::string>{"--no-backup", "--backup"},
                           std::vector<std::string>{"--no-backup", "--info"}}) {
    const CliRun r = RunCli(args);
    // Only the first two arguments are printed to name the failing case.
    EXPECT_EQ(r.code, kExitUsage) << args[0] << " " << args[1] << "\n" << r.out << r.err;
  }
}

// ---------------------------------------------------------------------------
// Snapshots (--snapshot FILE, --diff A B) of the example instrument.

class Snapshots : public ExampleUpdate {
 protected:
  // A path in the test's folder.
  std::string File(const std::string& name) const { return (dir_.path() / name).string(); }
  // Takes a snapshot of the instrument on `link` into `name`; ADD_FAILUREs
  // when the run fails.
  nlohmann::json Take(const std::string& link, const std::string& name, std::vector<std::string> extra = {}) {
    // A snapshot with -q and without --yes: the read-only run answers its own question.
    std::vector<std::string> args = {"--snapshot", File(name), "--device", link, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = RunCli(args, {Env()});
    EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
    // Parsed without exceptions: a missing file gives a discarded value.
    return nlohmann::json::parse(ReadFile(File(name)), nullptr, false);
  }
};

// A chip's blocks in a snapshot document: number -> hex.
std::map<int, std::string> SnapshotFlash(const nlohmann::json& chip) {
  // Keyed by block number; the snapshot's flash lists each block with its hex text.
  std::map<int, std::string> out;
  for (const auto& b : chip["flash"]) out[b["block"].get<int>()] = b["hex"].get<std::string>();
  return out;
}

// The block as the simulator's dump holds it (a block it does not list is erased).
std::string DumpBlock(const nlohmann::json& dump, int chip, int block) {
  const auto& blocks = dump["flash"][static_cast<std::size_t>(chip)];
  // 128 'F' digits: an erased block of 64 bytes of 0xFF.
  if (!blocks.contains(std::to_string(block))) return std::string(128, 'F');
  std::string hex = blocks[std::to_string(block)].get<std::string>();
  // Upper case, since the snapshot's hex is compared as text.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Without a terminal and without --yes the read-only runs answer the
// connection question themselves; the snapshot holds every block of every
// section and of the datamap exactly as the instrument holds it, and reads
// nothing else.
TEST_F(Snapshots, ASnapshotHoldsWhatTheInstrumentHoldsAndNothingIsWritten) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  // No --yes and no terminal: the run must answer itself and say why it may.
  const CliRun r = RunCli({"--snapshot", File("a.json"), "--device", link}, {Env()});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("[Lagunor Connected?]\nIs your Lagunor powered on and connected to a serial port on this "
                       "computer?\n-> Yes (no terminal; this run writes nothing)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("progress: 100% (2000/2000 blocks)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Snapshot written to " + File("a.json") + ": 3 chips, 14 datamap rows, 2000 blocks; 0 "
                       "sections whose CRCs do not match the datamap\n"),
            std::string::npos)
      << r.out;
  // No partial file may be left beside the snapshot.
  EXPECT_FALSE(std::filesystem::exists(File("a.json") + ".part"));
  const std::string text = ReadFile(File("a.json"));
  ASSERT_TRUE(MatchesSchema("snapshot.schema.json", text));
  const nlohmann::json snap = nlohmann::json::parse(text);
  EXPECT_EQ(snap["serial_number"], 12345);
  EXPECT_EQ(snap["port"], link);

  // The other read-only modes need no --yes either.
  const CliRun info = RunCli({"--info", "--device", link, "-q"}, {Env()});
  EXPECT_EQ(info.code, kExitSuccess) << "--info needs no --yes either:\n" << info.out << info.err;
  const CliRun plan = RunCli({"--plan", "--ini", ini_, "--device", link, "-q"}, {Env()});
  EXPECT_EQ(plan.code, kExitSuccess) << "nor --plan:\n" << plan.out << plan.err;
  EXPECT_NE(plan.out.find("Plan: the update would go ahead.\n"), std::string::npos) << plan.out;
  const CliRun backup = RunCli({"--backup", File("settings.pkg"), "--ini", ini_, "--device", link, "-q"}, {Env()});
  EXPECT_EQ(backup.code, kExitSuccess) << "nor --backup:\n" << backup.out << backup.err;

  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  EXPECT_EQ(Writes(d, "W"), 0);
  ASSERT_EQ(snap["chips"].size(), 3u);
  int compared = 0;
  for (const auto& chip : snap["chips"]) {
    const int c = chip["chip"].get<int>() - 1;
    SCOPED_TRACE(c + 1);
    const std::map<int, std::string> flash = SnapshotFlash(chip);
    std::set<int> covered;
    // The datamap's own blocks belong to what must be read.
    for (int b = chip["datamap_start"]; b < chip["datamap_start"].get<int>() + chip["datamap_blocks"].get<int>(); ++b)
      covered.insert(b);
    for (const auto& row : chip["datamap"]) {
      SCOPED_TRACE(row.dump());
      // Identity rows carry values, not blocks, so they add nothing to the covered set.
      if (row["identity"] == true) {
        EXPECT_FALSE(row.contains("crc_computed")) << "identity rows carry values, not blocks";
        continue;
      }
      EXPECT_EQ(row["crc_matches"], true);
      EXPECT_EQ(row["crc_computed"], row["crc"]);
      // Every other row covers blocks start to start + length - 1.
      for (int b = row["start"]; b < row["start"].get<int>() + row["length"].get<int>(); ++b) covered.insert(b);
    }
    std::set<int> held;
    for (const auto& [block, hex] : flash) {
      held.insert(block);
      // Each block the snapshot holds must equal the simulator's final flash, erased or not.
      EXPECT_EQ(hex, DumpBlock(d, c, block)) << "block " << block;
      ++compared;
    }
    // The snapshot holds exactly the covered blocks: none missing, none extra.
    EXPECT_EQ(held, covered) << "the datamap's and the sections' blocks, and no other";
    // The snapshot's session ends with the master's end of transmission.
    for (const auto& e : d["log"]) {
      // Only reads before chip 0's EOT belong to the snapshot's session; later entries come from
      // the runs after it.
      if (e["cmd"] == "EOT" && e["chip"] == 0) break;
      if (e["cmd"] == "R" && e["chip"] == c) EXPECT_EQ(covered.count(e["block"].get<int>()), 1u) << e.dump();
    }
  }
  // 2000 blocks compared over the three chips.
  EXPECT_EQ(compared, 2000);
}

// A snapshot before and one after the example update differ in exactly the
// sections the plan said the update would change.
TEST_F(Snapshots, BeforeAndAfterTheUpdateDifferInExactlyThePlannedSections) {
  lagunor::testing::SimProcess sim;
  std::string link;
  ASSERT_TRUE(StartSim(sim, (dir_.path() / "dump.json").string(), "ttyLAG1", link));
  const CliRun plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", link, "--yes"}, {Env()});
  ASSERT_EQ(plan.code, kExitSuccess) << plan.err;
  std::set<std::pair<int, int>> planned;
  std::set<std::string> decisions;
  const nlohmann::json plan_doc = nlohmann::json::parse(plan.out);
  // Every section whose plan decision is not keep, as (chip, ID) pairs, and the kinds of decision
  // seen.
  for (const auto& chip : plan_doc["chips"]) {
    for (const auto& s : chip["sections"]) {
      if (s["decision"] == "keep") continue;
      planned.insert({chip["chip"].get<int>(), s["id"].get<int>()});
      decisions.insert(s["decision"].get<std::string>());
    }
  }
  EXPECT_EQ(decisions, (std::set<std::string>{"move", "row", "write"})) << "the example changes sections every way";

  Take(link, "before.json");
  // Snapshots bracket the update, so --diff must show exactly the sections the plan named.
  const CliRun update = RunCli({"--ini", ini_, "--device", link, "--yes", "-q"}, {Env()});
  ASSERT_EQ(update.code, kExitSuccess) << update.out << update.err;
  Take(link, "after.json");

  const CliRun diff = RunCli({"--diff", File("before.json"), File("after.json"), "--json"});
  ASSERT_EQ(diff.code, kExitSuccess) << diff.err;
  ASSERT_TRUE(MatchesSchema("diff.schema.json", diff.out));
  const nlohmann::json doc = nlohmann::json::parse(diff.out);
  EXPECT_EQ(doc["identical"], false);
  std::set<std::pair<int, int>> changed;
  // The diff's changed sections as (chip, ID) pairs.
  for (const auto& chip : doc["chips"])
    for (const auto& s : chip["sections"]) changed.insert({chip["chip"].get<int>(), s["id"].get<int>()});
  EXPECT_EQ(changed, planned);

  const CliRun text = RunCli({"--diff", File("before.json"), File("after.json")});
  EXPECT_EQ(text.code, kExitSuccess);
  EXPECT_NE(text.out.find("code_version: 1.02.03 -> 1.03.00\n"), std::string::npos) << text.out;
  // A moved section: its old blocks were read only in the first snapshot and its new ones only in
  // the second.
  EXPECT_NE(text.out.find("  PSoC 3 Cal Table (ID 7): changed: start 224 -> 228; read only in the first: 224-227 "
                          "(4 blocks); read only in the second: 228-231 (4 blocks)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("8 sections changed on 3 chips.\n"), std::string::npos) << text.out;
  const CliRun same = RunCli({"--diff", File("after.json"), File("after.json")});
  EXPECT_EQ(same.code, kExitSuccess);
  EXPECT_NE(same.out.find("No differences.\n"), std::string::npos) << same.out;
}

// With --json the reading reports itself as the update does, one event a
// line; a file that cannot be written stops the run before it connects.
TEST_F(Snapshots, JsonReportsProgressAndTheOutcomeAndAnUnwritableFileStopsFirst) {
  lagunor::testing::SimProcess sim;
  std::string link;
  const std::string dump = (dir_.path() / "dump.json").string();
  ASSERT_TRUE(StartSim(sim, dump, "ttyLAG1", link));
  const CliRun r = RunCli({"--snapshot", File("a.json"), "--device", link, "--json"}, {Env()});
  EXPECT_EQ(r.code, kExitSuccess) << r.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", r.out, true));
  std::vector<std::string> events;
  nlohmann::json last_progress, last;
  std::istringstream lines(r.out);
  // Collapses repeated kinds while keeping the last progress line and the very last line.
  for (std::string line; std::getline(lines, line);) {
    last = nlohmann::json::parse(line);
    if (events.empty() || events.back() != last["event"]) events.push_back(last["event"]);
    if (last["event"] == "progress") last_progress = last;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "outcome"}));
  EXPECT_EQ(last_progress["done"], 2000);
  EXPECT_EQ(last_progress["percent"], 100);
  EXPECT_EQ(last["outcome"], "success");
  EXPECT_EQ(last["serial_number"], 12345);
  EXPECT_TRUE(MatchesSchema("snapshot.schema.json", ReadFile(File("a.json"))));

  // The folder does not exist, so the file cannot be written; the run stops before any query.
  const CliRun bad = RunCli({"--snapshot", File("no-such-folder/a.json"), "--device", link, "--yes"}, {Env()});
  EXPECT_EQ(bad.code, kExitUsage);
  EXPECT_NE(bad.err.find("cannot write the snapshot file"), std::string::npos) << bad.err;
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  int queries = 0;
  // Counts queries to the master: the refused run must not have asked anything.
  for (const auto& e : d["log"]) queries += e["cmd"] == "Q" && e["chip"] == 0;
  EXPECT_EQ(queries, 1) << "only the first run asked the instrument anything";
}

// An instrument seen in the field, played by the simulator from its
// snapshot: a snapshot of it is the first one again, and the update plans
// for it what it plans for the instrument itself.
TEST_F(Snapshots, TheSimulatorPlaysAnInstrumentFromItsSnapshot) {
  lagunor::testing::SimProcess field;
  std::string link;
  ASSERT_TRUE(StartSim(field, (dir_.path() / "dump.json").string(), "ttyLAG1", link));
  // The field instrument's snapshot and plan, to compare with the played one's.
  nlohmann::json first = Take(link, "field.json");
  const CliRun field_plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", link, "--yes"}, {Env()});
  ASSERT_EQ(field_plan.code, kExitSuccess) << field_plan.err;

  lagunor::testing::SimProcess played;
  std::string error;
  // A second simulator built from that snapshot, without line or programming time.
  ASSERT_TRUE(played.Start(LAGUNOR_SIM, {"--snapshot", File("field.json"), "--baud", "0", "--program-ms", "0"}, 10000,
                           error))
      << error;
  nlohmann::json again = Take(played.link(), "again.json");
  ASSERT_FALSE(first.is_discarded() || again.is_discarded());
  EXPECT_EQ(again["port"], played.link());
  // Only the port differs between the two snapshots and the two plans.
  first.erase("port");
  again.erase("port");
  EXPECT_EQ(again, first) << "every chip's description, row and block as the first snapshot holds them";

  const CliRun played_plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", played.link(), "--yes"}, {Env()});
  ASSERT_EQ(played_plan.code, kExitSuccess) << played_plan.err;
  nlohmann::json a = nlohmann::json::parse(field_plan.out), b = nlohmann::json::parse(played_plan.out);
  a.erase("port");
  b.erase("port");
  EXPECT_EQ(a, b);
}

// A datamap that does not add up: the snapshot says which sections, and
// reads nothing beyond the chip.
TEST(SnapshotOfAHostileDatamap, NamesTheSectionsThatDoNotAddUp) {
  TempDir dir;
  // One chip of 256 random blocks; section 5 runs from 250 past the chip's end and section 11
  // states a CRC its blocks do not have.
  const std::string config = dir.Write("hostile.json", R"({"baud": 0, "block_program_ms": 0, "chips": [{
      "datamap_start": 248, "datamap_blocks": 1, "flash": [{"start": 0, "count": 256, "random": 7}],
      "datamap": [{"id": 1, "version": 1, "start": 16, "length": 4},
                  {"id": 5, "version": 1, "start": 250, "length": 10, "crc": "0x1234"},
                  {"id": 11, "version": 1, "start": 20, "length": 2, "crc": "0xBEEF"},
                  {"id": 17, "version": "0x0100", "start": 12345, "length": 0, "crc": 0}]}]})");
  const std::string dump = (dir.path() / "dump.json").string();
  lagunor::testing::SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--config", config, "--dump", dump}, 10000, error)) << error;
  const std::string file = (dir.path() / "h.json").string();
  const CliRun r = RunCli({"--snapshot", file, "--device", sim.link(), "-q"});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  // 13 blocks read: 1 datamap block, 4 of section 1, the 6 of section 5 that lie on the chip, and
  // 2 of section 11.
  EXPECT_NE(r.out.find("Snapshot written to " + file + ": 1 chip, 4 datamap rows, 13 blocks; 1 section whose CRC "
                       "does not match the datamap\n"
                       "  chip 1: PSoC 1 Cal Table (ID 5): blocks 250+10 run off the chip's 256 blocks\n"
                       "  chip 1: Vexa Code (ID 11): CRC BEEF in the datamap, "),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(MatchesSchema("snapshot.schema.json", ReadFile(file)));
  const nlohmann::json rows = nlohmann::json::parse(ReadFile(file))["chips"][0]["datamap"];
  // rows[1] is section 5, off the chip, so it gets no computed CRC; rows[2] is section 11, whose
  // CRC does not match.
  EXPECT_EQ(rows[1]["on_chip"], false);
  EXPECT_FALSE(rows[1].contains("crc_computed"));
  EXPECT_EQ(rows[2]["crc_matches"], false);
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  for (const auto& e : d["log"]) {
    // Every read stays below block 256, and no command was refused.
    if (e["cmd"] == "R") EXPECT_LT(e["block"].get<int>(), 256) << e.dump();
    EXPECT_NE(e["answer"], "NAK") << e.dump();
  }
}

// Ctrl-C while the blocks are read: the reading stops, the instrument is
// let go properly and no file is written.
TEST_F(SessionModes, ASignalStopsALongSnapshotAndWritesNothing) {
  const std::string file = (dir_.path() / "all.json").string();
  CliProcess cli;
  // --all-blocks on the fixture's two-chip instrument: 65792 blocks, far more than can be read
  // before the signal.
  ASSERT_TRUE(cli.Start({"--snapshot", file, "--all-blocks", "--device", sim_.link()}));
  // Waits for the first progress line, so the signal lands while reading.
  ASSERT_TRUE(cli.WaitForOutput("progress: 0% (0/65792 blocks)\n")) << cli.Out();
  cli.Signal(SIGINT);
  const CliRun r = cli.Finish();
  EXPECT_EQ(r.code, kExitCancelledBeforeWrite) << r.out << r.err;
  EXPECT_NE(r.err.find("the reading was stopped; no snapshot written"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "\"cmd\": \"EOT\""), 2) << "both chips are told the session is over";
  // Fewer than 1000 reads of the 65792.
  EXPECT_LT(Count(log, "\"cmd\": \"R\""), 1000) << "the reading stopped long before its end";
}

// --all-blocks reads every block of every chip.
TEST(SnapshotAllBlocks, EveryBlockOfEveryChipAsTheInstrumentHoldsIt) {
  TempDir dir;
  // Two chips: 200 random blocks on the first, 50 blocks of one fill on the second; the snapshot
  // must hold all 256 blocks of each, erased ones too.
  const std::string config = dir.Write("two-chips.json", R"({"baud": 0, "block_program_ms": 0, "chips": [
      {"datamap_start": 248, "datamap_blocks": 1, "flash": [{"start": 0, "count": 200, "random": 3}],
       "datamap": [{"id": 1, "version": 1, "start": 16, "length": 8}, {"id": 17, "version": 256, "start": 7}]},
      {"datamap_start": 0, "datamap_blocks": 1, "flash": [{"start": 100, "count": 50, "fill": "A55A"}],
       "datamap": [{"id": 2, "version": 1, "start": 100, "length": 50}]}]})");
  const std::string dump = (dir.path() / "dump.json").string();
  lagunor::testing::SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(LAGUNOR_SIM, {"--config", config, "--dump", dump}, 10000, error)) << error;
  const std::string file = (dir.path() / "all.json").string();
  const CliRun r = RunCli({"--snapshot", file, "--all-blocks", "--device", sim.link()});
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  // 512 = 2 chips x 256 blocks.
  EXPECT_NE(r.out.find("progress: 100% (512/512 blocks)\n"), std::string::npos) << r.out;
  const std::string text = ReadFile(file);
  ASSERT_TRUE(MatchesSchema("snapshot.schema.json", text));
  const nlohmann::json snap = nlohmann::json::parse(text);
  EXPECT_EQ(snap["all_blocks"], true);
  sim.Stop();
  const nlohmann::json d = ReadDump(dump);
  ASSERT_FALSE(d.is_discarded());
  for (const auto& chip : snap["chips"]) {
    const std::map<int, std::string> flash = SnapshotFlash(chip);
    ASSERT_EQ(flash.size(), 256u);
    for (const auto& [block, hex] : flash) EXPECT_EQ(hex, DumpBlock(d, chip["chip"].get<int>() - 1, block)) << block;
  }
}

// A file that is damaged, cut short or not a snapshot at all is refused with
// what is wrong with it, never a crash; the schema refuses the same files.
TEST(SnapshotDiff, DamagedOrForeignFilesAreRefusedWithAReason) {
  TempDir dir;
  // A minimal snapshot: one chip, one row, one block whose hex is set below.
  const nlohmann::json good = nlohmann::json::parse(R"({
    "schema": "lagunor-update/snapshot/1", "program": "lagunor-update-cli 0", "port": "/dev/ttyUSB0",
    "all_blocks": false, "product_id": 16, "serial_number": 12345, "code_version": "1.02.03",
    "vexa_version": "0.00.00", "chip_count": 1,
    "chips": [{"chip": 1, "present": true, "blocks": 256, "datamap_start": 248, "datamap_blocks": 1,
               "takes_eot": true, "erase_units": false, "erase_unit_bytes": [],
               "datamap": [{"id": 1, "name": "PSoC 1 Code", "version": 1, "start": 16, "length": 1, "crc": 0,
                            "identity": false, "on_chip": true, "crc_computed": 0, "crc_matches": true}],
               "flash": [{"block": 16, "hex": ""}]}]})");
  nlohmann::json base = good;  // with the block's 64 bytes
  // 128 hex digits for the 64 bytes.
  base["chips"][0]["flash"][0]["hex"] = std::string(128, 'A');
  const std::string base_path = dir.Write("good.json", base.dump());
  ASSERT_TRUE(MatchesSchema("snapshot.schema.json", base.dump()));
  const CliRun ok = RunCli({"--diff", base_path, base_path});
  ASSERT_EQ(ok.code, kExitSuccess) << ok.err;
  EXPECT_NE(ok.out.find("No differences."), std::string::npos);

  struct Case {
    const char* name;
    std::function<std::string()> text;  // nullptr: no file
    const char* reason;
    bool schema_sees_it = true;  // the schema cannot relate a block to the chip's size
  };
  // Builds a case's text from base: the value at the JSON pointer replaced, or removed when given
  // the discarded marker.
  auto changed = [&](const char* pointer, nlohmann::json value) {
    return [=] {
      nlohmann::json doc = base;
      const nlohmann::json::json_pointer at(pointer);
      if (value.is_discarded()) {
        // Removal: erases the pointer's last token from its parent.
        doc[at.parent_pointer()].erase(at.back());
      } else {
        doc[at] = value;
      }
      return doc.dump();
    };
  };
  // A discarded value as the removal marker; no real replacement value is discarded.
  const nlohmann::json remove(nlohmann::json::value_t::discarded);
  // Each reason must appear on standard error; schema_sees_it is false where the schema cannot
  // refuse the file.
  const std::vector<Case> cases = {
      {"no such file", nullptr, "cannot read the snapshot"},
      {"an empty file", [] { return std::string(); }, "not a JSON document"},
      {"cut short", [&] { return base.dump().substr(0, 300); }, "not a JSON document"},
      {"another document", [] { return std::string(R"({"schema": "lagunor-update/info/1", "chips": []})"); },
       "it is a \"lagunor-update/info/1\" document, not a snapshot"},
      {"no schema", changed("/schema", remove), "the document has no \"schema\""},
      {"a later version", changed("/schema", "lagunor-update/snapshot/2"), "it is a snapshot of another version"},
      {"a version that is no version", changed("/code_version", "one"), "snapshot.code_version"},
      {"chips is no array", changed("/chips", 1), "snapshot.chips: must be an array"},
      {"a block off the chip", changed("/chips/0/flash/0/block", 256), "256 lies outside the chip's 256 blocks", false},
      {"a block of 63 bytes", changed("/chips/0/flash/0/hex", std::string(126, 'A')),
       "chips[0].flash[0].hex: must be 128 hexadecimal digits"},
      {"bytes that are no hex", changed("/chips/0/flash/0/hex", std::string(127, 'A') + "G"),
       "no hexadecimal digit"},
      {"a row without an ID", changed("/chips/0/datamap/0/id", remove), "chips[0].datamap[0]: \"id\" is missing"},
      {"an ID beyond 16 bits", changed("/chips/0/datamap/0/id", 70000), "chips[0].datamap[0].id: must be at most 65535"},
      {"a chip number as text", changed("/chips/0/chip", "1"), "chips[0].chip: must be an integer"},
      {"nested 300,000 arrays deep",
       [&] {
         std::string text = base.dump();
         // Inserted before the closing brace: 300,000 nested arrays as an extra field.
         text.insert(text.size() - 1, ",\"x\":" + std::string(300000, '[') + std::string(300000, ']'));
         return text;
       },
       "not a snapshot (nested deeper than 64 arrays and objects)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without text uses a path that is never written.
    const std::string path = c.text ? dir.Write("bad.json", c.text()) : (dir.path() / "missing.json").string();
    // Each bad file is tried in both positions, in text and in JSON mode.
    for (const auto& args : {std::vector<std::string>{"--diff", base_path, path},
                             std::vector<std::string>{"--diff", path, base_path, "--json"}}) {
      const CliRun r = RunCli(args);
      EXPECT_EQ(r.code, kExitSnapshotUnreadable);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // Only parseable texts go to the schema, and those it can judge must be refused by it too.
    if (c.text && c.schema_sees_it && nlohmann::json::accept(c.text())) {
      EXPECT_FALSE(MatchesSchema("snapshot.schema.json", c.text()));
    }
  }
}

// ---------------------------------------------------------------------------
// Ports that do not work: --ports and the lines after a failed search.

// A pseudo-terminal whose far end is the port under test; the test keeps only
// the master side, so nobody else holds the device unless a test says so.
class PtyDevice {
 public:
  PtyDevice() {
    // O_NOCTTY: opening the master does not make it this process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // On any failure path_ stays empty, which PortProblems checks before use.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
  }
  ~PtyDevice() {
    // Closing the master ends the pseudo-terminal.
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
    // Waits up to 500 x 10 ms = 5 s for it to end on its own, then kills and reaps it.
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
    // Close-on-exec pipes: the child keeps only the ends duplicated onto its standard input and
    // output.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // in[0] becomes its standard input and out[1] its standard output; standard error is
    // inherited.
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
    // This side's copies of the child's ends are closed above, so out[0] reads end of file once
    // the child exits; the write end stays open until the destructor.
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
    // Reads until "ready\n" arrives; each wait lasts up to 10 s, and end of file or a timeout ends
    // the loop.
    while (said.find("ready\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Without ready, the child is left for the destructor to end.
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
    // As root, the program and the holder both run as nobody through setpriv, so the ports' modes
    // apply to them.
    if (::geteuid() == 0) {
      runner_ = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
      // A probe run: if the program cannot be run as nobody, the test is skipped with the reason.
      const CliRun probe = RunCli({"--version"}, {}, runner_);
      if (probe.code != kExitSuccess) {
        GTEST_SKIP() << "running as root, and cannot run the program as nobody through setpriv: " << probe.err;
      }
    }
    // Three pseudo-terminals, for the free, held and denied ports.
    ASSERT_FALSE(free_.path().empty() || held_.path().empty() || denied_.path().empty()) << "no pseudo-terminal";
    // Open to everyone, but claimed by another program; and closed to all.
    ASSERT_EQ(::chmod(free_.path().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(held_.path().c_str(), 0666), 0);
    // Mode 0000: no user but root may open it.
    ASSERT_EQ(::chmod(denied_.path().c_str(), 0000), 0);
    std::string error;
    // The holder runs through the same runner_ as the program.
    ASSERT_TRUE(holder_.Start(held_.path(), runner_, error)) << error;
  }

  std::vector<std::string> Devices() const {
    // Four ports in a fixed order: free, held, denied, missing; the expected port numbers follow
    // it.
    return {"--device", free_.path(), "--device", held_.path(), "--device", denied_.path(), "--device", kMissing};
  }
  // The holder's process ID and name, as the program must name them.
  std::string InUse() const { return "in use by PID " + std::to_string(holder_.pid()) + " (port-holder)"; }

  // A path that exists on no machine.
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
  // --ports exits with success even when ports do not open.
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
  // The same arguments with --json added.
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
  // Each port's expected status and errno: none, EBUSY, EACCES, ENOENT.
  const std::vector<Expected> expected = {{free_.path(), "opens", nullptr},
                                          {held_.path(), "in_use", EBUSY},
                                          {denied_.path(), "permission_denied", EACCES},
                                          {kMissing, "does_not_exist", ENOENT}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].device);
    const nlohmann::json& port = doc["ports"][i];
    // Port numbers count from 1.
    EXPECT_EQ(port["port"], i + 1);
    EXPECT_EQ(port["device"], expected[i].device);
    EXPECT_EQ(port["status"], expected[i].status);
    EXPECT_EQ(port["opens"], expected[i].status == "opens");
    EXPECT_EQ(port["errno"], expected[i].error);
    EXPECT_EQ(port["usb"], nullptr) << "a pseudo-terminal is no USB adapter";
  }
  EXPECT_EQ(doc["ports"][1]["reason"], InUse());
  // The holder, by process ID and name, as the JSON lists it.
  EXPECT_EQ(doc["ports"][1]["holders"], nlohmann::json::parse(R"([{"pid": )" + std::to_string(holder_.pid()) +
                                                              R"(, "name": "port-holder"}])"));
  EXPECT_EQ(doc["ports"][2]["reason"], kDenied);
}

// A search that finds no instrument: the message and the exit code stay as
// they are, and standard error says why each port of the table did not open.
// The list's heading says where the port table came from, in the same words
// on every system.
TEST(PortsMode, TheHeadingNamesWhereThePortTableComesFrom) {
  constexpr const char* kMissing = "/dev/ttyLAGUNOR-no-such-port";
  struct Case {
    std::vector<std::string> args, env;
    const char* heading;
  };
  // --device wins over LAGUNOR_PORTS; an empty LAGUNOR_PORTS falls back to the machine's own
  // ports.
  const std::vector<Case> cases = {
      {{"--ports", "--device", kMissing}, {"LAGUNOR_PORTS=/dev/ttyLAGUNOR-other"}, "Ports given with --device:\n"},
      {{"--ports"}, {std::string("LAGUNOR_PORTS=") + kMissing}, "Ports given in LAGUNOR_PORTS:\n"},
      {{"--ports"}, {"LAGUNOR_PORTS="}, "Serial ports of this machine:\n"},
  };
  for (const Case& c : cases) {
    const CliRun r = RunCli(c.args, c.env);
    EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
    // Only the first line, the heading, is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.heading) << r.out;
  }
}

// A folder or a plain file given as the device: the list says what the
// port table's help says for it.
TEST(PortsMode, AFolderOrAFileGivenAsTheDeviceIsNotASerialPort) {
  TempDir dir;
  const std::string file = dir.Write("not-a-port", "text\n");
  const std::string folder = dir.path().string();
  const CliRun r = RunCli({"--ports", "--device", folder, "--device", file});
  EXPECT_EQ(r.code, kExitSuccess) << r.err;
  EXPECT_EQ(r.out, "Ports given with --device:\n"
                   "port 1: " + folder + ": not a serial port\n"
                   "port 2: " + file + ": not a serial port\n");
}

TEST_F(PortProblems, AFailedSearchExplainsEachPortOnStandardError) {
  TempDir data;
  // The data folder is opened to everyone, as the run may be under setpriv as nobody.
  ASSERT_EQ(::chmod(data.str().c_str(), 0777), 0);  // the data folder, for nobody too
  std::vector<std::string> args = {"--info", "--yes", "-q"};
  const std::vector<std::string> devices = Devices();
  // Skipping the first two items drops --device and the free port, so no port opens.
  args.insert(args.end(), devices.begin() + 2, devices.end());  // all but the free port
  // HOME points at the temporary folder too.
  const CliRun r = RunCli(args, {"APPDATA=" + data.str(), "HOME=" + data.str()}, runner_);
  EXPECT_EQ(r.code, kExitConnectionFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("[Upload aborted] (error)\nError connecting to instrument:\nCan't find instrument on any "
                       "serial port.\nPlease close any programs which may be using a comm or serial port.\n"),
            std::string::npos)
      << r.out;
  // Standard error lists each port with its reason, numbered from 1 in the order given.
  EXPECT_EQ(r.err, "lagunor-update-cli: port 1 (" + held_.path() + "): " + InUse() + "\n"
                   "lagunor-update-cli: port 2 (" + denied_.path() + "): " + kDenied + "\n"
                   "lagunor-update-cli: port 3 (" + kMissing + "): does not exist\n");
}

// The schema holds the document to what it says, so the schema test above can
// fail.
TEST(PortsSchema, DocumentsThatBreakTheSchemaAreRefused) {
  // A valid document; each case changes one field, so the schema must refuse the result.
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
    // A fresh copy per case.
    nlohmann::json bad = good;
    const nlohmann::json::json_pointer at(c.pointer);
    if (c.remove) {
      // Removal erases the pointer's last token from its parent; otherwise the value is replaced.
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
  // Defaults: product 16, section 9 records of 28 bytes, no section 30, serial 12345.
  int product = 16;
  int size9 = 28;
  int size30 = 0;  // 0: no Roraz7 EEPROM
  int serial = 12345;

  // Section 9 at blocks 232-235 with its second record at section block 2; section 30 at blocks
  // 100-165 with its second record at section block 64.
  static constexpr int kStart9 = 232, kLength9 = 4, kSecond9 = 2;
  static constexpr int kStart30 = 100, kLength30 = 66, kSecond30 = 64;

  // Blocks of a section holding records of `size` bytes: random data, then
  // their checksum over every byte but the first.
  static std::vector<std::string> Section(std::mt19937& rng, int size, int length, int second) {
    // Starts as 0x30 bytes; a record is copied at section block 0 and at block `second`.
    std::string bytes(static_cast<std::size_t>(length) * 64, '\x30');
    for (int start : {0, second}) {
      // A second record beyond the section's length is left out.
      if (start >= length) continue;
      // size - 2 random bytes, then a checksum over all but the first; e.g. size 28 gives 26
      // random bytes and a CRC over bytes 1-25 at 26-27. Size 2 leaves only a zero checksum.
      std::vector<std::uint8_t> rec(static_cast<std::size_t>(size - 2));
      for (auto& b : rec) b = static_cast<std::uint8_t>(rng() & 0xFF);
      const std::uint16_t crc =
          rec.size() > 1 ? ShiftInCrc(std::span<const std::uint8_t>(rec.data() + 1, rec.size() - 1)) : 0;
      // The checksum is stored big-endian after the data.
      rec.push_back(static_cast<std::uint8_t>(crc >> 8));
      rec.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      // A record longer than 64 bytes runs into the next block; e.g. size 100 fills bytes 0-99,
      // and size 65 puts its checksum at bytes 63-64, split across two blocks.
      std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start) * 64);
    }
    std::vector<std::string> blocks;
    // Each block as 128 hex digits.
    for (int b = 0; b < length; ++b) blocks.push_back(Hex(bytes.substr(static_cast<std::size_t>(b) * 64, 64)));
    return blocks;
  }
  static std::string Hex(const std::string& bytes) {
    std::string out;
    // Two hex digits per byte.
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
    // Section 9 draws from rng first and section 30 after, so both depend on the one seed.
    eeprom9 = Section(rng, size9, kLength9, kSecond9);
    // Blocks 16-31 random, then section 9's blocks as generated.
    nlohmann::json flash = nlohmann::json::array(
        {{{"start", 16}, {"count", 16}, {"random", 3}}, {{"start", kStart9}, {"hex", Joined(eeprom9)}}});
    // Row 17 packs product and serial: version = product x 16 + serial / 65536 and start = serial
    // mod 65536; e.g. product 16 and serial 12345 give 256 and 12345.
    nlohmann::json datamap = nlohmann::json::array({{{"id", 1}, {"version", 1}, {"start", 16}, {"length", 16}},
                                                    {{"id", 9}, {"version", size9}, {"start", kStart9}, {"length", kLength9}},
                                                    {{"id", 12}, {"version", 2}, {"start", 0}, {"length", 0}, {"crc", 0}},
                                                    {{"id", 17}, {"version", product * 16 + serial / 65536}, {"start", serial % 65536}, {"length", 0}, {"crc", 0}}});
    // Section 30 only when its record size is not 0.
    if (size30 > 0) {
      eeprom30 = Section(rng, size30, kLength30, kSecond30);
      flash.push_back({{"start", kStart30}, {"hex", Joined(eeprom30)}});
      datamap.push_back({{"id", 30}, {"version", size30}, {"start", kStart30}, {"length", kLength30}});
    }
    // The datamap at block 248, two blocks long.
    nlohmann::json chip{{"takes_eot", true}, {"datamap_start", 248}, {"datamap_blocks", 2}, {"flash", flash},
                        {"datamap", datamap}};
    // No line or programming time and short pauses, so each run is quick.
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
    // Each block as a package data line: 128 hex digits and CR LF, 130 characters.
    out += SettingsInstrument::Hex(bytes) + "\r\n";
  }
  return out;
}

// A backup's text without the time it was saved (on its last line): two
// backups of the same settings saved at other times.
std::string WithoutSavedTime(std::string text) {
  // The saved time runs from the last " saved " to the end of the text.
  const std::size_t at = text.rfind(" saved ");
  if (at != std::string::npos) text.erase(at);
  return text;
}

class SettingsBackup : public ::testing::Test {
 protected:
  // Every run with the case's initialization file and data folder.
  CliRun Run(std::vector<std::string> args) {
    // Every call gets the case's ini, device and --yes, with its data folder as APPDATA.
    args.insert(args.end(), {"--ini", ini_, "--device", sim_->link(), "--yes"});
    return RunCli(args, {"APPDATA=" + data_});
  }
  // The chip's datamap rows as --info reads them.
  nlohmann::json Rows() {
    const CliRun info = Run({"--info", "--json"});
    EXPECT_EQ(info.code, kExitSuccess) << info.err;
    const auto doc = nlohmann::json::parse(info.out, nullptr, false);
    // Output that does not parse gives an empty document, in which Row finds nothing.
    if (doc.is_discarded()) return {};
    return doc["chips"][0]["datamap"];
  }
  static const nlohmann::json* Row(const nlohmann::json& rows, int id) {
    // The first row with that ID, or null; a row without an ID counts as ID 0.
    for (const auto& r : rows)
      if (r.value("id", 0) == id) return &r;
    return nullptr;
  }
  // A simulator of its own, a data folder of its own and an initialization
  // file naming `package` for each case.
  bool Begin(SettingsInstrument& instrument, unsigned seed, const std::string& package) {
    // The data folder is named by the seed, so cases of one test keep theirs apart.
    data_ = (dir_.path() / ("data" + std::to_string(seed))).string();
    ini_ = dir_.Write("Lagunor_Update.ini", "1\r\n02.00.00\r\n" + package + "\r\nLagunor\r\n" +
                                                std::to_string(instrument.product) + "\r\n");
    // A new simulator replaces any earlier one of the same test.
    sim_ = std::make_unique<lagunor::testing::SimProcess>();
    // Seeded, so the same seed gives the same instrument.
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
      // Chip 0; a block missing from the dump counts as erased.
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
    // Compared block by block, 128 digits at a time; a block missing on one side compares as
    // empty.
    for (std::size_t at = 0; at < std::max(actual.size(), expected.size()); at += 128) {
      const std::string a = at < actual.size() ? actual.substr(at, 128) : "";
      const std::string e = at < expected.size() ? expected.substr(at, 128) : "";
      // An empty result means equal, so EXPECT_EQ(..., "") prints only the blocks that differ.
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
  // Section 9 records of 28 bytes and section 30 records of 40.
  SettingsInstrument instrument{16, 28, 40};
  ASSERT_TRUE(Begin(instrument, 5, (dir_.path() / "update.pkg").string()));
  const CliRun r = Run({"--backup", "--json"});
  ASSERT_EQ(r.code, kExitSuccess) << r.out << r.err;
  ASSERT_TRUE(MatchesSchema("backup.schema.json", r.out));
  const auto doc = nlohmann::json::parse(r.out);
  const std::filesystem::path path = doc["path"].get<std::string>();
  // The default place: backups in the data folder's subfolder, named product-serial-time.pkg.
  EXPECT_EQ(path.parent_path(), std::filesystem::path(data_) / "Brenvale" / "backups");
  EXPECT_EQ(path.filename().string().rfind("16-12345-", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".pkg");
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(doc["sections"].size(), 2u);
  EXPECT_EQ(doc["sections"][0]["id"], 9);
  // Section 9 is listed with its record size negated; section 30 with its own.
  EXPECT_EQ(doc["sections"][0]["version"], -28);
  EXPECT_EQ(doc["sections"][1]["id"], 30);
  EXPECT_EQ(doc["sections"][1]["version"], 40);

  // What --check makes of it.
  const CliRun check = RunCli({"--check", path.string(), "--product-id", "16"});
  EXPECT_EQ(check.code, kExitSuccess) << check.out;
  // 70 data blocks: the 4 of section 9 and the 66 of section 30.
  EXPECT_NE(check.out.find("type settings backup, 2 records (W 2, M 0, N 0), 70 data blocks"), std::string::npos)
      << check.out;
}

// EEPROM records of their checksum alone and no Roraz7 EEPROM: nothing to
// save, no file left behind, nothing written to the instrument.
TEST_F(SettingsBackup, ABackupWithNothingToSaveSaysSoAndLeavesNoFile) {
  // Section 9 records of 2 bytes, the checksum alone, and no section 30.
  SettingsInstrument instrument{16, 2, 0};
  ASSERT_TRUE(Begin(instrument, 6, (dir_.path() / "update.pkg").string()));
  const std::string file = (dir_.path() / "b.pkg").string();
  const CliRun r = Run({"--backup", file, "-q"});
  EXPECT_EQ(r.code, kExitBackupNotSaved) << r.out << r.err;
  EXPECT_NE(r.err.find("lagunor-update-cli: settings not saved: The instrument holds no EEPROM settings"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Settings saved"), std::string::npos) << r.out;
  // Neither the file nor a temporary beside it may be left.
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
  // Two runs, each ending its session.
  EXPECT_EQ(Writes(dump, "EOT"), 2) << "each run lets the instrument go";
}

// --backup-first: the update saves the settings it finds before it writes;
// when they cannot be saved it stops with nothing written.
TEST_F(SettingsBackup, BackupFirstSavesTheSettingsOrStopsBeforeWriting) {
  SettingsInstrument instrument{16, 28, 40};
  ASSERT_TRUE(Begin(instrument, 7, (dir_.path() / "update.pkg").string()));
  std::mt19937 rng(70);
  // The package: section 9 as version 40 on chip 1, four blocks at 232, so the record grows from
  // 28 to 40.
  dir_.Write("update.pkg", "10\r\n16\r\nTYPE=UPGRADE\r\nW\r\n9\r\nEEPROM\r\nTRUE\r\n40\r\n1\r\n232\r\n4\r\n" +
                               RandomBlocks(rng, 4));

  // A file where the backups folder should be.
  const std::filesystem::path backups = std::filesystem::path(data_) / "Brenvale" / "backups";
  std::filesystem::create_directories(backups.parent_path());
  // A file where the backups folder should be, so no backup can be saved.
  std::ofstream(backups) << "not a folder";
  const std::string trace = (dir_.path() / "trace.txt").string();
  const CliRun stopped = Run({"--backup-first", "--trace", trace, "-q"});
  EXPECT_EQ(stopped.code, kExitCancelledBeforeWrite) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("[Settings not saved] (error)\nThe instrument's settings could not be saved before the "
                             "update: Cannot write "),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(stopped.out.find("Upload failed"), std::string::npos) << stopped.out;
  // The trace shows no W packet.
  EXPECT_EQ(ReadFile(trace).find("TX packet W"), std::string::npos) << "nothing is written";
  // Section 9 is still at version 28: nothing changed.
  EXPECT_EQ((*Row(Rows(), 9))["version"], 28);

  std::filesystem::remove(backups);
  const std::string before = (dir_.path() / "before.pkg").string();
  // A backup into a chosen file first, to compare with what --backup-first saves.
  ASSERT_EQ(Run({"--backup", before, "-q"}).code, kExitSuccess);
  const CliRun updated = Run({"--backup-first", "-q"});
  ASSERT_EQ(updated.code, kExitSuccess) << updated.out << updated.err;
  const std::string said = "lagunor-update-cli: settings saved before the update to ";
  const auto at = updated.err.find(said);
  ASSERT_NE(at, std::string::npos) << updated.err;
  // The path runs from after the message to the end of its line.
  const std::string path = updated.err.substr(at + said.size(), updated.err.find('\n', at) - at - said.size());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), backups);
  // The saved times differ; everything else must match.
  EXPECT_EQ(WithoutSavedTime(ReadFile(path)), WithoutSavedTime(ReadFile(before)))
      << "the settings as the update found them";
  EXPECT_EQ((*Row(Rows(), 9))["version"], 40) << "and the update went on";
}

// Every update saves the settings it finds before its first write, into
// backups/ of the data folder, and the folder keeps the newest 20 of the
// instrument. --no-backup leaves it out; a backup that cannot be saved
// stops the update with nothing written; an instrument with no settings to
// save is updated.
TEST_F(SettingsBackup, EveryUpdateSavesTheSettingsFirstUnlessToldNot) {
  SettingsInstrument instrument{16, 28, 40};
  ASSERT_TRUE(Begin(instrument, 8, (dir_.path() / "update.pkg").string()));
  std::mt19937 rng(80);
  dir_.Write("update.pkg", "10\r\n16\r\nTYPE=UPGRADE\r\nW\r\n9\r\nEEPROM\r\nTRUE\r\n40\r\n1\r\n232\r\n4\r\n" +
                               RandomBlocks(rng, 4));
  const std::filesystem::path backups = std::filesystem::path(data_) / "Brenvale" / "backups";
  const std::string before = (dir_.path() / "before.pkg").string();
  ASSERT_EQ(Run({"--backup", before, "-q"}).code, kExitSuccess);

  // 20 backups of this instrument from earlier days, and one of another.
  std::filesystem::create_directories(backups);
  std::vector<std::string> earlier;
  // Twenty files named like this instrument's older backups, the day zero-padded, plus one of
  // serial 777.
  for (int day = 1; day <= 20; ++day) {
    earlier.push_back((backups / ("16-12345-202601" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                                  "T120000Z.pkg"))
                          .string());
    std::ofstream(earlier.back()) << "old";
  }
  const std::string other = (backups / "16-777-20250101T000000Z.pkg").string();
  std::ofstream(other) << "another instrument";

  const std::string trace = (dir_.path() / "trace.txt").string();
  const CliRun updated = Run({"--json", "--trace", trace});
  ASSERT_EQ(updated.code, kExitSuccess) << updated.err;
  ASSERT_TRUE(MatchesSchema("event.schema.json", updated.out, true));
  const std::string path = Events(updated.out)["outcome"]["settings_backup"].get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), backups);
  EXPECT_EQ(WithoutSavedTime(ReadFile(path)), WithoutSavedTime(ReadFile(before)))
      << "the settings as the update found them";
  EXPECT_NE(updated.err.find("settings saved before the update to " + path + "\n"), std::string::npos);
  // The backup holds the EEPROM as it was before the update grew it, and
  // the Roraz7 EEPROM (which the update does not touch, so only the backup
  // reads it) was read before the first write.
  const std::string t = ReadFile(trace);
  // The first W in the trace; the backup's reads must all come before it.
  const auto first_write = t.find("TX packet W");
  ASSERT_NE(first_write, std::string::npos);
  // Block 165 is section 30's last (100 + 66 - 1).
  EXPECT_LT(t.find("TX packet R chip 0 block 165 "), first_write) << "the backup's last read";
  // The oldest earlier backup made room; the other instrument's stays.
  EXPECT_FALSE(std::filesystem::exists(earlier[0]));
  // The new backup makes 21, so the oldest of the twenty goes and the others stay.
  for (std::size_t i = 1; i < earlier.size(); ++i) EXPECT_TRUE(std::filesystem::exists(earlier[i])) << earlier[i];
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_NE(updated.err.find("older settings backup removed (the newest 20 of each instrument are kept): " + earlier[0]),
            std::string::npos)
      << updated.err;

  // --no-backup: nothing saved; --backup-first is what every update does.
  const auto count = [&] {
    // Counts every entry in the backups folder.
    return std::distance(std::filesystem::directory_iterator(backups), std::filesystem::directory_iterator());
  };
  const auto saved = count();
  const CliRun without = Run({"--no-backup", "-q"});
  EXPECT_EQ(without.code, kExitSuccess) << without.out << without.err;
  EXPECT_EQ(without.err.find("settings saved"), std::string::npos) << without.err;
  EXPECT_EQ(count(), saved);
  // --no-backup and --backup-first exclude each other.
  EXPECT_EQ(Run({"--no-backup", "--backup-first"}).code, kExitUsage);

  // A file where the backups folder should be: refused before any write.
  std::filesystem::remove_all(backups);
  // A file where the backups folder should be.
  std::ofstream(backups) << "not a folder";
  const std::string refused_trace = (dir_.path() / "refused.txt").string();
  const CliRun refused = Run({"--trace", refused_trace, "-q"});
  EXPECT_EQ(refused.code, kExitCancelledBeforeWrite) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("[Settings not saved] (error)\nThe instrument's settings could not be saved before the "
                             "update: Cannot write "),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadFile(refused_trace).find("TX packet W"), std::string::npos) << "nothing is written";
  // The summary of this refusal begins with cancelled.
  EXPECT_EQ(LastLine(refused.out).rfind("Summary: cancelled; serial 12345; ", 0), 0u) << refused.out;

  // No EEPROM settings: nothing to lose, nothing saved, the update goes on.
  SettingsInstrument empty{16, 2, 0};
  // A second instrument in a fresh data folder: nothing to save, so the update runs and no backups
  // folder is created.
  ASSERT_TRUE(Begin(empty, 9, (dir_.path() / "update.pkg").string()));
  const CliRun plain = Run({"--json"});
  EXPECT_EQ(plain.code, kExitSuccess) << plain.err;
  EXPECT_EQ(Events(plain.out)["outcome"]["settings_backup"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_) / "Brenvale" / "backups"));
}

// A backup names the instrument it was saved from; restoring it onto
// another is refused (the plan and the update alike, nothing written) unless
// the restore is told to.
TEST_F(SettingsBackup, ABackupIsRestoredOnlyOntoTheInstrumentItNamesUnlessToldTo) {
  SettingsInstrument saved{16, 28, 0};
  ASSERT_TRUE(Begin(saved, 31, (dir_.path() / "update.pkg").string()));
  const std::string backup = (dir_.path() / "backup.pkg").string();
  const CliRun made = Run({"--backup", backup, "-q"});
  ASSERT_EQ(made.code, kExitSuccess) << made.out << made.err;
  const std::string text = ReadFile(backup);
  // The backup names the instrument: product, serial, code and the time it was saved, its last
  // line ending Z CR LF.
  EXPECT_NE(text.find("\r\nINSTRUMENT product 16 serial 12345 code 2.00.00 saved 20"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "Z\r\n") << "its last line";

  // The same product and record size, another serial.
  SettingsInstrument other{16, 28, 0};
  other.serial = 54321;
  ASSERT_TRUE(Begin(other, 32, (dir_.path() / "update.pkg").string()));
  const std::string refusal = "This settings backup holds the settings of another instrument (product 16, serial "
                              "number 12345, code 2.00.00, saved ";
  // The plan refuses too, before any write.
  const CliRun plan = Run({"--plan", "--package", backup});
  EXPECT_EQ(plan.code, kExitCancelledBeforeWrite) << plan.out << plan.err;
  EXPECT_NE(plan.out.find(refusal), std::string::npos) << plan.out;
  const std::string trace = (dir_.path() / "refused.txt").string();
  const CliRun refused = Run({"--package", backup, "--trace", trace, "-q"});
  EXPECT_EQ(refused.code, kExitCancelledBeforeWrite) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(refusal), std::string::npos) << refused.out;
  // The refusal names this instrument's serial and product.
  EXPECT_NE(refused.out.find("this instrument is serial number 54321, product 16"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadFile(trace).find("TX packet W"), std::string::npos) << "nothing is written";

  // Told to: the plan says the backup's bytes are written, and they are.
  const CliRun planned = Run({"--plan", "--package", backup, "--restore-onto-other"});
  // --restore-onto-other: the plan writes the backup's bytes as saved and carries no settings
  // over.
  EXPECT_EQ(planned.code, kExitSuccess) << planned.out << planned.err;
  EXPECT_NE(planned.out.find("the settings backup's bytes are written, its record of 28 bytes as it was saved"),
            std::string::npos)
      << planned.out;
  EXPECT_EQ(planned.out.find("settings are carried over"), std::string::npos) << planned.out;
  const CliRun restored = Run({"--package", backup, "--restore-onto-other", "-q"});
  ASSERT_EQ(restored.code, kExitSuccess) << restored.out << restored.err;
  sim_->Stop();
  const nlohmann::json dump = ReadDump(Dump());
  ASSERT_FALSE(dump.is_discarded());
  // Section 9 ends as the first instrument's saved blocks.
  EXPECT_EQ(BlocksDiffering(Flash(dump, SettingsInstrument::kStart9, SettingsInstrument::kLength9),
                            SettingsInstrument::Joined(saved.eeprom9), SettingsInstrument::kStart9),
            "");
}

struct RoundTrip {
  const char* name;
  int product, size9, size30;
};

// Each case runs the backup, the update and the restore with its own sizes.
class SettingsRoundTrip : public SettingsBackup, public ::testing::WithParamInterface<RoundTrip> {};

// The backup; an update that grows the EEPROM record and writes other Roraz7
// EEPROM defaults; the backup restored by the ordinary update. Every block of
// both sections ends as it was, and so does every datamap row; on products 1
// and 4 the restore keeps the instrument's bytes 33 and 34 of the first block
// of each Roraz7 EEPROM record, which the update had set, and the record's
// checksum covers them.
TEST_P(SettingsRoundTrip, TheOrdinaryUpdateRestoresWhatTheBackupSaved) {
  const RoundTrip& c = GetParam();
  // One seed per case, e.g. 16, 28 and 40 give 16320.
  const auto seed = static_cast<unsigned>(c.product * 1000 + c.size9 * 10 + c.size30);
  SettingsInstrument instrument{c.product, c.size9, c.size30};
  const std::string package = (dir_.path() / "update.pkg").string();
  ASSERT_TRUE(Begin(instrument, seed, package));
  const nlohmann::json before = Rows();
  ASSERT_NE(Row(before, 9), nullptr);

  // The backup goes into a subfolder that does not exist yet.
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
  // Section 9 grown by 12 bytes (version size9 + 12), with four random blocks.
  std::string update = "10\r\n" + std::to_string(c.product) + "\r\nTYPE=UPGRADE\r\nW\r\n9\r\nEEPROM\r\nTRUE\r\n" +
                       std::to_string(c.size9 + 12) + "\r\n1\r\n232\r\n4\r\n" + RandomBlocks(rng, 4);
  std::string defaults30;
  if (c.size30 > 0) {
    defaults30 = RandomBlocks(rng, SettingsInstrument::kLength30);
    // Section 30 gets 66 random default blocks and a negated size as its version.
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
  // Relative to the current folder, as a user might type it.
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
  // The rows after the restore must equal the rows before, except as adjusted below.
  nlohmann::json expected_rows = before;
  if (c.size30 > 0) {
    std::string expected = SettingsInstrument::Joined(instrument.eeprom30);
    if (c.product == 1 || c.product == 4) {
      // Each record's bytes 33 and 34 as the update left them (the
      // package's defaults), under a checksum that covers them.
      for (int start : {0, SettingsInstrument::kSecond30}) {
        // Hex offset of the record: 128 digits a block.
        const std::size_t at = static_cast<std::size_t>(start) * 128;
        const std::size_t line = static_cast<std::size_t>(start) * 130;  // 128 digits and CR LF a block
        // Digits 66-69 are bytes 33-34 of the record, taken from the update's defaults.
        expected.replace(at + 66, 4, defaults30.substr(line + 66, 4));
        std::vector<std::uint8_t> record;
        // The record's data bytes, size30 - 2 of them, from the expected text.
        for (int i = 0; i < c.size30 - 2; ++i)
          record.push_back(static_cast<std::uint8_t>(std::stoi(expected.substr(at + 2 * i, 2), nullptr, 16)));
        // The checksum over all but the first byte, as Section builds it, placed after the data;
        // e.g. size 50 puts it at bytes 48-49.
        const std::uint16_t crc = ShiftInCrc(std::span<const std::uint8_t>(record.data() + 1, record.size() - 1));
        expected.replace(at + 2 * (c.size30 - 2), 4, ByteToHex(static_cast<std::uint8_t>(crc >> 8)) +
                                                         ByteToHex(static_cast<std::uint8_t>(crc & 0xFF)));
      }
      // Section 30's datamap CRC changes with those bytes, so the expected row takes the one read
      // after the restore.
      for (auto& r : expected_rows)
        if (r["id"] == 30 && Row(after, 30) != nullptr) r["crc"] = (*Row(after, 30))["crc"];
    }
    EXPECT_EQ(BlocksDiffering(Flash(dump, SettingsInstrument::kStart30, SettingsInstrument::kLength30), expected,
                              SettingsInstrument::kStart30),
              "");
  }
  EXPECT_EQ(after, expected_rows);
}

// Five cases: records within a block, records across blocks with a split checksum, no section 30,
// and products 1 and 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRoundTrip,
    ::testing::Values(RoundTrip{"RecordsInOneBlock", 16, 28, 40},
                      RoundTrip{"RecordsOverTwoBlocksAndASplitChecksum", 16, 100, 65},
                      RoundTrip{"NoRoraz7Eeprom", 16, 30, 0}, RoundTrip{"Product1", 1, 28, 50},
                      RoundTrip{"Product4", 4, 28, 50}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });


// The history: every update run leaves one record, whatever its outcome;
// --plan leaves none. --history lists them, the last to end first.
std::string HistoryFileOf(const TempDir& dir) { return (dir.path() / "data" / "Brenvale" / "history.jsonl").string(); }

// Runs --history --json with extra arguments and environment, checks the schema, and parses
// without exceptions.
nlohmann::json HistoryJson(const std::vector<std::string>& more = {}, const std::vector<std::string>& env = {}) {
  std::vector<std::string> args{"--history", "--json"};
  args.insert(args.end(), more.begin(), more.end());
  const CliRun r = RunCli(args, env);
  EXPECT_EQ(r.code, kExitSuccess) << r.out << r.err;
  EXPECT_TRUE(MatchesSchema("history.schema.json", r.out));
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A history that is a folder cannot be read (exit 7), whatever --json says.
TEST(HistoryMode, AHistoryThatIsAFolderCannotBeRead) {
  TempDir dir;
  const std::filesystem::path history = dir.path() / "Brenvale" / "history.jsonl";
  // history.jsonl itself made a folder.
  std::filesystem::create_directories(history);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--history"}, std::vector<std::string>{"--history", "--json"}}) {
    const CliRun r = RunCli(args, {"APPDATA=" + dir.path().string()});
    EXPECT_EQ(r.code, kExitConfiguration) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lagunor-update-cli: Cannot read " + history.string() + ": it is a folder, not a file\n");
  }
}

TEST_F(SessionModes, EveryUpdateRunLeavesOneHistoryRecordAndThePlanNone) {
  // The history path in the data folder set in SetUp.
  const std::string history = HistoryFileOf(dir_);
  const CliRun plan = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(plan.code, kExitSuccess) << plan.out << plan.err;
  // The instrument before, as --info reads it: section versions by chip.
  const CliRun info = RunCli({"--info", "--json", "--device", sim_.link(), "--yes", "-q"});
  ASSERT_EQ(info.code, kExitSuccess) << info.out << info.err;
  std::map<int, std::map<int, int>> info_rows;
  const nlohmann::json info_doc = nlohmann::json::parse(info.out);
  for (const auto& chip : info_doc["chips"]) {
    // Versions by chip and section ID, as --info reads them before the update.
    for (const auto& row : chip["datamap"]) info_rows[chip["chip"]][row["id"]] = row["version"];
  }
  // Neither --plan nor --info created the history.
  EXPECT_FALSE(std::filesystem::exists(history)) << "--plan and --info are no update runs";

  // 1: a success.
  const std::string trace = (dir_.path() / "trace.txt").string();
  const CliRun ok = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes", "-q", "--trace", trace});
  ASSERT_EQ(ok.code, kExitSuccess) << ok.out << ok.err;

  // 2: a cut: the cable pulled after three writes.
  {
    // The braces end the cut simulator's life before the next step.
    lagunor::testing::SimProcess cut;
    std::string error;
    ASSERT_TRUE(cut.Start(LAGUNOR_SIM, {"--fault", "silent-after-writes:3"}, 10000, error)) << error;
    const CliRun r = RunCli({"--ini", ini_, "--device", cut.link(), "--yes", "-q"});
    EXPECT_EQ(r.code, kExitUploadFailed) << r.out << r.err;
  }

  // 3: the computer lost power while a record was appended.
  {
    // Appends a third of the first record without a newline: a torn line after records 1 and 2.
    std::ifstream in(history, std::ios::binary);
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    std::ofstream out(history, std::ios::binary | std::ios::app);
    out << first.substr(0, first.size() / 3);
  }

  // 4 and 5: refusals before any write: the package, the connection.
  const CliRun refused = RunCli({"--ini", ini_, "--package", (dir_.path() / "missing.pkg").string(), "--device",
                                 sim_.link(), "--yes", "-q"});
  EXPECT_EQ(refused.code, kExitPackageRefused) << refused.out << refused.err;
  const CliRun declined = RunCli({"--ini", ini_, "--device", sim_.link(), "--no", "-q"});
  EXPECT_EQ(declined.code, kExitConnectionFailed) << declined.out << declined.err;

  const std::string sim_log = SimLog();
  const nlohmann::json dump = nlohmann::json::parse(sim_log, nullptr, false);
  ASSERT_FALSE(dump.is_discarded());

  const CliRun table = RunCli({"--history"});
  EXPECT_EQ(table.code, kExitSuccess) << table.err;
  // The torn line was ended by the next append: one damaged line.
  EXPECT_EQ(table.err, "lagunor-update-cli: " + history + " line 3 is damaged and was skipped (not a JSON object)\n");
  std::vector<std::size_t> at;
  // Outcomes in the text table; the last run to end is listed first.
  for (const char* outcome : {"connection_failed", "package_refused", "upload_failed", "success"}) {
    at.push_back(table.out.find(std::string(outcome) + " "));
    EXPECT_NE(at.back(), std::string::npos) << outcome << " in\n" << table.out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "the last run to end first:\n" << table.out;

  const nlohmann::json doc = HistoryJson();
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["skipped"].size(), 1u);
  EXPECT_EQ(doc["skipped"][0]["line"], 3);
  const nlohmann::json& records = doc["records"];
  ASSERT_EQ(records.size(), 4u);

  struct Expected {
    const char* outcome;
    int exit_code;
    int serial;
    bool after_known;
    const char* last_caption;
  };
  // The expected records, newest first: the declined connection, the missing package, the cut, the
  // success.
  const Expected expected[] = {
      {"connection_failed", kExitConnectionFailed, 0, true, "Please connect Lagunor"},
      {"package_refused", kExitPackageRefused, 0, true, "Couldn't find file!"},
      {"upload_failed", kExitUploadFailed, 12345, false, "Upload Failed - Do not disconnect!"},
      {"success", kExitSuccess, 12345, true, "Upload Successful"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& r = records[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.outcome);
    EXPECT_EQ(r["outcome"], e.outcome);
    EXPECT_EQ(r["exit_code"], e.exit_code);
    EXPECT_EQ(r["serial_number"], e.serial);
    EXPECT_EQ(r["product_id"], 16);
    EXPECT_EQ(r["after_known"], e.after_known);
    EXPECT_EQ(r["program"], std::string("lagunor-update-cli ") + LAGUNOR_VERSION);
    ASSERT_FALSE(r["messages"].empty());
    EXPECT_EQ(r["messages"].back()["caption"], e.last_caption);
    // Refusals before any connection wrote and read nothing.
    if (std::string(e.outcome) != "success" && std::string(e.outcome) != "upload_failed") {
      EXPECT_EQ(r["blocks_written"], 0) << "refused before any write";
      EXPECT_EQ(r["blocks_read"], 0);
    }
  }
  EXPECT_EQ(records[1]["package"]["sha256"], nullptr) << "a package that was never read";

  // The cut: three writes acknowledged, the line went silent, and what the
  // instrument holds now is not known.
  const nlohmann::json& cut = records[2];
  // The cut run: at least three retries once the line went silent.
  EXPECT_EQ(cut["blocks_written"], 3);
  EXPECT_GE(cut["line"]["retries"].get<int>(), 3);
  EXPECT_EQ(cut["code_version"]["after"], nullptr);
  EXPECT_EQ(cut["code_version"]["before"], "1.02.03");

  // The success, against the simulator's own account.
  const nlohmann::json& success = records[3];
  EXPECT_EQ(success["port"], sim_.link());
  EXPECT_EQ(success["package"]["sha256"], package::Sha256Hex(ReadFile((dir_.path() / "update.pkg").string())));
  // Blocks written equal the simulator's acknowledged W commands; blocks read equal the trace's
  // received B packets.
  EXPECT_EQ(success["blocks_written"], Writes(dump, "W", "ACK"));
  EXPECT_EQ(success["blocks_read"], Count(ReadFile(trace), "RX packet B chip "));
  EXPECT_EQ(success["verification"], "not_run");
  EXPECT_EQ(success["line"], (nlohmann::json{{"retries", 0}, {"naks", 0}, {"bad_checksums", 0}, {"stray_bytes", 0}}));
  EXPECT_EQ(success["code_version"]["before"], "1.02.03");
  EXPECT_EQ(success["code_version"]["after"], "1.02.03");
  EXPECT_GE(success["duration_ms"].get<int>(), 0);
  ASSERT_EQ(success["chips"].size(), 2u);
  // Before: every chip's rows as --info read them. After: chip 1's rows as
  // its datamap block in the simulator's flash holds them.
  std::map<int, std::map<int, int>> before, after;
  // Collects before and after versions by chip and section ID; null entries are left out.
  for (const auto& chip : success["chips"]) {
    for (const auto& row : chip["sections"]) {
      if (!row["before"].is_null()) before[chip["chip"]][row["id"]] = row["before"];
      if (!row["after"].is_null()) after[chip["chip"]][row["id"]] = row["after"];
    }
  }
  EXPECT_EQ(before, info_rows);
  std::map<int, int> datamap;
  // Chip 1's versions as its final datamap block 248 holds them.
  for (const auto& row : Datamap(dump, 0, 248)) datamap[row[0]] = row[1];
  EXPECT_EQ(after[1], datamap);
  EXPECT_NE(before[1], after[1]) << "the update changed chip 1's datamap";

  // --serial N: that instrument's runs only.
  const std::pair<const char*, std::vector<const char*>> filters[] = {
      {"12345", {"upload_failed", "success"}},
      {"0", {"connection_failed", "package_refused"}},
      {"777", {}},
  };
  // Filters: 12345 keeps the two runs that reached the instrument; 0 keeps the two refused before
  // a serial was read; 777 keeps none.
  for (const auto& [serial, outcomes] : filters) {
    SCOPED_TRACE(serial);
    const nlohmann::json only = HistoryJson({"--serial", serial});
    ASSERT_FALSE(only.is_discarded());
    EXPECT_EQ(only["serial_number"], std::stoi(serial));
    std::vector<std::string> got;
    for (const auto& r : only["records"]) got.push_back(r["outcome"]);
    EXPECT_EQ(got, std::vector<std::string>(outcomes.begin(), outcomes.end()));
  }
  const CliRun none = RunCli({"--history", "--serial", "777"});
  EXPECT_EQ(none.out, "No update of serial number 777 in " + history + "\n");
}


// ---------------------------------------------------------------------------
// Text from files that is not UTF-8, and control characters in it: a section
// name and a trusted comment typed in Latin-1 ("f\xFCr") that also hold the
// escape sequences that clear a terminal's screen (the signing fixture
// hostile.pkg), and a data folder whose name holds a Latin-1 byte.

// Every line of `out`, parsed; a line that is not JSON fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
  }
  return lines;
}

// JSON stays JSON: such bytes are written as U+FFFD (the control characters
// escaped as JSON escapes them), and an update that completes says so with
// its own exit code and is in the history.
TEST_F(SessionModes, TextThatIsNotUtf8GoesThroughEveryJsonModeAndTheUpdate) {
  using lagunor::testing::SigningFixture;
  // A data folder whose name holds a Latin-1 byte.
  const std::string data = (dir_.path() / "Daten f\xFCr Lagunor").string();
  const std::vector<std::string> env = {"APPDATA=" + data};
  const std::string package = dir_.Write("update.pkg", SigningFixture("hostile.pkg"));
  dir_.Write("update.pkg.minisig", SigningFixture("hostile.pkg.minisig"));
  dir_.Write("Daten f\xFCr Lagunor/Brenvale/trusted-keys/maker.pub", SigningFixture("maker.pub"));
  // U+FFFD in UTF-8, which JSON must write in place of the Latin-1 byte.
  const std::string fffd = "\xEF\xBF\xBD";
  // The name as decoded from JSON: the replacement character, and the escape sequences carried
  // escaped.
  const std::string name = "Kalibrierung f" + fffd + "r \x1B[2J\x1B[H";
  const std::string comment = "Kalibrierung f" + fffd + "r 1.02.04 \x1B[2J\x1B[H";
  // The data folder's subfolder as JSON names it, with the replacement character.
  const std::string folder = (dir_.path() / ("Daten f" + fffd + "r Lagunor") / "Brenvale").string();

  const CliRun check = RunCli({"--check", package, "--json"}, env);
  EXPECT_EQ(check.code, kExitSuccess) << check.out << check.err;
  EXPECT_TRUE(MatchesSchema("check.schema.json", check.out));
  const auto checked = nlohmann::json::parse(check.out, nullptr, false);
  ASSERT_FALSE(checked.is_discarded()) << check.out;
  EXPECT_EQ(checked["signature"]["status"], "valid");
  EXPECT_EQ(checked["signature"]["trusted_comment"], comment);
  EXPECT_EQ(checked["sections"][0]["name"], name);

  const CliRun plan = RunCli({"--plan", "--json", "--ini", ini_, "--device", sim_.link(), "--yes"}, env);
  EXPECT_EQ(plan.code, kExitSuccess) << plan.out << plan.err;
  EXPECT_TRUE(MatchesSchema("plan.schema.json", plan.out));
  EXPECT_EQ(nlohmann::json::parse(plan.out, nullptr, false)["signature"]["trusted_comment"], comment);

  const CliRun update = RunCli({"--json", "--ini", ini_, "--device", sim_.link(), "--yes"}, env);
  EXPECT_EQ(update.code, kExitSuccess) << update.out << update.err;
  EXPECT_TRUE(MatchesSchema("event.schema.json", update.out, true));
  // Every line must parse as JSON.
  JsonLines(update.out);
  const auto events = Events(update.out);
  ASSERT_TRUE(events.count("outcome")) << update.out;
  EXPECT_EQ(events.at("outcome")["exit_code"], 0);
  EXPECT_EQ(events.at("outcome")["settings_backup"].get<std::string>().rfind(folder + "/backups/", 0), 0u);
  EXPECT_EQ(events.at("plan")["signature"]["trusted_comment"], comment);

  const nlohmann::json history = HistoryJson({}, env);
  ASSERT_FALSE(history.is_discarded());
  EXPECT_EQ(history["file"], folder + "/history.jsonl");
  ASSERT_EQ(history["records"].size(), 1u);
  EXPECT_EQ(history["records"][0]["outcome"], "success");
  EXPECT_EQ(history["records"][0]["exit_code"], 0);

  const CliRun backup = RunCli({"--backup", "--json", "--device", sim_.link(), "--yes"}, env);
  EXPECT_EQ(backup.code, kExitSuccess) << backup.out << backup.err;
  EXPECT_TRUE(MatchesSchema("backup.schema.json", backup.out));
  EXPECT_EQ(nlohmann::json::parse(backup.out, nullptr, false)["path"].get<std::string>().rfind(folder + "/backups/", 0),
            0u);

  const CliRun info = RunCli({"--info", "--json", "--device", sim_.link(), "--yes"}, env);
  EXPECT_EQ(info.code, kExitSuccess) << info.out << info.err;
  EXPECT_TRUE(MatchesSchema("info.schema.json", info.out));

  // The snapshot is stored in the Latin-1 folder itself.
  const std::string snapshot = data + "/snapshot.json";
  const CliRun taken = RunCli({"--snapshot", snapshot, "--json", "--device", sim_.link(), "--yes"}, env);
  EXPECT_EQ(taken.code, kExitSuccess) << taken.out << taken.err;
  EXPECT_EQ(JsonLines(taken.out).back()["outcome"], "success");
  const CliRun diff = RunCli({"--diff", snapshot, snapshot, "--json"}, env);
  EXPECT_EQ(diff.code, kExitSuccess) << diff.out << diff.err;
  EXPECT_EQ(nlohmann::json::parse(diff.out, nullptr, false)["identical"], true) << diff.out;

  // A device path of that folder (no such port): said in JSON all the same.
  const CliRun ports = RunCli({"--ports", "--json", "--device", data + "/ttyUSB0"}, env);
  EXPECT_EQ(ports.code, kExitSuccess) << ports.out << ports.err;
  EXPECT_TRUE(MatchesSchema("ports.schema.json", ports.out));
}

// Text output writes control characters out ("\x1B"), so that a package
// cannot clear or rewrite the technician's screen; the Latin-1 letter stays
// as it is.
TEST_F(SessionModes, ControlCharactersFromAPackageNeverReachTheTerminal) {
  using lagunor::testing::SigningFixture;
  const std::string first = lagunor::testing::SplitLines(SigningFixture("maker.pub"))[0];
  const std::string maker_id = first.substr(first.rfind(' ') + 1);
  const std::string package = dir_.Write("update.pkg", SigningFixture("hostile.pkg"));
  dir_.Write("update.pkg.minisig", SigningFixture("hostile.pkg.minisig"));
  dir_.Write("data/Brenvale/trusted-keys/maker.pub", SigningFixture("maker.pub"));
  // Text output keeps the Latin-1 byte and writes each escape byte as the four characters \x1B.
  const std::string name = "Kalibrierung f\xFCr \\x1B[2J\\x1B[H";
  const std::string comment = "Kalibrierung f\xFCr 1.02.04 \\x1B[2J\\x1B[H";

  const CliRun check = RunCli({"--check", package});
  EXPECT_EQ(check.code, kExitSuccess) << check.out << check.err;
  EXPECT_NE(check.out.find("Signature: signed by key " + maker_id + ", trusted comment: " + comment + "\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  W        1  " + name + " "), std::string::npos) << check.out;

  const CliRun plan = RunCli({"--plan", "--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(plan.code, kExitSuccess) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("Signature: signed by key " + maker_id + ", trusted comment: " + comment + "\n"),
            std::string::npos)
      << plan.out;

  const CliRun update = RunCli({"--ini", ini_, "--device", sim_.link(), "--yes"});
  EXPECT_EQ(update.code, kExitSuccess) << update.out << update.err;
  EXPECT_NE(update.out.find("status: Package signed by key " + maker_id + " (" + comment + ")\n"), std::string::npos)
      << update.out;

  for (const CliRun* r : {&check, &plan, &update}) {
    // No raw escape byte on either stream of any of the three runs.
    EXPECT_EQ(r->out.find('\x1B'), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find('\x1B'), std::string::npos) << r->err;
  }
}

// The reader of an update's JSON lines goes away before it ends (`--json |
// head -1`): the update goes on to its end, exits with its own code and
// leaves its record.
TEST_F(SessionModes, AnUpdateWhoseOutputIsGoneEndsWithItsOwnCodeAndRecord) {
  int fds[2];
  // A pipe whose read end is closed at once, so writing to it fails.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads
  const std::string err = (dir_.path() / "err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The write end becomes standard output; the parent closes its copy after the spawn, leaving the
  // child the only writer.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // As a shell starts it: SIGPIPE at its default, whatever this process does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE reset to its default in the child whatever this process does, so the program must deal
  // with the broken pipe itself.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {LAGUNOR_CLI, "--json", "--ini", ini_, "--device", sim_.link(), "--yes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, LAGUNOR_CLI, &actions, &attributes, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A death by signal would show here as not exited.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kExitSuccess) << ReadFile(err);

  const nlohmann::json history = HistoryJson();
  ASSERT_FALSE(history.is_discarded());
  ASSERT_EQ(history["records"].size(), 1u);
  EXPECT_EQ(history["records"][0]["outcome"], "success");
  EXPECT_EQ(history["records"][0]["exit_code"], 0);
  EXPECT_GT(Count(SimLog(), "\"cmd\": \"W\""), 0);
}

// A record that passes the record check but nests 300,000 arrays deep in a
// field of its own: writing it out again would overflow the stack. It is a
// damaged line; every other record is printed.
TEST(HistoryMode, ALineNestedTooDeepIsSkippedAndEveryOtherRecordPrinted) {
  TempDir dir;
  const std::vector<std::string> env = {"APPDATA=" + (dir.path() / "data").string()};
  const std::string ini = dir.Write("Lagunor_Update.ini", "1\r\n01.02.04\r\n" + (dir.path() / "missing.pkg").string() +
                                                              "\r\nLagunor\r\n16\r\n");
  const std::string history = (dir.path() / "data" / "Brenvale" / "history.jsonl").string();
  // Refused packages: records made without an instrument.
  ASSERT_EQ(RunCli({"--ini", ini, "--yes", "-q"}, env).code, kExitPackageRefused);
  // A refused run makes one record without an instrument.
  std::string record = ReadFile(history);
  ASSERT_FALSE(record.empty());
  record.pop_back();  // the line break
  // Before the closing brace: a field of 300,000 nested arrays.
  record.insert(record.size() - 1, ",\"x\":" + std::string(300000, '[') + std::string(300000, ']'));
  {
    std::ofstream out(history, std::ios::binary | std::ios::app);
    out << record << "\n";
  }
  ASSERT_EQ(RunCli({"--ini", ini, "--yes", "-q"}, env).code, kExitPackageRefused);

  const std::string warning = "lagunor-update-cli: " + history +
                              " line 2 is damaged and was skipped (nested deeper than 64 arrays and objects)\n";
  const CliRun json = RunCli({"--history", "--json"}, env);
  EXPECT_EQ(json.code, kExitSuccess) << json.err;
  EXPECT_EQ(json.err, warning);
  const auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out.substr(0, 500);
  EXPECT_EQ(doc["records"].size(), 2u);
  EXPECT_EQ(doc["skipped"], (nlohmann::json::array({{{"line", 2}, {"reason", "nested deeper than 64 arrays and objects"}}})));
  const CliRun text = RunCli({"--history"}, env);
  EXPECT_EQ(text.code, kExitSuccess) << text.err;
  EXPECT_EQ(text.err, warning);
}

}  // namespace
}  // namespace lagunor::cli
