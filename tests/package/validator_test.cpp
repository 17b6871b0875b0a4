#include "package/validator.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/file_source.h"
#include "package/line_reader.h"
#include "support/package_files.h"

namespace lagunor::package {
namespace {

using lagunor::testing::Package;
using lagunor::testing::TempDir;

// The header of a format-10 package and one good record of each kind.
#define H10 "10|16|TYPE=UPGRADE"
#define REC_W "W|1|Code|TRUE|1|1|0|2|HEX|HEX"
#define REC_M "M|5|Cal|1|1|100|4|0"
#define REC_N "N|30|Serial|FALSE|1|1|2|3|4"

struct Case {
  const char* script;
  const char* reason;  // "" when the package is good
};

const Case kCases[] = {
    // Good packages, every format version that changes the layout.
    {H10 "|" REC_W "|" REC_M "|" REC_N, ""},
    {"10|16|TYPE=OVERWRITEALL|" REC_W, ""},
    {"10|16|TYPE=SETTINGSBACKUP|" REC_N, ""},
    {"&HA|16|TYPE=UPGRADE|" REC_W, ""},
    {"3|W|1|Code|1|1|0|1|HEX", ""},                        // no product ID, no type line
    {"5|OVERWRITEALL=FALSE|W|1|Code|1|1|0|1|HEX", ""},      // no OverwriteExisting yet
    {"5|OVERWRITEALL=FALSE|N|30|Serial|1|1|2|3|4", ""},
    {"6|OVERWRITEALL=FALSE|W|1|Code|true|1|1|0|1|HEX", ""},
    {"7|OVERWRITEALL=TRUE|" REC_M, ""},
    {"8|16|OVERWRITEALL=FALSE|" REC_W, ""},
    {"9|16|OVERWRITEALL=TRUE|" REC_W, ""},
    {"7.5|16|OVERWRITEALL=TRUE|" REC_W, ""},  // 7.5 rounds to 8: a product ID line
    {H10 "|W|1|Code| False |1|1|0|1|hex", ""},
    {H10 "|M|5|Cal|1|1|100|4|anything at all", ""},
    {H10 "|W|1|Code|TRUE|1|1|0|0|" REC_N, ""},  // no data lines
    {H10 "|W|1|Code|TRUE|1|1.5|65535|0", ""},
    {H10 "|N|30|Serial|FALSE|1|-0.5|65535|&HFFFF|65534.5", ""},
    {H10 "|X", ""},              // a kind line that is the last content is ignored
    {H10 "|" REC_W "|HEX", ""},  // ... whatever it holds

    // Header.
    {"x|16|bogus|Q", "No file version number"},  // nothing more is read
    {"10|x|TYPE=UPGRADE", "No product ID"},
    {"10|x|type=upgrade", "Package TYPE flag missing"},  // the later message wins
    {"10|16|OVERWRITEALL=TRUE", "Package TYPE flag missing"},
    {"11|16|TYPE=UPGRADE", ""},  // the update command refuses it, not the validator
    {"9|16|TYPE=UPGRADE", "OVERWRITEALL flag expected"},
    {"4|overwriteall=true", "OVERWRITEALL flag expected"},
    {"10|16|bad|Q|1", "Package TYPE flag missing"},  // no record once bad

    // Kind and section ID.
    {H10 "|w|1|Code|TRUE|1|1|0|0", "Sections must begin with \"M\" or \"W\" or \"N\""},
    {H10 "|X|", "Sections must begin with \"M\" or \"W\" or \"N\""},
    {H10 "|W|", "Non-numeric section ID"},  // blank lines are not the end
    {H10 "|W|x|Code|TRUE|1|1|0|0", "Non-numeric section ID"},
    {H10 "|" REC_W "|HEX|" REC_N, "Sections must begin with \"M\" or \"W\" or \"N\""},

    // End of the file inside a record.
    {H10 "|W|1", "Unexpected EOF (after SectionName)"},
    {H10 "|W|1|Code", "Unexpected EOF (after VersionNumber)"},
    {H10 "|M|5|Cal", "Unexpected EOF (after VersionNumber)"},
    {H10 "|W|1|Code|TRUE|1", "Unexpected EOF (after WhichChip)"},
    {H10 "|N|30|Serial|FALSE|1", "Unexpected EOF"},
    {H10 "|N|30|Serial|FALSE|1|1|2|3", "Unexpected EOF"},
    {H10 "|W|1|Code|TRUE|1|1", "Unexpected EOF (after StartingBlock)"},
    {H10 "|M|5|Cal|1|1", "Unexpected EOF (after StartingBlock)"},
    {H10 "|W|1|Code|TRUE|1|1|0", "UnexpectedEOF (after Number of Blocks)"},
    {H10 "|M|5|Cal|1|1|100|4", "Unexpected EOF (after \"M\")"},
    {H10 "|W|1|Code|TRUE|1|1|0|2|HEX", "Unexpected EOF (after \"W\")"},

    // Field contents.
    {"6|OVERWRITEALL=FALSE|W|1|Code|1|1|0|1|HEX", "Invalid OverwriteExisting Flag: 1"},
    {H10 "|N|30|Serial|yes|1|1|2|3|4", "Invalid OverwriteExisting Flag: YES"},
    {H10 "|W|1|Code|TRUE|x|1|0|0", "Non-numeric version number"},
    {H10 "|W|1|Code|TRUE|1|0|0|0", "Chip number less than 1"},
    {H10 "|W|1|Code|TRUE|1|0.5|0|0", "Chip number less than 1"},  // rounds to 0
    {H10 "|" REC_W "|M|5|Cal|1|-2|100|4|0", "Chip number less than 1"},
    {H10 "|N|30|Serial|FALSE|1|1|x|3|4", "Non-numeric data in non-standard data map entry data"},
    {H10 "|N|30|Serial|FALSE|1|1|2|3|65536", "Non-standard data map entry data must be 0-65535"},
    {H10 "|N|30|Serial|FALSE|1|-1|2|3|4", "Non-standard data map entry data must be 0-65535"},
    {H10 "|N|30|Serial|FALSE|1|&H10000|2|3|4", "Non-standard data map entry data must be 0-65535"},
    {H10 "|W|1|Code|TRUE|1|1|x|0", "Non-numeric starting block"},
    {H10 "|W|1|Code|TRUE|1|1|65536|0", "Starting block not 0-65535"},
    {H10 "|M|5|Cal|1|1|-1|4|0", "Starting block not 0-65535"},
    {H10 "|W|1|Code|TRUE|1|1|0|x", "Non-numeric number of blocks"},
    {H10 "|M|5|Cal|1|1|0|65535.5|0", "Number of blocks not 0-65535"},
    {H10 "|W|1|Code|TRUE|1|1|0|1|HEX127", "Hex line length not 128"},
    {H10 "|W|1|Code|TRUE|1|1|0|1|HEX129", "Hex line length not 128"},
    {H10 "|W|1|Code|TRUE|1|1|0|2|HEX|HEXG", "Invalid hex digit(s)"},

    // A non-numeric chip number goes on: a later defect of the same record
    // replaces it, and no further record is read.
    {H10 "|W|1|Code|TRUE|1|x|0|1|HEX", "Non-numeric Chip Number"},
    {H10 "|W|1|Code|TRUE|1|x|70000|1|HEX", "Starting block not 0-65535"},
    {H10 "|W|1|Code|TRUE|1|x|0|1|HEXG", "Invalid hex digit(s)"},
    {H10 "|W|1|Code|TRUE|1|x|0|2|HEX", "Unexpected EOF (after \"W\")"},
    {H10 "|N|30|Serial|FALSE|x|1|2|3|70000", "Non-standard data map entry data must be 0-65535"},
    {H10 "|M|5|Cal|1|x|100|4|0|Q|1", "Non-numeric Chip Number"},
};

// The package of a script with `eol` line ends; `padded` surrounds every
// line with spaces and puts a blank line and a line of spaces before it.
std::string Variant(const char* script, const char* eol, bool padded) {
  if (!padded) return Package(script, eol);
  const std::string plain = Package(script, "\n");
  std::string out;
  std::size_t start = 0;
  while (start < plain.size()) {
    const std::size_t lf = plain.find('\n', start);
    out += eol;
    out += "   ";
    out += eol;
    out += "  " + plain.substr(start, lf - start) + "   " + eol;
    start = lf + 1;
  }
  return out;
}

// The validator over `text`: through a reader of `buffer` bytes, or
// (kInPlace) over the whole text in memory, as the update checks it.
constexpr std::size_t kInPlace = 0;
Validation Check(const std::string& text, std::size_t buffer, WithDetail detail = WithDetail::kNo) {
  if (buffer == kInPlace) return ValidateText(text, detail);
  LineReader reader(buffer);
  reader.OpenText(text);
  return Validate(reader, detail);
}

TEST(Validator, ReasonsLineEndsBlankLinesAndBufferSizes) {
  for (const Case& c : kCases) {
    for (const char* eol : {"\r\n", "\n"}) {
      for (const bool padded : {false, true}) {
        for (const std::size_t buffer : {LineReader::kDefaultBufferSize, std::size_t{5}, kInPlace}) {
          SCOPED_TRACE(::testing::Message() << c.script << " eol=" << (eol[0] == '\r' ? "CRLF" : "LF")
                                          << " padded=" << padded << " buffer=" << buffer);
          const std::string text = Variant(c.script, eol, padded);
          const Validation v = Check(text, buffer);
          EXPECT_EQ(v.Refused, *c.reason != '\0');
          EXPECT_EQ(v.Reason, c.reason);
          // Only a package read whole and passed is kept.
          EXPECT_EQ(v.Checked != nullptr, buffer == kInPlace && !v.Refused);
        }
      }
    }
  }
}

TEST(Validator, EmptyFileHasNoVersion) {
  for (const std::size_t buffer : {LineReader::kDefaultBufferSize, kInPlace}) {
    const Validation v = Check("", buffer);
    EXPECT_TRUE(v.Refused);
    EXPECT_EQ(v.Reason, "No file version number");
    EXPECT_EQ(v.Checked, nullptr);
  }
}

TEST(Validator, SummaryOfAGoodPackage) {
  struct Expect {
    const char* script;
    std::int64_t version;
    PackageType type;
    std::int64_t w, m, n, blocks;
  };
  const Expect cases[] = {
      {H10 "|" REC_W "|" REC_M "|" REC_N "|" REC_W, 10, PackageType::kUpgrade, 2, 1, 1, 4},
      {"10|16|TYPE=SETTINGSBACKUP|" REC_N, 10, PackageType::kSettingsBackup, 0, 0, 1, 0},
      {"10|16|TYPE=OVERWRITEALL|" REC_M, 10, PackageType::kOverwriteAll, 0, 1, 0, 0},
      {"9|16|OVERWRITEALL=TRUE", 9, PackageType::kOverwriteAll, 0, 0, 0, 0},
      {"4|OVERWRITEALL=FALSE|" REC_M "|N", 4, PackageType::kUpgrade, 0, 1, 0, 0},
      {"2.5|W|1|Code|1|1|0|1|HEX", 2, PackageType::kUpgrade, 1, 0, 0, 1},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.script);
    const std::string text = Package(e.script);
    const Validation v = Check(text, LineReader::kDefaultBufferSize);
    ASSERT_FALSE(v.Refused) << v.Reason;
    const PackageSummary& s = v.Summary;
    EXPECT_EQ(s.FormatVersion, e.version);
    EXPECT_EQ(s.Type, e.type);
    EXPECT_EQ(s.WRecords, e.w);
    EXPECT_EQ(s.MRecords, e.m);
    EXPECT_EQ(s.NRecords, e.n);
    EXPECT_EQ(s.DataBlocks, e.blocks);
  }
}

// Where a defect is: its line (blank lines count, in any buffer size) and
// its record; the header is record 0.
TEST(Validator, DefectsNameTheirLineAndRecord) {
  struct Where {
    const char* script;
    const char* reason;
    std::int64_t line, record;
    char kind;
  };
  const Where cases[] = {
      {"x|16|TYPE=UPGRADE", "No file version number", 1, 0, 0},
      {"10||16|TYPE=UPGRADED", "Package TYPE flag missing", 4, 0, 0},
      {H10 "|" REC_W "|W|2|Code|TRUE|1|1|0|1|HEX127", "Hex line length not 128", 22, 2, 'W'},
      {H10 "|" REC_W "||" REC_M "|X|1", "Sections must begin with \"M\" or \"W\" or \"N\"", 23, 3, 0},
      {H10 "|" REC_N "|N|31|Serial|FALSE|1|1|2|70000|4", "Non-standard data map entry data must be 0-65535", 20, 2,
       'N'},
      {H10 "|W|1|Code|TRUE|1|x|0|1|HEX", "Non-numeric Chip Number", 9, 1, 'W'},
      {H10 "|" REC_M "|W|1|Code|TRUE|1", "Unexpected EOF (after WhichChip)", 16, 2, 'W'},
  };
  for (const auto& c : cases) {
    for (const std::size_t buffer : {LineReader::kDefaultBufferSize, std::size_t{7}, kInPlace}) {
      SCOPED_TRACE(::testing::Message() << c.script << " buffer=" << buffer);
      const std::string text = Package(c.script);
      const Validation v = Check(text, buffer, WithDetail::kYes);
      const ValidationDetail& d = v.Detail;
      ASSERT_TRUE(v.Refused);
      EXPECT_EQ(v.Reason, c.reason);
      EXPECT_EQ(d.ErrorLine, c.line);
      EXPECT_EQ(d.ErrorRecord, c.record);
      EXPECT_EQ(d.ErrorKind, c.kind);
    }
  }
}

// The line after the reason: what is wrong and where, the record with its
// kind, section ID and first line, what the line reads; a record whose data
// lines run out or over, its stated blocks against the lines found.
TEST(Validator, DefectsSayWhatIsWrongAndWhere) {
  const std::string hex13 = lagunor::testing::HexLine(13).substr(0, 40);
  struct DefectCase {
    std::string script;
    const char* reason;
    std::string defect;
  };
  const DefectCase cases[] = {
      {"", "No file version number", "The file is empty: it has no line that is not blank."},
      {"1O|16|TYPE=UPGRADE", "No file version number",
       "Line 1, in the header: the format version reads \"1O\", which is not a number."},
      {"10|x|TYPE=UPGRADE", "No product ID", "Line 2, in the header: the product ID reads \"x\", which is not a number."},
      {"10|16|TYPE=UPGRAD|" REC_W, "Package TYPE flag missing",
       "Line 3, in the header: the type line reads \"TYPE=UPGRAD\"; a package of format 10 states TYPE=UPGRADE, "
       "TYPE=OVERWRITEALL or TYPE=SETTINGSBACKUP, in capitals."},
      {"7|TYPE=UPGRADE|" REC_M, "OVERWRITEALL flag expected",
       "Line 2, in the header: the type line reads \"TYPE=UPGRADE\"; a package of format 7 states "
       "OVERWRITEALL=TRUE or OVERWRITEALL=FALSE, in capitals."},
      // A block count one too high: the next record's kind line is taken for
      // the missing data line.
      {H10 "|W|1|Code|TRUE|1|1|0|2|HEX|W|2|Code|TRUE|1|1|0|1|HEX", "Hex line length not 128",
       "Line 13 reads \"W\", where the next record begins: record 1 (W, section ID 1, from line 4) states 2 blocks, "
       "but 1 data line follows it."},
      {H10 "|W|1|Code|TRUE|1|1|0|2|HEX", "Unexpected EOF (after \"W\")",
       "The file ends after line 12: record 1 (W, section ID 1, from line 4) states 2 blocks, and 1 data line "
       "follows it."},
      // One too low: a data line where a record should begin.
      {H10 "|W|1|Code|TRUE|1|1|0|1|HEX|HEX|" REC_N, "Sections must begin with \"M\" or \"W\" or \"N\"",
       "Line 13 reads \"" + hex13 + "...\" (128 characters), where record 2 should begin with its kind (W, M or N): "
       "it is a data line, so record 1 (W, section ID 1, from line 4) has more data lines than the 1 block it "
       "states."},
      {H10 "|" REC_M "|Q|1", "Sections must begin with \"M\" or \"W\" or \"N\"",
       "Line 12 reads \"Q\", where record 2 should begin with its kind (W, M or N)."},
      {H10 "|W|1|Code|TRUE|1|1|0|1|HEX127", "Hex line length not 128",
       "Line 12, data line 1 of 1 in record 1 (W, section ID 1, from line 4), has 127 characters instead of 128."},
      {H10 "|W|1|Code|TRUE|1|1|0|1|HEXG", "Invalid hex digit(s)",
       "Line 12, data line 1 of 1 in record 1 (W, section ID 1, from line 4): character 78 is 'G', not a "
       "hexadecimal digit."},
      {H10 "|W|1|Code|TRUE|1|0|0|1|HEX", "Chip number less than 1",
       "Line 9, in record 1 (W, section ID 1, from line 4): the chip number reads \"0\". Chips are counted from 1."},
      {H10 "|W|1", "Unexpected EOF (after SectionName)",
       "The file ends after line 5, in record 1 (W, section ID 1, from line 4), before its section name."},
      {H10 "|" REC_M "|N|30|Serial|FALSE|1|1|2|70000|4", "Non-standard data map entry data must be 0-65535",
       "Line 19, in record 2 (N, section ID 30, from line 12): the third datamap value (the length) reads "
       "\"70000\". It must be 0 to 65535."},
      {H10 "|W|1|Code|yes|1|1|0|1|HEX", "Invalid OverwriteExisting Flag: YES",
       "Line 7, in record 1 (W, section ID 1, from line 4): the OverwriteExisting line reads \"yes\". A record of "
       "format 10 states TRUE or FALSE there."},
  };
  for (const DefectCase& c : cases) {
    for (const std::size_t buffer : {LineReader::kDefaultBufferSize, std::size_t{7}, kInPlace}) {
      SCOPED_TRACE(::testing::Message() << c.script << " buffer=" << buffer);
      const Validation v = Check(c.script.empty() ? "" : Package(c.script), buffer);
      ASSERT_TRUE(v.Refused);
      EXPECT_EQ(v.Reason, c.reason);
      EXPECT_EQ(v.Defect, c.defect);
    }
  }
}

// A lone last line after the last record is ignored, and kept for what it
// may say (a settings backup names its instrument there).
TEST(Validator, KeepsTheLoneLastLine) {
  const Validation v = ValidateText(Package(H10 "|" REC_M "|INSTRUMENT product 16 serial 1"));
  ASSERT_FALSE(v.Refused) << v.Reason;
  ASSERT_NE(v.Checked, nullptr);
  EXPECT_EQ(v.Checked->Sections.size(), 1u);
  EXPECT_EQ(v.Checked->Trailer, "INSTRUMENT product 16 serial 1");
  const Validation none = ValidateText(Package(H10 "|" REC_M));
  ASSERT_NE(none.Checked, nullptr);
  EXPECT_EQ(none.Checked->Trailer, "");
}

TEST(Validator, ListsEveryRecordWithItsFields) {
  const std::string text = Package(H10 "|" REC_W "|" REC_M "||" REC_N "|W|7|Boot loader|FALSE|3|2|512|0");
  const Validation v = Check(text, 5, WithDetail::kYes);
  const ValidationDetail& d = v.Detail;
  ASSERT_FALSE(v.Refused) << v.Reason;
  EXPECT_EQ(d.ProductId, 16);
  struct Row {
    char kind;
    std::int64_t line, id;
    const char* name;
    std::int64_t chip, start, length, version;
  };
  const Row expected[] = {
      {'W', 4, 1, "Code", 1, 0, 2, 1},
      {'M', 14, 5, "Cal", 1, 100, 4, 1},
      {'N', 23, 30, "Serial", 1, 2, 3, 1},
      {'W', 32, 7, "Boot loader", 2, 512, 0, 3},
  };
  ASSERT_EQ(d.Records.size(), std::size(expected));
  for (std::size_t i = 0; i < d.Records.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordRow& r = d.Records[i];
    const Row& e = expected[i];
    EXPECT_EQ(r.Kind, e.kind);
    EXPECT_EQ(r.Line, e.line);
    EXPECT_EQ(r.Id, e.id);
    EXPECT_EQ(r.Name, e.name);
    EXPECT_EQ(r.Chip, e.chip);
    EXPECT_EQ(r.Start, e.start);
    EXPECT_EQ(r.Length, e.length);
    EXPECT_EQ(r.Version, e.version);
  }
}

TEST(Validator, ChecksFilesAndReportsUnreadableOnes) {
  TempDir dir;
  const std::string good = dir.Write("good.pkg", Package(H10 "|" REC_W));
  const std::string bad_file = dir.Write("bad.pkg", Package(H10 "|" REC_W "|W|2|x|TRUE|1|1|0|1|HEXG"));
#ifdef _WIN32
  // A device that reads like an endless file.
  const std::string fifo = "NUL";
#else
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif

  struct FileCase {
    std::string path;
    std::string_view reason;
  };
  const FileCase cases[] = {
      {good, ""},
      {bad_file, "Invalid hex digit(s)"},
      {(dir.path() / "missing.pkg").string(), FileSource::kNotFound},
      {(dir.path() / "good.pkg" / "x").string(), FileSource::kNotFound},
      {dir.path().string(), FileSource::kIsFolder},
      {fifo, FileSource::kNotRegular},  // and no wait for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Validation v = Validate(c.path);
    EXPECT_EQ(v.Refused, !c.reason.empty());
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Checked != nullptr, c.reason.empty());
  }
}

#ifndef _WIN32  // file modes are a POSIX matter
TEST(Validator, ReportsAPackageWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir.Write("locked.pkg", Package(H10));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const Validation v = Validate(path);
  EXPECT_TRUE(v.Refused);
  EXPECT_EQ(v.Reason, FileSource::kNoPermission);
}
#endif

TEST(Validator, HexTextOfAnyLength) {
  struct HexCase {
    std::string text;
    bool hex;
  };
  std::vector<HexCase> cases = {
      {"", true},
      {"0123456789abcdefABCDEF", true},
      {std::string(128, 'f'), true},
  };
  // Every character that is not a digit, at the start, middle and end of a
  // 128-character line and of a short one.
  for (int ch = 0; ch < 256; ++ch) {
    const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    for (const std::size_t len : {std::size_t{128}, std::size_t{7}, std::size_t{19}}) {
      for (const std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
        std::string s(len, '5');
        s[at] = static_cast<char>(ch);
        cases.push_back({s, digit});
      }
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(IsHexText(c.text), c.hex) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace lagunor::package
