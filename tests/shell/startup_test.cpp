#include "shell/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>

#include <string>

#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "shell/core.h"
#include "support/recording_dialogs.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

using testing::RecordingDialogs;
using testing::TempDir;

// Members are built in declaration order, so both TempDirs exist before the constructor body reads
// appdata's path, and host, port and ui exist before core takes them. The destructor unsets
// APPDATA so no later test sees this fixture's temporary folder.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : port(host), core(host, port, ui) {
    testing::SetEnv("APPDATA", appdata.str().c_str());
  }
  ~StartupTest() override { testing::UnsetEnv("APPDATA"); }

  std::string DataIni(const std::string& content) {
    // Write returns the path it wrote. The ARelativePackagePath test compares that path with
    // core.App.IniPath.
    return appdata.Write("Brenvale/Lagunor_Update.ini", content);
  }
  std::string ProgramIni(const std::string& content) {
    return program.Write("Lagunor_Update.ini", content);
  }
  // The second option is an explicit initialization file. When it is empty, Start searches the
  // data folder and then the program folder.
  StartupResult Load() { return core.Startup.Start({program.str(), ""}); }

  TempDir appdata, program;
  VirtualHost host;
  VirtualSerialPort port;
  RecordingDialogs ui;
  Core core;
};

constexpr const char* kCorruptText = "Initialization File Corrupt. Please Re-Download the update program.";

