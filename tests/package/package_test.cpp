// The package the validator keeps: what it read, as views into the one copy
// of the bytes it checked.
#include "package/package.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/validator.h"
#include "support/package_files.h"

namespace lagunor::package {
namespace {

using lagunor::testing::HexLine;
using lagunor::testing::TempDir;

// Every line the data iterator gives, to its end.
std::vector<std::string_view> AllLines(const Section& section) {
  // Next() gives an empty view once the section's data lines run out, which ends the loop; blank
  // lines in the text never reach it.
  std::vector<std::string_view> out;
  DataLines lines(section);
  for (std::string_view line = lines.Next(); !line.empty(); line = lines.Next()) out.push_back(line);
  return out;
}

// Compares addresses, not contents: it is true only when every byte of part lies inside whole's
// buffer, which tells a view apart from an equal copy.
bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(CheckedPackage, HoldsEverySectionAsWritten) {
  // Blank lines, padding and both line ends between and around the data.
  const std::string text = "10\r\n16\r\nTYPE=OVERWRITEALL\r\n"
                           "W\r\n1\r\n  PSoC 1 Code \r\ntrue\r\n101\r\n2\r\n16\r\n3\r\n" +
                           HexLine(1) + "\r\n\r\n   \n  " + HexLine(2) + "  \n" + HexLine(3) +
                           "\r\n"
                           "M\r\n5\r\nCal\r\n7\r\n1\r\n100\r\n4\r\n0\r\n"
                           "N\r\n17\r\nSerial\r\nFALSE\r\n1\r\n256\r\n12345\r\n0\r\n65535\r\n"
                           "W\r\n9\r\nEmpty\r\nFALSE\r\n2.5\r\n1\r\n0\r\n0\r\n";
  const Validation v = ValidateText(text);
  ASSERT_FALSE(v.Refused) << v.Reason;
  ASSERT_NE(v.Checked, nullptr);
  const Package& p = *v.Checked;
  // Bytes() must equal the input exactly, padding and CRs included, because the names and data
  // lines are views into it.
  EXPECT_EQ(p.Bytes(), text);
  EXPECT_EQ(p.Size(), text.size());
  EXPECT_EQ(p.Digest(), Digest(text));
  EXPECT_EQ(p.FormatVersion, 10);
  EXPECT_EQ(p.ProductId, 16);
  EXPECT_EQ(p.Type, PackageType::kOverwriteAll);

  struct Expect {
    char kind;
    std::int64_t line, id;
    std::string_view name;
    bool overwrite;
    std::int64_t version, chip, start, length;
    std::array<std::int64_t, 4> numbers;
    bool no_truncate;
  };
  const Expect expected[] = {
      {'W', 4, 1, "PSoC 1 Code", true, 101, 2, 16, 3, {}, false},
      {'M', 17, 5, "Cal", true, 7, 1, 100, 4, {}, false},
      {'N', 25, 17, "Serial", false, 0, 1, 0, 0, {256, 12345, 0, 65535}, false},
      {'W', 34, 9, "Empty", false, 2, 1, 0, 0, {}, false},
  };
  ASSERT_EQ(p.Sections.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Section& s = p.Sections[i];
    const Expect& e = expected[i];
    EXPECT_EQ(s.Kind, e.kind);
    EXPECT_EQ(s.Line, e.line);
    EXPECT_EQ(s.Id, e.id);
    EXPECT_EQ(s.Name, e.name);
    EXPECT_TRUE(Within(s.Name, p.Bytes())) << "a view, not a copy";
    EXPECT_EQ(s.OverwriteExisting, e.overwrite);
    EXPECT_EQ(s.Version, e.version);
    EXPECT_EQ(s.Chip, e.chip);
    EXPECT_EQ(s.StartBlock, e.start);
    EXPECT_EQ(s.Length, e.length);
    EXPECT_EQ(s.Numbers, e.numbers);
    EXPECT_EQ(s.NoTruncate, e.no_truncate);
  }

  const std::vector<std::string_view> lines = AllLines(p.Sections[0]);
  // The data lines come back trimmed and without the blank ones, still as views into Bytes(). The
  // last W has Length 0 and gives none.
  EXPECT_EQ(lines, (std::vector<std::string_view>{HexLine(1), HexLine(2), HexLine(3)}));
  for (const std::string_view line : lines) EXPECT_TRUE(Within(line, p.Bytes()));
  EXPECT_TRUE(AllLines(p.Sections[3]).empty());
}

TEST(CheckedPackage, FlagsAsThePackageStatesThem) {
  struct Case {
    std::string script;
    bool overwrite;
    bool no_truncate;
  };
  // Before format 6 there is no OverwriteExisting line, and sections overwrite even under
  // OVERWRITEALL=FALSE; from 6 on the flag is read in any letter case. M's last line goes through
  // integer rounding. 0.4 and &H0 count as zero and keep NoTruncate false, while 0.6 rounds to 1
  // and sets it, as -1 and a non-number also do.
  const Case cases[] = {
      // No OverwriteExisting line before format 6: sections overwrite.
      {"5|OVERWRITEALL=FALSE|W|1|Code|1|1|0|0", true, false},
      {"6|OVERWRITEALL=FALSE|W|1|Code|tRuE|1|1|0|0", true, false},
      {"6|OVERWRITEALL=FALSE|W|1|Code|false|1|1|0|0", false, false},
      {"10|16|TYPE=UPGRADE|N|30|Serial|True|1|1|2|3|4", true, false},
      // The last line of "M": only a zero allows shortening.
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|0", true, false},
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|0.4", true, false},  // rounds to 0
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|&H0", true, false},
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|0.6", true, true},
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|-1", true, true},
      {"10|16|TYPE=UPGRADE|M|5|Cal|1|1|100|4|no", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Validation v = ValidateText(lagunor::testing::Package(c.script));
    ASSERT_NE(v.Checked, nullptr) << v.Reason;
    ASSERT_EQ(v.Checked->Sections.size(), 1u);
    EXPECT_EQ(v.Checked->Sections[0].OverwriteExisting, c.overwrite);
    EXPECT_EQ(v.Checked->Sections[0].NoTruncate, c.no_truncate);
  }
}

TEST(CheckedPackage, ReadFromAFileHoldsItsBytes) {
  TempDir dir;
  // A format 3 package has no product ID line, so ProductId stays empty. The file's bytes are
  // still kept exactly as read.
  const std::string text = lagunor::testing::Package("3|W|1|Code|1|1|0|1|HEX", "\n");
  const Validation v = Validate(dir.Write("p.pkg", text));
  ASSERT_NE(v.Checked, nullptr) << v.Reason;
  EXPECT_EQ(v.Checked->Bytes(), text);
  EXPECT_EQ(v.Checked->ProductId, std::nullopt) << "format 3 has no product ID line";
  EXPECT_EQ(v.Summary.DataBlocks, 1);
}

}  // namespace
}  // namespace lagunor::package
