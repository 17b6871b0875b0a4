// lagunor-pack run as a program: the sample release rebuilt byte for byte,
// what it prints, its refusals, and signing with the stock minisign.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// POSIX requires no header to declare environ; RunProgram copies it so that each child inherits
// the test's environment.
extern char** environ;

namespace lagunor::pack {
namespace {

namespace fs = std::filesystem;
using lagunor::testing::TempDir;

// code stays -1 when the program cannot be spawned or does not exit normally, for example when a
// signal ends it.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps package bytes exact for comparison. A file that cannot be opened reads as an
// empty string, and the refusal tests rely on this.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `program` with `args`; NAME=VALUE entries of `env` added to the
// environment. Standard output and error go to files, so neither fills a pipe.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  // The capture files live in a temporary folder of their own and are read back before RunProgram
  // returns.
  TempDir io;
  const std::string out = (io.path() / "out").string();
  const std::string err = (io.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads input meets end-of-file instead of waiting
  // for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the program as given. The char pointers below point into storage and env_text,
  // which are not changed after the pointers are taken, so they stay valid until the child has
  // been spawned.
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  // The child sees the test's own environment followed by the entries of env, such as APPDATA for
  // the --check runs.
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Ran r;
  // posix_spawnp searches PATH, so "minisign" is found by name. The output files are opened only
  // in the child, so a failed spawn leaves them absent and out and err read empty.
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // WEXITSTATUS is taken only for a normal exit; any other end keeps code at -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

Ran Pack(const std::vector<std::string>& args) { return RunProgram(LAGUNOR_PACK, args); }

// The lines of `text` without those that begin with one of `prefixes`.
std::string Without(const std::string& text, const std::vector<std::string>& prefixes) {
  std::stringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const auto& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (!drop) out += line + "\n";
  }
  return out;
}

// A copy of the sample release, so that its "output" (../update.pkg) lands
// in the test's folder.
fs::path CopyOfTheSampleRelease(const TempDir& dir) {
  // The copy sits in a release subfolder so that the manifest's "../update.pkg" resolves to the
  // test folder itself and never to the examples.
  const fs::path release = dir.path() / "release";
  fs::copy(fs::path(LAGUNOR_EXAMPLES) / "release", release, fs::copy_options::recursive);
  return release;
}

TEST(PackProgram, TheSampleReleaseRebuildsExamplesUpdatePkgByteForByteAndPrintsWhatCheckPrints) {
  TempDir dir;
  const fs::path release = CopyOfTheSampleRelease(dir);
  const Ran r = Pack({(release / "release.json").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path written = dir.path() / "update.pkg";
  const std::string sample = ReadFile(fs::path(LAGUNOR_EXAMPLES) / "update.pkg");
  ASSERT_FALSE(sample.empty());
  EXPECT_TRUE(ReadFile(written) == sample) << "the package differs from examples/update.pkg";
  // A successful run must leave no temporary file beside the package.
  EXPECT_FALSE(fs::exists(dir.path() / "update.pkg.tmp"));
  // rfind(..., 0) == 0 checks that the output begins with these two lines. The path is lexically
  // normal, so the ".." of the manifest's output is folded away.
  EXPECT_EQ(r.out.rfind("Wrote " + written.lexically_normal().string() + " (" + std::to_string(sample.size()) +
                            " bytes)\nPackage OK\n",
                        0),
            0u)
      << r.out;
  // An unsigned run prints the minisign command, with a trusted comment naming the code version
  // and product.
  EXPECT_NE(r.out.find("\nTo sign it: minisign -S -m " + written.lexically_normal().string() +
                       " -t 'Lagunor firmware 1.03.00, product 16'\n"),
            std::string::npos)
      << r.out;

  // The summary is --check's, but for the lines on the product, the
  // signature and the trusted keys of the computer it runs on.
  const Ran check = RunProgram(LAGUNOR_CLI, {"--check", written.string()},
                               {"APPDATA=" + (dir.path() / "appdata").string()});
  ASSERT_EQ(check.code, 0) << check.out;
  // The lines that differ between the two programs by design are dropped before comparing;
  // everything else must match.
  const std::vector<std::string> local = {"Product ID:", "Signature:", "Trusted keys:", "Wrote ", "To sign it:"};
  EXPECT_EQ(Without(r.out, local), Without(check.out, local));
  EXPECT_NE(check.out.find("Code version: 1.03.00\n"), std::string::npos) << check.out;
}

TEST(PackProgram, RefusalsNameTheirReasonAndLeaveThePackageAsItWas) {
  TempDir dir;
  const fs::path release = CopyOfTheSampleRelease(dir);
  const std::string manifest = ReadFile(release / "release.json");
  // Every refusal must leave this earlier package untouched and leave no .tmp file beside it.
  const std::string out = dir.Write("out/update.pkg", "the package of an earlier run");
  struct Case {
    std::string manifest;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::string overlap = manifest;
  // 12 is the length of "\"start\": 228". If the sample lacks that text, find returns npos and
  // replace throws, which fails the test.
  overlap.replace(overlap.find("\"start\": 228"), 12, "\"start\": 220");
  std::string damaged = manifest;
  // 14 is the length of "psoc3-code.hex"; the release has no .bin of that name, so reading the
  // image fails.
  damaged.replace(damaged.find("psoc3-code.hex"), 14, "psoc3-code.bin");
  const std::string good = (release / "good.json").string();
  dir.Write("release/good.json", manifest);
  // Exit code 2 marks a refused manifest or image, 64 an -o that names one of the release's own
  // images, and 3 a signing failure. err is matched by substring because it may carry paths.
  const Case cases[] = {
      {overlap, {"-o", out}, 2,
       "refused: section 10 (\"PSoC 3 Cal Table\", ID 7): blocks 220-223 overlap section 8 (\"PSoC 3 Code\", ID 3) at "
       "blocks 220-223 of chip 3; the update refuses a section written over another\n"},
      {damaged, {"-o", out}, 2, "image psoc3-code.bin: no such file ("},
      {"{\"schema\": 1", {"-o", out}, 2, "not JSON (at byte"},
      {manifest, {"-o", (release / "psoc1-code.hex").string()}, 64, " is the image of section 3 (\"PSoC 1 Code\", ID 1)\n"},
      {manifest, {"-o", out, "--sign", (dir.path() / "no.key").string()}, 3, "no secret key file at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Each case rewrites the same case.json before running the builder on it.
    const std::string path = dir.Write("release/case.json", c.manifest);
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = Pack(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(out), "the package of an earlier run");
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
  // No output named anywhere; a usage error.
  std::string no_output = manifest;
  // 26 is the length of "\"output\": \"../update.pkg\",", so the manifest no longer names any
  // output.
  no_output.replace(no_output.find("\"output\": \"../update.pkg\","), 26, "");
  const Ran r = Pack({dir.Write("release/no-output.json", no_output)});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err, "lagunor-pack: no package to write: give -o FILE, or \"output\" in the manifest\n");
  // Nothing is written where the removed output line would have put the package.
  EXPECT_FALSE(fs::exists(dir.path() / "update.pkg"));

  const Ran help = Pack({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--sign SECRET_KEY"), std::string::npos) << help.out;
  EXPECT_NE(RunProgram(LAGUNOR_CLI, {"--help"}).out.find("lagunor-pack"), std::string::npos)
      << "--check names the builder";
}

// --sign runs minisign with the maker's key; the signature checks against
// the public key before anything is written, and the technician's --check
// passes it with the key installed. A key beside the package is refused.
TEST(PackProgram, SignedWithMinisignTheKeyNeverBesideThePackage) {
  TempDir dir;
  const fs::path release = CopyOfTheSampleRelease(dir);
  const fs::path keys = dir.path() / "keys";
  fs::create_directories(keys);
  const std::string key = (keys / "maker.key").string();
  const std::string pub = (keys / "maker.pub").string();
  const std::string other_pub = (keys / "other.pub").string();
  // -W makes a key pair without a password, so signing needs no input, and -f overwrites any
  // existing pair. A second pair gives a public key that cannot check the maker's signatures.
  ASSERT_EQ(RunProgram("minisign", {"-G", "-W", "-f", "-p", pub, "-s", key}).code, 0) << "minisign -G";
  ASSERT_EQ(RunProgram("minisign", {"-G", "-W", "-f", "-p", other_pub, "-s", (keys / "other.key").string()}).code, 0);
  const std::string manifest = (release / "release.json").string();
  const fs::path shipped = dir.path() / "shipped";
  const std::string package = (shipped / "update.pkg").string();

  const Ran signed_run = Pack({manifest, "-o", package, "--sign", key, "--public-key", pub});
  ASSERT_EQ(signed_run.code, 0) << signed_run.err;
  EXPECT_TRUE(fs::exists(package + ".minisig"));
  EXPECT_FALSE(fs::exists(package + ".minisig.tmp"));
  EXPECT_NE(signed_run.out.find(", trusted comment: Lagunor firmware 1.03.00, product 16 (checked against " + pub + ")\n"),
            std::string::npos)
      << signed_run.out;
  // A signed run does not print the command for signing by hand.
  EXPECT_EQ(signed_run.out.find("To sign it:"), std::string::npos);
  EXPECT_EQ(RunProgram("minisign", {"-V", "-q", "-p", pub, "-m", package}).code, 0) << "minisign accepts it";
  // The shipped folder may hold only the package and its .minisig, never a key file.
  for (const auto& entry : fs::recursive_directory_iterator(shipped))
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "update.pkg" ? ".pkg" : ".minisig") << entry.path();

  // The technician's computer with the maker's key installed.
  const fs::path appdata = dir.path() / "appdata";
  fs::create_directories(appdata / "Brenvale" / "trusted-keys");
  fs::copy_file(pub, appdata / "Brenvale" / "trusted-keys" / "maker.pub");
  // With the maker's public key in the trusted-keys folder under APPDATA, --check must accept the
  // signature and report which key file it used.
  const Ran check = RunProgram(LAGUNOR_CLI, {"--check", package}, {"APPDATA=" + appdata.string()});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("; used: " + (appdata / "Brenvale" / "trusted-keys" / "maker.pub").string() + "\n"),
            std::string::npos)
      << check.out;

  // Refused, nothing written, the signed package stays as it is: a key in
  // the package's folder (or below it), a public key that is not the
  // signing key's.
  const std::string before = ReadFile(package);
  const std::string before_sig = ReadFile(package + ".minisig");
  // Puts a secret key inside the shipped folder so that the first refused case below can find it
  // there.
  fs::copy_file(key, shipped / "maker.key");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{manifest, "-o", package, "--sign", (shipped / "maker.key").string()},
       " lies beside the package, in the folder that is shipped: keep it elsewhere"},
      {{manifest, "-o", package, "--sign", key, "--public-key", other_pub, "--trusted-comment", "another"},
       "lagunor-pack: the signature does not check against " + other_pub},
  };
  // Both refusals exit with 3 and leave the package, its signature and the temporary names exactly
  // as before.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.err);
    const Ran r = Pack(c.args);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(package), before);
    EXPECT_EQ(ReadFile(package + ".minisig"), before_sig);
    EXPECT_FALSE(fs::exists(package + ".tmp"));
    EXPECT_FALSE(fs::exists(package + ".minisig.tmp"));
  }
  // Removes the planted key so that the unsigned rebuilds below are not refused because of it.
  fs::remove(shipped / "maker.key");

  // Built again unsigned: the same bytes keep their signature; other bytes
  // lose the signature of the package they replace.
  const Ran same = Pack({manifest, "-o", package});
  ASSERT_EQ(same.code, 0) << same.err;
  // Rebuilding identical bytes keeps the existing signature, since it still matches the package.
  EXPECT_EQ(ReadFile(package + ".minisig"), before_sig);
  std::string text = ReadFile(manifest);
  // 22 is the length of "\"values\": [1, 3, 0, 0]". Changing the third value changes the package
  // bytes, and --check's output shows Code version 1.03.01 instead of 1.03.00.
  text.replace(text.find("\"values\": [1, 3, 0, 0]"), 22, "\"values\": [1, 3, 1, 0]");
  const Ran changed = Pack({dir.Write("release/changed.json", text), "-o", package});
  ASSERT_EQ(changed.code, 0) << changed.err;
  // The old signature no longer matches the new bytes, so the builder removes it and says so.
  EXPECT_FALSE(fs::exists(package + ".minisig"));
  EXPECT_NE(changed.out.find("Removed " + package + ".minisig: it signed the package this one replaced\n"),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("Code version: 1.03.01\n"), std::string::npos);
}

}  // namespace
}  // namespace lagunor::pack
