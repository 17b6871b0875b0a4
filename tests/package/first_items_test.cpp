/*
 * Checks how CheckFirstItems reads a package's first two items, the format version and the product
 * ID, and the message boxes MessageFor builds from its result. Each case writes its text to a file
 * in a temporary folder, reads it back, and compares the verdict and both raw items. Items end at
 * a comma or a line end, may be quoted, and are trimmed of spaces. The version may be written in
 * forms such as "1e1", "10.4" or "&HB" and is rounded, while the product ID must match the
 * expected one as text, so "016", "+16" and "16.0" are refused.
 */
#include "package/first_items.h"

#include <gtest/gtest.h>

#include <string>

#include "package/file_source.h"
#include "support/package_files.h"

namespace lagunor::package {
namespace {

using lagunor::testing::TempDir;
using V = FirstItemsVerdict;

TEST(FirstItems, ItemsAndVerdicts) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> product;
    V verdict;
    std::string item1, item2;
  };
  // With "10" in front, the spaces put the CR at the last of the first 65,536 bytes and its LF at
  // the first byte after them; in the second such case a CR followed by X ends nothing, so the
  // item runs on.
  const std::string spaces(65533, ' ');
  // Versions 8 and 12 with a non-number second item give kNoProductId, while 5 and 7 give
  // kWrongProductId, since those versions state no product ID there. A missing expected product
  // (nullopt) accepts any second item. "10.6" rounds to 11 and "&HB" reads as 11, so both are too
  // new.
  const Case cases[] = {
      {"10\r\n16\r\nTYPE=UPGRADE\r\n", 16, V::kOk, "10", "16"},
      {"3,16\r\nW\r\n", 16, V::kOk, "3", "16"},
      {"  10  ,   16   \n", 16, V::kOk, "10", "16"},        // LF alone ends a line too
      {"\"10\",\"16\"", 16, V::kOk, "10", "16"},
      {"10\r\n\"16\" trailing text,x", 16, V::kOk, "10", "16"},
      {"10\r\n16", std::nullopt, V::kOk, "10", "16"},
      {"10\r\n99", std::nullopt, V::kOk, "10", "99"},
      {"1e1\r\n16", 16, V::kOk, "1e1", "16"},
      {"10.4\r\n16", 16, V::kOk, "10.4", "16"},             // rounds to 10
      {"10\r\n&H10", std::nullopt, V::kOk, "10", "&H10"},
      // A CR at the end of the first 64 KiB, its LF after it.
      {"10" + spaces + "\r\n16", 16, V::kOk, "10", "16"},

      {"", 16, V::kNoFileVersion, "", ""},
      {"\r\n10\r\n16", 16, V::kNoFileVersion, "", "10"},    // a blank line is an empty item
      {"abc\r\n16", 16, V::kNoFileVersion, "abc", "16"},
      {"100000\r\n16", 16, V::kNoFileVersion, "100000", "16"},  // longer than 5
      {"  \"1,0\"\r\n16", 16, V::kNoFileVersion, "1,0", "16"},
      {"10" + spaces + "\rX\r\n16", 16, V::kNoFileVersion, "10" + spaces + "\rX", "16"},

      {"8\r\nx", 16, V::kNoProductId, "8", "x"},
      {"12\r\nx", 16, V::kNoProductId, "12", "x"},         // checked before the version
      {"10", 16, V::kNoProductId, "10", ""},
      {"11\r\n16", 16, V::kVersionTooNew, "11", "16"},
      {"10.6\r\n16", 16, V::kVersionTooNew, "10.6", "16"},
      {"&HB\r\n16", 16, V::kVersionTooNew, "&HB", "16"},

      {"7\r\nOVERWRITEALL=FALSE", 16, V::kWrongProductId, "7", "OVERWRITEALL=FALSE"},
      {"10\r\n17", 16, V::kWrongProductId, "10", "17"},
      {"10\r\n016", 16, V::kWrongProductId, "10", "016"},
      {"10\r\n+16", 16, V::kWrongProductId, "10", "+16"},
      {"10\r\n16.0", 16, V::kWrongProductId, "10", "16.0"},
      {"3\r\n16", 4, V::kWrongProductId, "3", "16"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, as two of the texts are over 64 KiB long.
    SCOPED_TRACE(::testing::Message() << '"' << c.text.substr(0, 40) << '"');
    const std::string path = dir.Write("p.pkg", c.text);
    const FirstItemsResult r = CheckFirstItems(path, c.product);
    EXPECT_EQ(r.Verdict, c.verdict);
    // Both items are returned as read, with quotes and outer spaces removed, whatever the verdict.
    EXPECT_EQ(r.FileVersion, c.item1);
    EXPECT_EQ(r.ProductId, c.item2);
  }
}

TEST(FirstItems, MissingAndUnreadablePackages) {
  TempDir dir;
  const FirstItemsResult missing = CheckFirstItems((dir.path() / "none.pkg").string(), 16);
  EXPECT_EQ(missing.Verdict, V::kNotFound);
  // An empty path is not found, just like a path to no file.
  EXPECT_EQ(CheckFirstItems("", 16).Verdict, V::kNotFound);

  // A folder is found but cannot be read; its reason becomes the Reason line of a non-critical
  // message under the caller's caption.
  const FirstItemsResult folder = CheckFirstItems(dir.path().string(), 16);
  EXPECT_EQ(folder.Verdict, V::kUnreadable);
  EXPECT_EQ(folder.Reason, FileSource::kIsFolder);
  const PackageMessage m = MessageFor(folder, " Firmware Update Program");
  EXPECT_EQ(m.Text, "Firmware update file is corrupted!\r\nReason: Package path is a folder, not a file");
  EXPECT_EQ(m.Caption, " Firmware Update Program");
  EXPECT_FALSE(m.Critical);
}

// The fixed text, then on a line of its own what the item reads and what
// was expected of it.
TEST(FirstItems, EachRefusalSaysWhatTheItemReads) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each refusal message is the fixed headline, a CRLF, then the detail line.
  const std::string no_version = "Firmware update file is corrupted. (No File Version)\r\n";
  const std::string wrong_product = "Firmware update file is corrupted. (Wrong Product ID)\r\n";
  const Case cases[] = {
      {"1O\r\n16", no_version + "The first item (the format version) reads \"1O\", which is not a number."},
      {"", no_version + "The file is empty."},
      {"\r\n10\r\n16", no_version + "The first item (the format version) is empty."},
      {"100000\r\n16", no_version + "The first item (the format version) reads \"100000\": more than 5 characters."},
      {"10\r\nx", "Firmware update file is corrupted. (No Product ID)\r\nThe second item (the product ID) reads "
                  "\"x\", which is not a number; a package of format version 10 states its product ID there."},
      {"11\r\n16", "Firmware update file is corrupted. (File Version greater than 10)\r\nThe package states format "
                   "version 11; this program reads format versions up to 10."},
      {"10\r\n15", wrong_product + "The package is for product \"15\", not product 16."},
      {"10\r\n016", wrong_product + "The package is for product \"016\", not product 16."},
      {"5\r\nOVERWRITEALL=TRUE", wrong_product + "A package of format version 5 states no product ID (its second "
                                                 "item reads \"OVERWRITEALL=TRUE\"), so it is not for product 16."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    const FirstItemsResult r = CheckFirstItems(dir.Write("p.pkg", c.text), 16);
    ASSERT_FALSE(r.Ok());
    // For these verdicts the caption is fixed, whatever title is passed.
    const PackageMessage m = MessageFor(r, "title");
    EXPECT_EQ(m.Text, c.message);
    EXPECT_EQ(m.Caption, "Error updating");
  }
  // The command line breaks the line its own way.
  EXPECT_EQ(MessageFor(CheckFirstItemsText("10\r\n15", 16), "", "\n").Text,
            "Firmware update file is corrupted. (Wrong Product ID)\nThe package is for product \"15\", not product "
            "16.");
  // ValidationFailedText joins the headline, the reason and a detail line with the given line
  // break.
  EXPECT_EQ(ValidationFailedText("Hex line length not 128", "\n", "Line 13 reads \"W\"."),
            "Firmware update file is corrupted!\nReason: Hex line length not 128\nLine 13 reads \"W\".");
}

TEST(FirstItems, MessageBoxes) {
  struct Case {
    V verdict;
    const char* text;
    const char* caption;
  };
  const Case cases[] = {
      {V::kNotFound, "Couldn't find firmware update file!", "Couldn't find file!"},
      {V::kNoFileVersion, "Firmware update file is corrupted. (No File Version)", "Error updating"},
      {V::kNoProductId, "Firmware update file is corrupted. (No Product ID)", "Error updating"},
      {V::kVersionTooNew, "Firmware update file is corrupted. (File Version greater than 10)",
       "Error updating"},
      {V::kWrongProductId, "Firmware update file is corrupted. (Wrong Product ID)", "Error updating"},
  };
  for (const auto& c : cases) {
    // A result holding only a verdict, with no items, yields the headline alone and no detail
    // line.
    FirstItemsResult r;
    r.Verdict = c.verdict;
    const PackageMessage m = MessageFor(r, "title");
    EXPECT_EQ(m.Text, c.text);
    EXPECT_EQ(m.Caption, c.caption);
    EXPECT_TRUE(m.Critical);
  }
  // Unlike the verdict boxes, a failed validation is not critical and keeps the caller's caption.
  const PackageMessage v = ValidationFailedMessage("Invalid hex digit(s)", "title");
  EXPECT_EQ(v.Text, "Firmware update file is corrupted!\r\nReason: Invalid hex digit(s)");
  EXPECT_EQ(v.Caption, "title");
  EXPECT_FALSE(v.Critical);
}

}  // namespace
}  // namespace lagunor::package
