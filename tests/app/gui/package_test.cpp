// The Debian package: made with cpack from this build, unpacked into a
// scratch folder, and its programs run from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/gui/shell_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using lagunor::testing::CommandResult;
using lagunor::testing::Quoted;
using lagunor::testing::ShellCommand;

// Every command runs through ShellCommand, which merges standard error into the output, so each
// assertion can print what the tool said when it fails.
TEST(DebianPackage, InstallsTheProgramsTheDesktopEntryAndTheIconAndRunsFromThere) {
#ifdef LAGUNOR_SANITIZED
  GTEST_SKIP() << "the package is made from the optimised build; sanitizer builds are never packaged";
#endif
  lagunor::testing::TempDir scratch;
  // The -B option makes cpack put the .deb in the scratch folder, so the loop below finds it by
  // its extension alone; if there are several, the last one the iteration reaches is kept.
  const CommandResult made = ShellCommand("cpack --config " + Quoted(fs::path(LAGUNOR_BUILD_DIR) / "CPackConfig.cmake") +
                         " -G DEB -B " + Quoted(scratch.path()));
  ASSERT_EQ(made.status, 0) << made.output;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << made.output;

  // dpkg-deb -f prints only the Depends field, and each runtime is found by substring search, so a
  // version constraint written after a package name does not affect the match.
  const CommandResult depends = ShellCommand("dpkg-deb -f " + Quoted(deb) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* runtime :
       {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6serialport6", "qt6-qpa-plugins", "libgcrypt20"})
    EXPECT_NE(depends.output.find(runtime), std::string::npos) << runtime << " in: " << depends.output;

  const fs::path root = scratch.path() / "root";
  // dpkg -x unpacks the data tree without installing it, so the paths below are relative to root
  // and the programs run from the scratch folder, not from /usr.
  const CommandResult unpacked = ShellCommand("dpkg -x " + Quoted(deb) + " " + Quoted(root));
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  for (const char* file : {"usr/bin/lagunor-update", "usr/bin/lagunor-update-cli", "usr/bin/lagunor-sim",
                           "usr/bin/lagunor-pack",
                           "usr/share/applications/lagunor-update.desktop",
                           "usr/share/icons/hicolor/scalable/apps/lagunor-update.svg"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;

  // Trusting a maker's key is the installer's deliberate act: the package brings none.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_EQ(entry.path().string().find("trusted-keys"), std::string::npos) << entry.path();

  // The output must be exactly the program name, a space, LAGUNOR_VERSION and a newline; since
  // standard error is merged in, any warning a program prints also breaks the equality.
  const CommandResult cli = ShellCommand(Quoted(root / "usr/bin/lagunor-update-cli") + " --version");
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.output, std::string("lagunor-update-cli ") + LAGUNOR_VERSION + "\n");
  const CommandResult gui = ShellCommand(Quoted(root / "usr/bin/lagunor-update") + " --version");
  EXPECT_EQ(gui.status, 0);
  EXPECT_EQ(gui.output, std::string("lagunor-update ") + LAGUNOR_VERSION + "\n");

  // The installed builder makes the sample package from the sample release.
  const fs::path made_pkg = scratch.path() / "update.pkg";
  // The sample release's relative image paths resolve under LAGUNOR_EXAMPLES; cmp exits with 0
  // only for identical bytes, so the installed builder must reproduce the committed update.pkg
  // byte for byte.
  const CommandResult pack = ShellCommand(Quoted(root / "usr/bin/lagunor-pack") + " " +
                                          Quoted(fs::path(LAGUNOR_EXAMPLES) / "release" / "release.json") + " -o " +
                                          Quoted(made_pkg));
  EXPECT_EQ(pack.status, 0) << pack.output;
  const CommandResult same = ShellCommand("cmp " + Quoted(made_pkg) + " " +
                                          Quoted(fs::path(LAGUNOR_EXAMPLES) / "update.pkg"));
  EXPECT_EQ(same.status, 0) << same.output;
}

}  // namespace
