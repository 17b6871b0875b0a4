// The history file: records as lines, appends under the lock, torn and
// damaged lines, the section versions before and after.
#include "shell/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/power_cut_files.h"
#include "support/temp_dir.h"

namespace lagunor {
namespace {

using lagunor::testing::TempDir;

// Every field gets a value that differs from its default, so the equality checks after a format
// and parse cover each field. The package path holds double quotes and the first message holds a
// carriage return and line feed, and the formatter must keep both on one line and read them back
// unchanged. The serial feeds both SerialNumber and the "Serial Num" section, so records built
// here differ only by serial and outcome.
HistoryRecord Sample(std::int32_t serial, const std::string& outcome = "success") {
  HistoryRecord r;
  r.Time = "2026-05-04T13:02:11Z";
  r.Program = "lagunor-update-cli 9.9.9";
  r.Port = "/dev/ttyUSB0";
  r.ProductID = 16;
  r.SerialNumber = serial;
  r.PackageFile = "/srv/packages/update \"new\".pkg";
  r.PackageSha256 = std::string(64, 'a');
  r.PackageSize = 123456;
  r.CodeVersionBefore = "1.02.03";
  r.CodeVersionAfter = "1.03.00";
  r.VexaVersionBefore = "2.01.00";
  r.VexaVersionAfter = "2.01.00";
  r.AfterKnown = true;
  // Sections include a missing after value and a missing before value, so both absent sides must
  // survive the round trip.
  r.Sections = {{1, 1, "PSoC 1 Code", 1, 2}, {1, 17, "Serial Num", serial, serial}, {2, 25, "Rewriter", 1, std::nullopt},
                {2, 40, "Unknown", std::nullopt, 3}};
  r.Outcome = outcome;
  r.ExitCode = 0;
  r.Messages = {{"Lagunor Connected?", "Is your Lagunor powered on?\r\nSecond line"},
                {"Upload Successful", "Firmware upload successfully completed"}};
  r.BlocksWritten = 1958;
  r.BlocksRead = 40;
  r.Line = {3, 1, 2, 7};
  r.Verification = "passed";
  r.Backup = "C:\\Users\\tech\\AppData\\Roaming\\Brenvale\\backups\\16-12345.pkg";
  r.UpdateLog = "/home/tech/.local/share/Brenvale/UpdateBatch1.txt";
  r.DurationMs = 21345;
  return r;
}

// Binary mode keeps line ends exactly as stored, which the torn-line checks compare byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes raw bytes without going through AppendHistory, to lay down earlier history or a
// half-written line. Append mode keeps what is already there.
void AppendText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

TEST(HistoryRecord, ALineReadsBackAsTheRecordItWasMadeFrom) {
  // The second record clears the exit code, backup, hash and code-after fields and marks the after
  // side unknown, so a record with absent values must also read back equal.
  HistoryRecord desktop = Sample(12345, "upload_failed");
  desktop.ExitCode.reset();
  desktop.Backup.clear();
  desktop.PackageSha256.clear();
  desktop.AfterKnown = false;
  desktop.CodeVersionAfter.clear();
  for (const HistoryRecord& original : {Sample(12345), desktop}) {
    const std::string line = FormatHistoryRecord(original);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the messages hold";
    // The trailing newline is dropped before parsing, matching the line text without its end that
    // ReadHistory keeps in Entry.Text.
    const ParsedHistoryRecord back = ParseHistoryRecord(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.Result) << back.Result.Reason;
    EXPECT_EQ(back.Record, original);
  }
}

TEST(HistoryFile, AppendsReadBackInOrderWithTheirLineNumbers) {
  TempDir dir;
  // The file does not exist yet, and ReadHistory must report that as Ok with no entries.
  const std::string path = (dir.path() / kHistoryFileName).string();
  EXPECT_TRUE(ReadHistory(path).Ok) << "no history yet is an empty one";
  EXPECT_TRUE(ReadHistory(path).Entries.empty());
  // Serial 101 is appended twice; both records must stay as separate entries.
  for (std::int32_t serial : {101, 102, 101}) {
    const Done appended = AppendHistory(path, Sample(serial));
    ASSERT_TRUE(appended) << appended.Reason;
  }
  const HistoryFile h = ReadHistory(path);
  ASSERT_TRUE(h.Ok) << h.Error;
  EXPECT_TRUE(h.Damaged.empty());
  ASSERT_EQ(h.Entries.size(), 3u);
  const std::int32_t serials[] = {101, 102, 101};
  for (int i = 0; i < 3; ++i) {
    // Entry line numbers count file lines starting at 1.
    EXPECT_EQ(h.Entries[i].Line, i + 1);
    EXPECT_EQ(h.Entries[i].Record, Sample(serials[i]));
    // Text holds the line exactly as written, minus its newline.
    EXPECT_EQ(h.Entries[i].Text + "\n", FormatHistoryRecord(Sample(serials[i])));
  }
}

// A folder where the history should be is no history, not an empty one.
TEST(HistoryFile, AFolderInItsPlaceCannotBeRead) {
  TempDir dir;
  const std::string path = (dir.path() / kHistoryFileName).string();
  // A directory now sits at the history path, so reading and appending must both fail.
  std::filesystem::create_directory(path);
  const HistoryFile h = ReadHistory(path);
  EXPECT_FALSE(h.Ok);
  EXPECT_EQ(h.Error, "Cannot read " + path + ": it is a folder, not a file");
  EXPECT_TRUE(h.Entries.empty());
  EXPECT_FALSE(AppendHistory(path, Sample(1))) << "nor written";
}

// The computer lost power mid-append: the half line is reported, and the
// next record starts on a line of its own.
TEST(HistoryFile, ATornLastLineStaysOneDamagedLineAndTheNextRecordIsWhole) {
  TempDir dir;
  const std::string path = (dir.path() / kHistoryFileName).string();
  for (std::int32_t serial : {1, 2}) {
    const Done appended = AppendHistory(path, Sample(serial));
    ASSERT_TRUE(appended) << appended.Reason;
  }
  const std::string third = FormatHistoryRecord(Sample(3));
  // Writes the first half of record 3 with no newline, as a power loss in the middle of an append
  // would leave it.
  AppendText(path, third.substr(0, third.size() / 2));

  HistoryFile torn = ReadHistory(path);
  ASSERT_EQ(torn.Entries.size(), 2u);
  ASSERT_EQ(torn.Damaged.size(), 1u);
  EXPECT_EQ(torn.Damaged[0].Line, 3);
  EXPECT_EQ(torn.Damaged[0].Reason, "unfinished line");

  // This append must first end the torn line. Without that, record 4 would join the torn text and
  // both would be lost as one damaged line.
  const Done appended = AppendHistory(path, Sample(4));
  ASSERT_TRUE(appended) << appended.Reason;
  const HistoryFile h = ReadHistory(path);
  ASSERT_EQ(h.Entries.size(), 3u);
  EXPECT_EQ(h.Entries[0].Record.SerialNumber, 1);
  EXPECT_EQ(h.Entries[1].Record.SerialNumber, 2);
  EXPECT_EQ(h.Entries[2].Record, Sample(4));
  EXPECT_EQ(h.Entries[2].Line, 4);
  ASSERT_EQ(h.Damaged.size(), 1u);
  EXPECT_EQ(h.Damaged[0].Line, 3);
  EXPECT_EQ(ReadAll(path).back(), '\n');
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find(third.substr(0, third.size() / 2) + "\n" + FormatHistoryRecord(Sample(4))), std::string::npos)
      << "the torn line is ended, the new record follows whole";
}

// A record once written is on the disk: the power going right after the
// append leaves it whole, in a new history, after earlier records, and after
// a line an earlier cut tore.
TEST(HistoryFile, ARecordWrittenOutlastsAPowerCut) {
  // Whole formatted lines with their newlines, used to build each history that is on disk before
  // the append.
  const std::string one = FormatHistoryRecord(Sample(1));
  const std::string two = FormatHistoryRecord(Sample(2));
  struct Case {
    const char* name;
    std::string before;  // the history on the disk before the append (empty: none)
    std::vector<std::int32_t> serials;  // the records read after the cut
    std::size_t damaged;
  };
  // In the torn case, the second half of record 2 is missing, so only records 1 and 9 read back,
  // with one damaged line.
  const Case cases[] = {
      {"a new history", "", {9}, 0},
      {"after earlier records", one + two, {1, 2, 9}, 0},
      {"after a torn line", one + two.substr(0, two.size() / 2), {1, 9}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / kHistoryFileName).string();
    if (!c.before.empty()) AppendText(path, c.before);
    lagunor::testing::PowerCutFiles files(dir.path());
    const UseFileStore use(files);
    const Done appended = AppendHistory(path, Sample(9));
    ASSERT_TRUE(appended) << appended.Reason;
    // The cut comes only after AppendHistory has returned, so the checks below require the
    // appended record to read back whole.
    files.PowerCut();

    const HistoryFile h = ReadHistory(path);
    ASSERT_TRUE(h.Ok) << h.Error;
    std::vector<std::int32_t> serials;
    for (const HistoryEntry& e : h.Entries) serials.push_back(e.Record.SerialNumber);
    EXPECT_EQ(serials, c.serials);
    EXPECT_EQ(h.Damaged.size(), c.damaged);
    ASSERT_FALSE(h.Entries.empty());
    EXPECT_EQ(h.Entries.back().Record, Sample(9));
  }
}

// A line in the middle that is not a record is skipped with its number and
// why; the records around it are all there.
TEST(HistoryFile, ADamagedLineIsReportedAndNoOtherRecordIsLost) {
  // The damaged lines are built from record 7 without its newline, each by a single text
  // replacement.
  std::string good = FormatHistoryRecord(Sample(7));
  good.pop_back();
  // Replaces the first occurrence of `from`. If it is not found, the test fails and the unchanged
  // line is used.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string line;
    std::string reason;
  };
  // Reasons are matched as substrings. A record cut off after 40 characters gives the same reason
  // as garbage bytes. 4294967296 is 2^32, beyond any 32-bit serial.
  const Case cases[] = {
      {"\x01\x02 not json", "not a JSON object"},
      {good.substr(0, 40), "not a JSON object"},
      {"[1,2,3]", "not a JSON object"},
      {"{}", "no \"schema\""},
      {with("history-record/1", "history-record/2"), "not a history record"},
      {with("\"serial_number\":7", "\"serial_number\":\"7\""), "\"serial_number\" is not a whole number"},
      {with("\"serial_number\":7", "\"serial_number\":4294967296"), "\"serial_number\" is out of range"},
      {with("\"blocks_written\":1958,", ""), "no \"blocks_written\""},
      {with("\"after_known\":true", "\"after_known\":1"), "\"after_known\" is not true or false"},
      {with("\"chips\":[", "\"chips\":[7,"), "a chip is not an object"},
      {with("\"size\":123456", "\"size\":-1"), "\"size\" is not a whole number from 0"},
      // A field of its own nested 300,000 arrays deep: writing it out again
      // (--history --json) would overflow the stack.
      {with("\"duration_ms\":21345", "\"duration_ms\":21345,\"x\":" + std::string(300000, '[') +
                                        std::string(300000, ']')),
       "nested deeper than 64 arrays and objects"},
      {with("\"chips\":[", "\"chips\":[" + std::string(70, '[')), "nested deeper than 64 arrays and objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const std::string path = dir.Write(kHistoryFileName, good + "\n" + c.line + "\n\n" + good + "\r\n");
    const HistoryFile h = ReadHistory(path);
    ASSERT_TRUE(h.Ok);
    ASSERT_EQ(h.Entries.size(), 2u);
    EXPECT_EQ(h.Entries[0].Line, 1);
    EXPECT_EQ(h.Entries[1].Line, 4) << "an empty line counts but is no record";
    EXPECT_EQ(h.Entries[1].Record, Sample(7));
    ASSERT_EQ(h.Damaged.size(), 1u);
    EXPECT_EQ(h.Damaged[0].Line, 2);
    // Checks by containment, so the reported reason may add detail around the expected text.
    EXPECT_NE(h.Damaged[0].Reason.find(c.reason), std::string::npos) << h.Damaged[0].Reason;
  }
}

// Nesting up to 64 arrays and objects deep (the record itself the first)
// reads; one level more is a damaged line.
TEST(HistoryFile, NestingIsBoundedAtSixtyFourLevels) {
  std::string good = FormatHistoryRecord(Sample(7));
  good.pop_back();
  // Inserts, just before the record's closing brace, an extra field holding `arrays` nested empty
  // arrays. Counting the record object as level 1, 63 arrays give 64 levels and read, while 64
  // arrays give 65 and make the line damaged.
  const auto nested = [&](std::size_t arrays) {
    std::string s = good;
    s.insert(s.size() - 1, ",\"extra\":" + std::string(arrays, '[') + std::string(arrays, ']'));
    return s;
  };
  TempDir dir;
  const std::string path = dir.Write(kHistoryFileName, nested(63) + "\n" + nested(64) + "\n");
  const HistoryFile h = ReadHistory(path);
  ASSERT_TRUE(h.Ok);
  ASSERT_EQ(h.Entries.size(), 1u);
  EXPECT_EQ(h.Entries[0].Line, 1);
  // The unknown extra field is not kept, so the record still equals Sample(7).
  EXPECT_EQ(h.Entries[0].Record, Sample(7));
  ASSERT_EQ(h.Damaged.size(), 1u);
  EXPECT_EQ(h.Damaged[0].Line, 2);
  EXPECT_EQ(h.Damaged[0].Reason, "nested deeper than 64 arrays and objects");
}

// Appends from many writers at once take turns: every record whole.
TEST(HistoryFile, AppendsSideBySideNeverMixTheirLines) {
  TempDir dir;
  const std::string path = (dir.path() / kHistoryFileName).string();
  // 4 writers times 40 appends gives 160 records expected in total.
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::thread> writers;
  // Each thread counts failures in its own slot, so no counter is shared between threads.
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The serial encodes the writer and the index: writer 2, append 5 gives 3005.
        if (!AppendHistory(path, Sample(1000 * (w + 1) + i))) ++failures[w];
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0);
  const HistoryFile h = ReadHistory(path);
  EXPECT_TRUE(h.Damaged.empty());
  ASSERT_EQ(h.Entries.size(), static_cast<std::size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const HistoryEntry& e : h.Entries) {
    // Decodes the serial: 3005 / 1000 - 1 = 2 is the writer, and 3005 % 1000 = 5 is its index.
    const int w = e.Record.SerialNumber / 1000 - 1;
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    // Records of different writers may interleave, but each writer's own records must appear in
    // the order it appended them.
    EXPECT_EQ(e.Record.SerialNumber % 1000, next[w]++) << "each writer's records in its own order";
  }
}

