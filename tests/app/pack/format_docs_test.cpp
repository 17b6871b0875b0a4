// The formats as docs/ writes them down: every example of
// docs/package-format.md and docs/ini-format.md is built and read by the
// updater's own readers, and must come out as the document says.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/pack/builder.h"
#include "package/first_items.h"
#include "package/validator.h"
#include "pack_support.h"
#include "shell/startup.h"

namespace lagunor::pack {
namespace {

// A fenced block of a Markdown document: its info string and its lines.
struct Example {
  std::string Info;
  std::vector<std::string> Lines;
  int Line = 0;  // of the opening fence, from 1
};

std::vector<Example> Examples(const std::string& name) {
  std::ifstream in(std::string(LAGUNOR_DOCS) + "/" + name);
  std::vector<Example> out;
  bool inside = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (inside) {
        inside = false;
      } else {
        inside = true;
        out.push_back({line.substr(3), {}, number});
      }
      continue;
    }
    if (inside) out.back().Lines.push_back(line);
  }
  EXPECT_FALSE(inside) << name << ": a block is not closed";
  return out;
}

// The lines as a file the maker writes: each ends in CR LF.
std::string Text(const Example& e) {
  std::string out;
  for (const std::string& l : e.Lines) out += l + "\r\n";
  return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Why the updater refuses a package before it connects: the first items'
// message (its fixed text, without the line on what the item reads), or the
// validator's reason; empty when it passes both.
std::string Refusal(const std::string& text) {
  const package::FirstItemsResult first = package::CheckFirstItemsText(text, std::nullopt);
  if (!first.Ok()) {
    const std::string message = package::MessageFor(first, "").Text;
    return message.substr(0, message.find("\r\n"));
  }
  const package::Validation v = package::ValidateText(text);
  return v.Refused ? v.Reason : "";
}

TEST(FormatDocs, EveryPackageExampleReadsAsThePageSays) {
  std::map<std::string, std::string> files;
  std::string built;
  int passing = 0, refused = 0, manifests = 0, compared = 0;
  for (const Example& e : Examples("package-format.md")) {
    SCOPED_TRACE("docs/package-format.md line " + std::to_string(e.Line) + ": " + e.Info);
    const std::string text = Text(e);
    if (e.Info == "package") {
      EXPECT_EQ(Refusal(text), "");
      ++passing;
    } else if (StartsWith(e.Info, "package refused: ")) {
      EXPECT_EQ(Refusal(text), e.Info.substr(17));
      ++refused;
    } else if (StartsWith(e.Info, "ihex file=")) {
      files[e.Info.substr(10)] = text;
    } else if (StartsWith(e.Info, "json")) {
      const ManifestRead m = ParseManifest(text, "");
      ASSERT_TRUE(m.Result) << m.Result.Reason;
      if (e.Info != "json manifest") continue;
      const Built b = Build(m.Value, testing::MemoryFiles(files));
      ASSERT_TRUE(b.Result) << b.Result.Reason;
      built = b.Text;
      ++manifests;
    } else if (e.Info == "package built") {
      EXPECT_EQ(text, built) << "lagunor-pack makes another package of the manifest before it";
      EXPECT_EQ(Refusal(text), "");
      ++compared;
    }
  }
  EXPECT_GT(passing, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(manifests, 0);
  EXPECT_GT(compared, 0);
}

TEST(FormatDocs, EveryInitializationFileExampleReadsAsThePageSays) {
  int good = 0, corrupt = 0;
  for (const Example& e : Examples("ini-format.md")) {
    SCOPED_TRACE("docs/ini-format.md line " + std::to_string(e.Line) + ": " + e.Info);
    std::istringstream in(Text(e));
    const IniRead read = ReadIniFile(in);
    if (e.Info == "ini") {
      ASSERT_TRUE(read.Values.has_value()) << "line " << read.Defect.Line << ": " << read.Defect.What;
      EXPECT_EQ(read.Values->NewFirmwareVersion, e.Lines.at(1));
      EXPECT_EQ(read.Values->PackagePath, e.Lines.at(2));
      EXPECT_EQ(read.Values->ProductName, e.Lines.at(3));
      EXPECT_EQ(std::to_string(read.Values->ProductID), e.Lines.at(4));
      ++good;
    } else if (StartsWith(e.Info, "ini corrupt: line ")) {
      const std::string rest = e.Info.substr(18);
      const std::size_t colon = rest.find(": ");
      ASSERT_NE(colon, std::string::npos);
      EXPECT_FALSE(read.Values.has_value());
      EXPECT_EQ(read.Defect.Line, std::stoi(rest.substr(0, colon)));
      EXPECT_EQ(read.Defect.What, rest.substr(colon + 2));
      ++corrupt;
    }
  }
  EXPECT_GT(good, 0);
  EXPECT_GT(corrupt, 0);
}

}  // namespace
}  // namespace lagunor::pack
