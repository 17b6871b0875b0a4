// The program's folder is the folder of the running executable: this test's.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/program_folder.h"

namespace lagunor {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr const char* kThisProgram = "test_program_folder.exe";
#else
constexpr char kSeparator = '/';
constexpr const char* kThisProgram = "test_program_folder";
#endif

TEST(ProgramFolder, NamesTheFolderOfTheRunningProgramEndingInTheSeparator) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), kSeparator) << folder;
  EXPECT_NE(folder, std::string(".") + kSeparator) << "the system did not tell";
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + kThisProgram)) << folder;
#ifdef LAGUNOR_TEST_PROGRAM_DIR
  // Where the build put this program (a Linux path: not for Wine).
  EXPECT_TRUE(std::filesystem::equivalent(folder, LAGUNOR_TEST_PROGRAM_DIR)) << folder;
#endif
}

}  // namespace
}  // namespace lagunor