// Builds one present chip per inner list, with pairs of (section ID, version). There are always
// six chip slots, and ChipCount is set to the number of lists given.
InstrumentPicture Picture(const std::vector<std::vector<std::pair<int, int>>>& chips) {
  InstrumentPicture pic;
  pic.ChipCount = static_cast<std::int32_t>(chips.size());
  pic.Chips.resize(6);
  for (std::size_t c = 0; c < chips.size(); ++c) {
    ChipRecord& chip = pic.Chips[c];
    chip.Present = true;
    chip.EntryCount = static_cast<std::int32_t>(chips[c].size());
    for (const auto& [id, version] : chips[c]) {
      DatamapEntry e;
      e.SectionID = id;
      e.Version = version;
      chip.Entries.push_back(e);
    }
    // An extra default row past EntryCount, which the section matching must skip.
    chip.Entries.emplace_back();  // the spare row is no section
  }
  return pic;
}

TEST(HistorySections, BeforeAndAfterAreMatchedByChipAndSection) {
  // The sections appear in a different order before and after. Section 25 is only before, section
  // 7 is only after, and section 9 changes from 32 to 40.
  InstrumentPicture before = Picture({{{17, 12345}, {1, 16}, {9, 32}}, {{25, 1}, {20, 1}}});
  before.CodeVersion = {1, 2, 3};
  InstrumentPicture after = Picture({{{1, 17}, {17, 12345}, {9, 40}}, {{20, 2}, {7, 3}}});
  after.CodeVersion = {1, 3, 0};

  HistoryRecord r;
  TakeBefore(r, before);
  // The version triple {1, 2, 3} prints as 1.02.03, with minor and build padded to two digits.
  EXPECT_EQ(r.CodeVersionBefore, "1.02.03");
  EXPECT_FALSE(r.AfterKnown);
  TakeAfter(r, after);
  EXPECT_TRUE(r.AfterKnown);
  EXPECT_EQ(r.CodeVersionAfter, "1.03.00");
  EXPECT_EQ(r.VexaVersionAfter, "") << "a version the instrument did not state";
  // Sections are ordered by chip and then by section ID, whatever order the datamaps used. A
  // section missing on one side has no value on that side.
  const std::vector<HistorySection> expected = {
      {1, 1, SectionName(1), 16, 17},           {1, 9, SectionName(9), 32, 40},
      {1, 17, SectionName(17), 12345, 12345},   {2, 7, SectionName(7), std::nullopt, 3},
      {2, 20, SectionName(20), 1, 2},           {2, 25, SectionName(25), 1, std::nullopt},
  };
  EXPECT_EQ(r.Sections, expected);

  // A run that wrote and did not complete: what the instrument holds now
  // is not known.
  ForgetAfter(r);
  EXPECT_FALSE(r.AfterKnown);
  EXPECT_EQ(r.CodeVersionAfter, "");
  // The after-only section 7 disappears entirely, and every other section keeps its before value
  // with no after value.
  const std::vector<HistorySection> only_before = {
      {1, 1, SectionName(1), 16, std::nullopt},           {1, 9, SectionName(9), 32, std::nullopt},
      {1, 17, SectionName(17), 12345, std::nullopt},      {2, 20, SectionName(20), 1, std::nullopt},
      {2, 25, SectionName(25), 1, std::nullopt},
  };
  EXPECT_EQ(r.Sections, only_before);
}

}  // namespace
}  // namespace lagunor