TEST_F(StartupTest, ReadsTheFiveLinesAndSetsTheWindowText) {
  // The sixth line shows that lines after the fifth are read past without complaint.
  DataIni("1\r\n01.02.03\r\n/opt/pkg/lagunor.txt\r\nLagunor X\r\n4\r\nignored sixth line\r\n");
  ASSERT_EQ(Load(), StartupResult::Ready);
  EXPECT_EQ(core.App.NewFirmwareVersion, "01.02.03");
  EXPECT_EQ(core.App.PackagePath, "/opt/pkg/lagunor.txt");
  EXPECT_EQ(core.App.ProductName, "Lagunor X");
  EXPECT_EQ(core.App.ProductID, 4);
  // The version text joins the product name from line four with the version from line two.
  EXPECT_EQ(ui.version_text, "Click \"Go\" to update your Lagunor X to firmware version: 01.02.03");
  EXPECT_EQ(ui.main_caption, " Firmware Update Program");
#ifdef _WIN32
  // Both folders come back with a trailing separator of the platform's kind, so a file name can be
  // appended directly, as the corrupt-file test does.
  EXPECT_EQ(core.App.DataFolder, appdata.str() + "\\Brenvale\\");
  EXPECT_EQ(core.App.ProgramFolder, program.str() + "\\");
#else
  EXPECT_EQ(core.App.DataFolder, appdata.str() + "/Brenvale/");
  EXPECT_EQ(core.App.ProgramFolder, program.str() + "/");
#endif
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(StartupTest, DataFolderWinsOverTheProgramFolder) {
  ProgramIni("1\r\nprog\r\np\r\nFromProgram\r\n16\r\n");
  DataIni("0\r\ndata\r\nd\r\nFromData\r\n2\r\n");
  ASSERT_EQ(Load(), StartupResult::Ready);
  EXPECT_EQ(core.App.ProductName, "FromData");

  // An unreadable (corrupt) data-folder file is not skipped in favour of the other.
  DataIni("9\r\n");
  // A data-folder file that exists but is corrupt ends startup with IniCorrupt. The good file
  // beside the program is not tried as a fallback.
  EXPECT_EQ(Load(), StartupResult::IniCorrupt);
}

TEST_F(StartupTest, FallsBackToTheProgramFolderAndToNothing) {
  ProgramIni("1\nv\np\nNextToProgram\n16\n");  // line feeds alone are read too
  ASSERT_EQ(Load(), StartupResult::Ready);
  EXPECT_EQ(core.App.ProductName, "NextToProgram");

  // With neither file present, startup is still Ready: the package path is empty and the version
  // is shown as 00.00.00. The port search starts as usual.
  std::filesystem::remove(program.path() / "Lagunor_Update.ini");
  ASSERT_EQ(Load(), StartupResult::Ready);
  EXPECT_EQ(core.App.ProductID, 16);
  EXPECT_EQ(core.App.PackagePath, "");
  EXPECT_EQ(ui.version_text, "Click \"Go\" to update your Lagunor to firmware version: 00.00.00");
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(core.Search.TimerEnabled()) << "the port search runs without a file too";
}

TEST_F(StartupTest, FirstLineAndFileShapeRules) {
  // A corrupt file's message: the fixed text, then the file, the line and
  // what is wrong with it.
  constexpr const char* kFormat = "the file's format must be a number of 1 or less, in at most 7 characters";
  constexpr const char* kProduct = "the product ID must be a whole number";
  struct Case {
    const char* content;
    int line;           // 0: not corrupt
    const char* what;
  };
  const Case cases[] = {
      {"1\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},
      {"0\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},
      {"-3\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},
      {"1.0\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},
      {"1.4\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},   // rounds to 1
      {"0.5\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},   // rounds to 0 (half to even)
      {"1.5\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},    // rounds to 2
      {"2\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},
      {"\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},
      {"one\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},
      {" 1\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},     // nothing is trimmed
      {"-0000001\r\nv\r\np\r\nn\r\n16\r\n", 1, kFormat},  // eight characters
      {"-000001\r\nv\r\np\r\nn\r\n16\r\n", 0, ""},  // seven
      {"1\r\nv\r\np\r\nn\r\n", 5, "missing (the file has 4 lines, it needs five)"},
      {"1\r\n", 2, "missing (the file has 1 line, it needs five)"},
      {"1\r\nv\r\np\r\nn\r\nsixteen\r\n", 5, kProduct},
      {"1\r\nv\r\np\r\nn\r\n\r\n", 5, kProduct},
      {"1\r\nv\r\np\r\nn\r\n99999999999\r\n", 5, kProduct},  // does not fit
      {"1\r\nv\r\np\r\nn\r\n16.5\r\n", 0, ""},   // 16 (half to even)
      {"", 1, "missing (the file is empty)"},
  };
  for (const auto& c : cases) {
    ui.messages.clear();
    // Each case overwrites the data-folder file, so every Load reads only that case's content.
    DataIni(c.content);
    const StartupResult r = Load();
    const std::string ini = core.App.DataFolder + "Lagunor_Update.ini";  // as the program names it
    // The content is streamed on failure so a failing case can be told apart from the others in
    // the table.
    EXPECT_EQ(r == StartupResult::IniCorrupt, c.line != 0) << '"' << c.content << '"';
    if (c.line != 0) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text,
                std::string(kCorruptText) + "\r\n" + ini + ", line " + std::to_string(c.line) + ": " + c.what)
          << '"' << c.content << '"';
      EXPECT_EQ(ui.messages[0].caption, "Initialization File Corrupt");
      EXPECT_EQ(ui.messages[0].buttons, MsgButtons::Ok);
      // A corrupt file also stops the port search from being started.
      EXPECT_FALSE(core.Search.TimerEnabled()) << "no port is searched after a corrupt file";
    } else {
      EXPECT_TRUE(ui.messages.empty());
    }
  }
  // Rounding 16.5 half to even gives the product ID 16, not 17.
  DataIni("1\r\nv\r\np\r\nn\r\n16.5\r\n");
  ASSERT_EQ(Load(), StartupResult::Ready);
  EXPECT_EQ(core.App.ProductID, 16);
}

// A relative package path is taken from the initialization file's own
// folder, wherever the program was started; an absolute one is kept.
TEST_F(StartupTest, ARelativePackagePathIsTakenFromTheInisFolder) {
  // The folders are made absolute so the expected paths do not depend on the current folder. The
  // package path is resolved against the initialization file's folder, not against the current
  // folder.
  const std::filesystem::path data = std::filesystem::absolute(appdata.path() / "Brenvale");
  const std::filesystem::path beside = std::filesystem::absolute(program.path());
  const std::string absolute = (beside / "abs.pkg").string();
  struct Case {
    bool in_data_folder;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {true, "update.pkg", (data / "update.pkg").string()},
      {true, "pkgs/../pkgs/update.pkg", (data / "pkgs" / "update.pkg").string()},
      {false, "update.pkg", (beside / "update.pkg").string()},
      {true, absolute, absolute},
      {true, "", ""},  // no package: "Go" does nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The data-folder file is removed before each case, so the one case that writes only beside
    // the program has its file read rather than an earlier case's file.
    std::filesystem::remove(appdata.path() / "Brenvale" / "Lagunor_Update.ini");
    const std::string content = "1\r\nv\r\n" + c.line + "\r\nn\r\n16\r\n";
    const std::string ini = c.in_data_folder ? DataIni(content) : ProgramIni(content);
    ASSERT_EQ(Load(), StartupResult::Ready);
    // The values are compared as paths, so the normalized "pkgs/../pkgs/update.pkg" is checked
    // against "pkgs/update.pkg" by its elements.
    EXPECT_EQ(std::filesystem::path(core.App.PackagePath), std::filesystem::path(c.expected));
    EXPECT_EQ(std::filesystem::path(core.App.IniPath), std::filesystem::path(ini));
  }
}

TEST_F(StartupTest, ChipThatMayBeAbsentFollowsTheProduct) {
  for (int product : {16, 1, 4, 2, 0}) {
    DataIni("1\r\nv\r\np\r\nn\r\n" + std::to_string(product) + "\r\n");
    ASSERT_EQ(Load(), StartupResult::Ready);
    for (int chip = 0; chip < 6; ++chip) {
      // Only chip index 4 may be absent, and only for products 16, 1 and 4. Products 2 and 0 mark
      // no chip as possibly absent.
      const bool expected = chip == 4 && (product == 16 || product == 1 || product == 4);
      EXPECT_EQ(core.App.ChipMayBeAbsent[chip], expected) << "product " << product << " chip " << chip;
    }
  }
}

TEST_F(StartupTest, ExplicitFileAndStartupValues) {
  const std::string other = program.Write("elsewhere.ini", "1\r\nv\r\n/p\r\nExplicit\r\n7\r\n");
  DataIni("1\r\nv\r\np\r\nFromData\r\n16\r\n");
  // These values are set before Start to show that Start resets them.
  core.Link.State.Connected = true;
  core.App.CurrentPort = 42;
  ASSERT_EQ(core.Startup.Start({program.str(), other}), StartupResult::Ready);
  EXPECT_EQ(core.App.ProductName, "Explicit");
  EXPECT_FALSE(core.Link.State.Connected);
  EXPECT_EQ(core.App.CurrentPort, 1);
  EXPECT_EQ(core.Link.State.WakeString, "**");
  EXPECT_EQ(core.Pic.ChipCount, 0);
  // An explicit file that does not exist gives IniMissing. Start does not fall back to the data
  // folder's file, even though that file exists.
  EXPECT_EQ(core.Startup.Start({program.str(), program.str() + "/missing.ini"}), StartupResult::IniMissing);
}

// A package given at startup replaces the ini's, whatever else the ini
// says; a relative one is taken from the current folder. Without an ini it
// is the package all the same.
TEST_F(StartupTest, APackageGivenAtStartupReplacesTheInisPackage) {
  DataIni("1\r\n01.02.03\r\n/opt/pkg/lagunor.txt\r\nLagunor X\r\n4\r\n");
  StartupOptions options{program.str(), ""};
  const std::string absolute = program.str() + "/backup.pkg";
  options.PackageFile = absolute;
  // The package given at startup replaces the ini's package path only. The product ID and the
  // version text still come from the ini.
  ASSERT_EQ(core.Startup.Start(options), StartupResult::Ready);
  EXPECT_EQ(core.App.PackagePath, absolute);
  EXPECT_EQ(core.App.ProductID, 4);
  EXPECT_EQ(ui.version_text, "Click \"Go\" to update your Lagunor X to firmware version: 01.02.03");

  options.PackageFile = "pkgs/backup.pkg";
  ASSERT_EQ(core.Startup.Start(options), StartupResult::Ready);
  // A relative package given at startup is resolved against the process's current folder, unlike a
  // relative path inside the ini.
  EXPECT_EQ(std::filesystem::path(core.App.PackagePath), std::filesystem::current_path() / "pkgs" / "backup.pkg");

  std::filesystem::remove(appdata.str() + "/Brenvale/Lagunor_Update.ini");
  options.PackageFile = absolute;
  // The data-folder file is gone, so this call also shows the option is applied when no ini is
  // read at all.
  ASSERT_EQ(core.Startup.Start(options), StartupResult::Ready);
  EXPECT_EQ(core.App.PackagePath, absolute);
}

TEST_F(StartupTest, DataFolderIsCreatedWhenMissing) {
  ProgramIni("1\r\nv\r\np\r\nn\r\n16\r\n");
  ASSERT_EQ(Load(), StartupResult::Ready);
  // Only the program-folder file exists, yet startup creates the Brenvale folder under APPDATA.
  EXPECT_TRUE(std::filesystem::is_directory(appdata.path() / "Brenvale"));
}

}  // namespace
}  // namespace lagunor
