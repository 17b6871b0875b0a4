// libFuzzer target for the update package reader and validator.
//
// Besides crashes, hangs and sanitizer reports it checks that
// - the validator's verdict does not depend on the reader's buffer size, nor
//   on reading the text in place, and the package it keeps holds every
//   record it counted;
// - the line reader agrees with a plain reference reader over the whole text,
//   including where lines are cut;
// - the first-items check always reads the text and gives a verdict on it.
// Everything runs over the text in memory: no file is written per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "package/first_items.h"
#include "package/line_reader.h"
#include "package/validator.h"

namespace {

using lagunor::package::FirstItemsVerdict;
using lagunor::package::LineReader;
using lagunor::package::PackageSummary;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Verdict {
  bool bad = false;
  std::string reason;
  PackageSummary summary;
  bool operator==(const Verdict& o) const {
    return bad == o.bad && reason == o.reason && summary.FormatVersion == o.summary.FormatVersion &&
           summary.Type == o.summary.Type && summary.WRecords == o.summary.WRecords &&
           summary.MRecords == o.summary.MRecords && summary.NRecords == o.summary.NRecords &&
           summary.DataBlocks == o.summary.DataBlocks;
  }
};

Verdict Of(const lagunor::package::Validation& checked) {
  Verdict v;
  v.bad = checked.Refused;
  v.reason = checked.Reason;
  v.summary = checked.Summary;
  Check(v.bad != v.reason.empty());
  return v;
}

Verdict ValidateText(LineReader& reader, std::string_view text) {
  reader.OpenText(text);
  return Of(lagunor::package::Validate(reader));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The reader's rules, written plainly over the whole text.
void CompareWithReference(std::string_view text, std::size_t buffer, std::size_t max_line, bool in_place) {
  std::vector<std::string_view> raw;  // physical lines, line ends removed
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    raw.push_back(line);
    start = lf + 1;
  }
  std::vector<std::size_t> ends;  // text offset just after each physical line
  start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t lf = text.find('\n', start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    ends.push_back(start);
  }

  LineReader reader(buffer, max_line);
  if (in_place) {
    reader.OpenInPlace(text);
  } else {
    reader.OpenText(text);
  }
  std::size_t i = 0;
  for (;;) {
    // Skip blank lines as the reader will.
    std::size_t j = i;
    while (j < raw.size() && Trim(raw[j]).empty()) ++j;
    const std::size_t consumed = i == 0 ? 0 : ends[i - 1];
    Check(reader.AtEnd() == (consumed == text.size()));
    const std::string_view got = reader.ReadLine();
    if (j == raw.size()) {
      Check(got.empty());
      Check(reader.AtEnd());
      return;
    }
    const std::string_view want = Trim(raw[j]);
    if (want.size() > max_line) {
      Check(reader.LineCut());
      std::string_view head = want.substr(0, max_line);
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      Check(got == head);
    } else {
      Check(!reader.LineCut());
      Check(got == want);
    }
    // In place, a line is a view into the text.
    if (in_place) Check(got.data() >= text.data() && got.data() + got.size() <= text.data() + text.size());
    Check(!reader.AtEnd() || ends[j] == text.size());
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static LineReader large;  // made once: large buffers are slow to come by under ASan
  const Verdict whole = ValidateText(large, text);
  LineReader small(1 + size % 13);
  Check(ValidateText(small, text) == whole);

  const lagunor::package::Validation in_place = lagunor::package::ValidateText(std::string(text));
  Check(Of(in_place) == whole);
  Check((in_place.Checked != nullptr) == !whole.bad);
  if (in_place.Checked) {
    const auto& sections = in_place.Checked->Sections;
    const PackageSummary& s = whole.summary;
    Check(static_cast<std::int64_t>(sections.size()) == s.WRecords + s.MRecords + s.NRecords);
    std::int64_t blocks = 0;
    for (const auto& section : sections) {
      if (section.Kind != 'W') continue;
      lagunor::package::DataLines lines(section);
      for (std::int64_t b = 0; b < section.Length; ++b) {
        const std::string_view line = lines.Next();
        Check(line.size() == 128 && lagunor::package::IsHexText(line));
        ++blocks;
      }
      Check(lines.Next().empty());
    }
    Check(blocks == s.DataBlocks);
  }

  CompareWithReference(text, 1 + size % 7, 1 + size % 23, false);
  CompareWithReference(text, 1, 1 + size % 23, true);

  const auto first = lagunor::package::CheckFirstItemsText(text, 16);
  Check(first.Verdict != FirstItemsVerdict::kNotFound && first.Verdict != FirstItemsVerdict::kUnreadable);
  return 0;
}
