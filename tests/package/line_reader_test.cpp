#include "package/line_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "package/file_source.h"
#include "support/package_files.h"

namespace lagunor::package {
namespace {

// What a reader makes of a text: "E" where AtEnd() is true, "-" where it is
// false followed by "[line]" for the ReadLine() that follows.
std::string Trace(LineReader& reader) {
  std::string trace;
  for (int guard = 0; guard < 100; ++guard) {
    if (reader.AtEnd()) {
      trace += 'E';
      if (!reader.ReadLine().empty()) trace += "!";  // nothing after the end
      return trace;
    }
    trace += "-[" + std::string(reader.ReadLine()) + "]";
  }
  return trace + "...";
}

// Opens `text` through a buffer of `buffer` bytes, or (kInPlace) where it lies.
constexpr std::size_t kInPlace = 0;
void Open(LineReader& reader, const std::string& text, std::size_t buffer) {
  if (buffer == kInPlace) {
    reader.OpenInPlace(text);
  } else {
    reader.OpenText(text);
  }
}

TEST(LineReader, LinesBlankLinesAndTheEnd) {
  struct Case {
    std::string text;
    std::string trace;
  };
  const Case cases[] = {
      {"", "E"},
      {"a\r\nb\r\n", "-[a]-[b]E"},
      {"a\r\nb", "-[a]-[b]E"},                        // no line end at the end
      {"  a  \r\n\r\n   \r\n b\n", "-[a]-[b]E"},      // blank lines never count
      {"a\r\n\r\n", "-[a]-[]E"},                      // a blank line is not the end
      {"x\n  ", "-[x]-[]E"},                          // nor are lone spaces
      {"a\rb\r\n", "-[a\rb]E"},                       // a lone CR is a character
      {"a\n\rb\n", "-[a]-[\rb]E"},
      {"a \r \n", "-[a \r]E"},
      {"a\r", "-[a]E"},                               // CR at the very end
      {"\tx\t\n", "-[\tx\t]E"},                       // only spaces are trimmed
      {std::string("a\0b\n", 4), std::string("-[a\0b]E", 7)},
  };
  for (const auto& c : cases) {
    for (const std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                     std::size_t{8}, LineReader::kDefaultBufferSize, kInPlace}) {
      SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" buffer=" << buffer);
      LineReader reader(buffer);
      Open(reader, c.text, buffer);
      EXPECT_EQ(Trace(reader), c.trace);
      EXPECT_FALSE(reader.Failed());
    }
  }
}

TEST(LineReader, LineSurvivesTheEndOfFileTest) {
  // "abc\n" fills the buffer exactly; AtEnd() must refill without
  // overwriting the line just returned.
  LineReader reader(4);
  reader.OpenText("abc\nxyz\n");
  const std::string_view line = reader.ReadLine();
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(reader.ReadLine(), "xyz");
  EXPECT_TRUE(reader.AtEnd());
}

// In place every line, the last one without a line feed and a cut one
// included, is a view into the text, and line numbers count as ever.
TEST(LineReader, InPlaceLinesLieInTheText) {
  const std::string text = "  a\r\n\r\n123456789 \nlast  ";
  LineReader reader(1, 8);
  reader.OpenInPlace(text);
  struct Expect {
    std::size_t offset;
    std::string_view line;
    std::int64_t number;
    bool cut;
  };
  const Expect expected[] = {{2, "a", 1, false}, {7, "12345678", 3, true}, {18, "last", 4, false}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.line);
    ASSERT_FALSE(reader.AtEnd());
    const std::string_view line = reader.ReadLine();
    EXPECT_EQ(line, e.line);
    EXPECT_EQ(line.data(), text.data() + e.offset);
    EXPECT_EQ(reader.LineNumber(), e.number);
    EXPECT_EQ(reader.LineCut(), e.cut);
  }
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(reader.ReadLine().empty());
  // Reopened as a buffered text, it reads from the start again.
  reader.OpenText(text);
  EXPECT_EQ(reader.ReadLine(), "a");
}

TEST(LineReader, OverlongLinesAreCut) {
  struct Case {
    std::string text;
    std::string line;
    bool cut;
  };
  const Case cases[] = {
      {"123456789\nab\n", "12345678", true},
      {"   12345678     \r\nab\n", "12345678", false},
      {"12345678\r\nab\n", "12345678", false},
      {"1234567 9\nab\n", "1234567", true},
      {"1234567\r8\nab\n", "1234567\r", true},
      {"12345678 \r", "12345678", false},
      {"12345678          x\nab", "12345678", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t buffer : {std::size_t{3}, std::size_t{64}, kInPlace}) {
      SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" buffer=" << buffer);
      LineReader reader(buffer, 8);
      Open(reader, c.text, buffer);
      EXPECT_EQ(reader.ReadLine(), c.line);
      EXPECT_EQ(reader.LineCut(), c.cut);
      if (!reader.AtEnd()) {
        EXPECT_EQ(reader.ReadLine(), "ab");  // the next line is whole again
        EXPECT_FALSE(reader.LineCut());
      }
    }
  }
}

TEST(LineReader, FilesThatCannotBeRead) {
  lagunor::testing::TempDir dir;
  const std::string path = dir.Write("p.pkg", "10\r\n16\r\n");
  LineReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.ReadLine(), "10");
  EXPECT_EQ(reader.ReadLine(), "16");
  EXPECT_TRUE(reader.AtEnd());

  EXPECT_FALSE(reader.Open((dir.path() / "none").string()));
  EXPECT_EQ(reader.Error(), FileSource::kNotFound);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadLine(), "");

  EXPECT_FALSE(reader.Open(dir.path().string()));
  EXPECT_EQ(reader.Error(), FileSource::kIsFolder);

  ASSERT_TRUE(reader.Open(path));  // a reader can be used again
  EXPECT_FALSE(reader.Failed());
  EXPECT_EQ(reader.ReadLine(), "10");
}

}  // namespace
}  // namespace lagunor::package
