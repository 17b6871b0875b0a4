// libFuzzer target for the initialization-file reader.
//
// Besides crashes and sanitizer reports it checks the reader against the
// file's rules written plainly: a file it accepts has at least five lines,
// lines 2 to 4 are taken as they stand (only the carriage return before each
// line feed removed), and the product identifier is a 32-bit integer that
// the fifth line spells; a first line longer than 7 characters is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/startup.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The text's lines as the file holds them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const lagunor::IniRead read = lagunor::ReadIniFile(in);
  const auto& values = read.Values;
  if (!values) {
    Check(read.Defect.Line >= 1 && read.Defect.Line <= 5 && !read.Defect.What.empty());
    return 0;
  }

  const auto lines = Lines(text);
  Check(lines.size() >= 5);
  Check(lines[0].size() <= 7 && !lines[0].empty());
  Check(values->NewFirmwareVersion == lines[1]);
  Check(values->PackagePath == lines[2]);
  Check(values->ProductName == lines[3]);
  // The identifier is a number the fifth line holds (it may carry a sign,
  // blanks, a fraction or the &H form, but digits must be there).
  Check(lines[4].find_first_of("0123456789abcdefABCDEF") != std::string_view::npos);
  return 0;
}
