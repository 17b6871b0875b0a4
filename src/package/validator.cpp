#include "package/validator.h"

#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "package/numeric.h"
#include "package/snapshot.h"

namespace lagunor::package {

namespace {

constexpr std::size_t kHexLineLength = 128;

// The value of an integer field, rounded half to even; nullopt when the line
// is not numeric. A cut line is never numeric.
std::optional<double> FieldValue(std::string_view line, bool cut) {
  if (cut) return std::nullopt;
  const auto v = numeric::ParseNumber(line);
  if (!v) return std::nullopt;
  return numeric::RoundHalfEven(*v);
}

bool InWordRange(double v) { return v >= 0 && v <= 65535; }

std::int64_t Saturate(double v) {
  constexpr double kMax = 9.2e18;  // well inside int64
  if (v > kMax) return static_cast<std::int64_t>(kMax);
  if (v < -kMax) return static_cast<std::int64_t>(-kMax);
  return static_cast<std::int64_t>(v);
}

// Eight characters at a time: the high bit of each byte of the result is set
// where the byte is '0'-'9', 'A'-'F' or 'a'-'f'. Bytes must be below 0x80.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t HexMask(std::uint64_t x) {
  // x + (0x80 - lo) has its high bit set where byte >= lo; x + (0x7F - hi)
  // where byte > hi. No byte carries into the next, as every byte is < 0x80.
  const std::uint64_t digit = (x + kOnes * (0x80 - '0')) & ~(x + kOnes * (0x7F - '9'));
  const std::uint64_t folded = x | (kOnes * 0x20);  // upper case to lower case
  const std::uint64_t letter = (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x7F - 'f'));
  return (digit | letter) & kHigh;
}

// A line as a defect quotes it: at most 40 characters, and its length when
// it is longer; characters that would not print are shown as '?'.
std::string Quoted(std::string_view line) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
    const auto ch = static_cast<unsigned char>(line[i]);
    out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
  }
  out += line.size() > kShown ? "...\" (" + std::to_string(line.size()) + " characters)" : "\"";
  return out;
}

std::string Blocks(std::int64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

std::string DataLinesText(std::int64_t n) {
  return n == 0 ? "no data line" : std::to_string(n) + (n == 1 ? " data line" : " data lines");
}

// The checks in their order. Header() and Record() return false when the
// check stops.
class Checker {
 public:
  // With `model`, the reader reads in place and every section read goes
  // into the model.
  Checker(LineReader& r, Validation& v, bool detail, Package* model)
      : r_(r), bad_(v.Refused), reason_(v.Reason), defect_(v.Defect), s_(v.Summary), d_(detail ? &v.Detail : nullptr), m_(model) {}

  void Run() {
    if (!Header()) return;
    while (!bad_ && !r_.AtEnd()) {
      if (!Record()) return;
    }
  }

 private:
  // A check that goes on: the message stands unless a later one replaces it.
  // `defect` says what is wrong and where.
  void Note(std::string_view why, std::string defect) {
    bad_ = true;
    reason_.assign(why);
    defect_ = std::move(defect);
    if (d_ != nullptr) {
      d_->ErrorLine = r_.LineNumber();
      d_->ErrorRecord = record_;
      d_->ErrorKind = kind_;
    }
  }
  // A check that stops.
  bool Stop(std::string_view why, std::string defect) {
    Note(why, std::move(defect));
    return false;
  }

  // Where the last line read lies: "Line 12, in record 2 (W, section ID 3,
  // from line 10)" or "Line 3, in the header".
  std::string Where() const {
    return "Line " + std::to_string(r_.LineNumber()) + ", " + (record_ == 0 ? "in the header" : InRecord());
  }
  std::string InRecord() const {
    std::string out = "in record " + std::to_string(record_) + " (";
    if (kind_ != 0) out += std::string(1, kind_) + ", ";
    if (id_.has_value()) out += "section ID " + std::to_string(*id_) + ", ";
    return out + "from line " + std::to_string(record_line_) + ")";
  }
  // The last line read, which should have been `what`.
  std::string Reads(std::string_view line, std::string_view what) const {
    return Where() + ": the " + std::string(what) + " reads " + Quoted(line) + ".";
  }
  // The file ended where `what` should have stood.
  std::string EndsBefore(std::string_view what) const {
    return "The file ends after line " + std::to_string(r_.LineNumber()) + ", " + InRecord() + ", before its " +
           std::string(what) + ".";
  }

  bool Header() {
    std::string_view line = r_.ReadLine();
    if (const auto v = FieldValue(line, r_.LineCut())) {
      s_.FormatVersion = Saturate(*v);
    } else {
      Note("No file version number", line.empty() && !r_.LineCut()
                                         ? std::string("The file is empty: it has no line that is not blank.")
                                         : Where() + ": the format version reads " + Quoted(line) +
                                               ", which is not a number.");
      s_.FormatVersion = 0;
    }
    version_ = s_.FormatVersion;

    if (version_ >= 8) {
      line = r_.ReadLine();
      if (r_.LineCut() || !numeric::IsNumeric(line)) {
        Note("No product ID", line.empty() && !r_.LineCut()
                                  ? std::string("The file ends after its format version, before the product ID.")
                                  : Where() + ": the product ID reads " + Quoted(line) + ", which is not a number.");
      } else if (d_ != nullptr || m_ != nullptr) {
        if (const auto v = FieldValue(line, false)) {
          if (d_ != nullptr) d_->ProductId = Saturate(*v);
          if (m_ != nullptr) m_->ProductId = Saturate(*v);
        }
      }
    }

    if (version_ >= 4) {
      line = r_.ReadLine();
      const bool cut = r_.LineCut();
      if (version_ >= 10) {
        if (!cut && line == "TYPE=UPGRADE") {
          s_.Type = PackageType::kUpgrade;
        } else if (!cut && line == "TYPE=OVERWRITEALL") {
          s_.Type = PackageType::kOverwriteAll;
        } else if (!cut && line == "TYPE=SETTINGSBACKUP") {
          s_.Type = PackageType::kSettingsBackup;
        } else {
          Note("Package TYPE flag missing",
               TypeLine(line, "TYPE=UPGRADE, TYPE=OVERWRITEALL or TYPE=SETTINGSBACKUP"));
        }
      } else {
        if (!cut && line == "OVERWRITEALL=TRUE") {
          s_.Type = PackageType::kOverwriteAll;
        } else if (!cut && line == "OVERWRITEALL=FALSE") {
          s_.Type = PackageType::kUpgrade;
        } else {
          Note("OVERWRITEALL flag expected", TypeLine(line, "OVERWRITEALL=TRUE or OVERWRITEALL=FALSE"));
        }
      }
    }
    return true;
  }

  // The type line `line` is none of `expected`.
  std::string TypeLine(std::string_view line, const char* expected) const {
    const std::string format = "a package of format " + std::to_string(version_) + " states " + expected +
                               ", in capitals";
    if (line.empty() && !r_.LineCut()) return "The file ends before its type line: " + format + ".";
    return Where() + ": the type line reads " + Quoted(line) + "; " + format + ".";
  }

  bool Record() {
    std::string_view line = r_.ReadLine();
    ++record_;
    kind_ = 0;
    id_.reset();
    record_line_ = r_.LineNumber();
    char kind = 0;
    if (line.size() == 1 && !r_.LineCut() &&
        (line[0] == 'W' || line[0] == 'M' || line[0] == 'N')) {
      kind = line[0];
    }
    RecordRow row;
    row.Kind = kind;
    row.Line = r_.LineNumber();
    Section sec;
    sec.Kind = kind;
    sec.Line = row.Line;
    // A kind line that is the file's last content is ignored.
    if (r_.AtEnd()) {
      if (m_ != nullptr && !r_.LineCut()) m_->Trailer = line;
      return false;
    }
    if (kind == 0) return Stop("Sections must begin with \"M\" or \"W\" or \"N\"", NotAKind(line));
    kind_ = kind;

    if (r_.AtEnd()) return Stop("Unexpected EOF (after sectionID)", EndsBefore("section ID"));
    line = r_.ReadLine();
    if (r_.LineCut() || !numeric::IsNumeric(line))
      return Stop("Non-numeric section ID", Reads(line, "section ID") + " It is not a number.");
    sec.Id = Saturate(FieldValue(line, false).value_or(0));
    row.Id = sec.Id;
    id_ = sec.Id;

    if (r_.AtEnd()) return Stop("Unexpected EOF (after SectionName)", EndsBefore("section name"));
    line = r_.ReadLine();  // the section name: any text
    if (d_ != nullptr) row.Name.assign(line);
    sec.Name = line;

    if ((kind == 'W' || kind == 'N') && version_ >= 6) {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after VersionNumber)", EndsBefore("OverwriteExisting line"));
      line = r_.ReadLine();
      if (!IsTrueOrFalse(line)) {
        std::string why = "Invalid OverwriteExisting Flag: ";
        for (const char ch : line) why += AsciiUpper(ch);
        return Stop(why, Reads(line, "OverwriteExisting line") + " A record of format " + std::to_string(version_) +
                             " states TRUE or FALSE there.");
      }
      sec.OverwriteExisting = AsciiUpper(line[0]) == 'T';
    }

    if (kind == 'W' || kind == 'M') {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after VersionNumber)", EndsBefore("version"));
      line = r_.ReadLine();
      if (r_.LineCut() || !numeric::IsNumeric(line))
        return Stop("Non-numeric version number", Reads(line, "version") + " It is not a number.");
      sec.Version = Saturate(FieldValue(line, false).value_or(0));
      row.Version = sec.Version;
    }

    if (r_.AtEnd()) return Stop("Unexpected EOF (after WhichChip)", EndsBefore("chip number"));
    line = r_.ReadLine();
    if (const auto chip = FieldValue(line, r_.LineCut())) {
      if (*chip < 1)
        return Stop("Chip number less than 1", Reads(line, "chip number") + " Chips are counted from 1.");
      row.Chip = Saturate(*chip);
      sec.Chip = row.Chip;
    } else {
      Note("Non-numeric Chip Number", Reads(line, "chip number") + " It is not a number.");
    }

    if (kind == 'N') {
      static constexpr const char* kValues[] = {"first datamap value (the version)",
                                                "second datamap value (the start block)",
                                                "third datamap value (the length)", "fourth datamap value (the CRC)"};
      for (int i = 0; i < 4; ++i) {
        if (r_.AtEnd()) return Stop("Unexpected EOF", EndsBefore(kValues[i]));
        line = r_.ReadLine();
        const auto v = FieldValue(line, r_.LineCut());
        if (!v)
          return Stop("Non-numeric data in non-standard data map entry data",
                      Reads(line, kValues[i]) + " It is not a number.");
        if (!InWordRange(*v))
          return Stop("Non-standard data map entry data must be 0-65535",
                      Reads(line, kValues[i]) + " It must be 0 to 65535.");
        sec.Numbers[static_cast<std::size_t>(i)] = Saturate(*v);
      }
      row.Version = sec.Numbers[0];
      row.Start = sec.Numbers[1];
      row.Length = sec.Numbers[2];
      ++s_.NRecords;
      Keep(std::move(row), sec);
      return true;
    }

    if (r_.AtEnd()) return Stop("Unexpected EOF (after StartingBlock)", EndsBefore("start block"));
    line = r_.ReadLine();
    const auto start = FieldValue(line, r_.LineCut());
    if (!start) return Stop("Non-numeric starting block", Reads(line, "start block") + " It is not a number.");
    if (!InWordRange(*start))
      return Stop("Starting block not 0-65535", Reads(line, "start block") + " It must be 0 to 65535.");

    if (r_.AtEnd()) return Stop("UnexpectedEOF (after Number of Blocks)", EndsBefore("number of blocks"));
    line = r_.ReadLine();
    const auto count = FieldValue(line, r_.LineCut());
    if (!count) return Stop("Non-numeric number of blocks", Reads(line, "number of blocks") + " It is not a number.");
    if (!InWordRange(*count))
      return Stop("Number of blocks not 0-65535", Reads(line, "number of blocks") + " It must be 0 to 65535.");
    row.Start = sec.StartBlock = Saturate(*start);
    row.Length = sec.Length = Saturate(*count);

    if (kind == 'M') {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after \"M\")", EndsBefore("NoTruncate line"));
      // Not checked: anything but a zero forbids shortening.
      sec.NoTruncate = !numeric::ToInteger(r_.ReadLine(), 0, 0);
      ++s_.MRecords;
      Keep(std::move(row), sec);
      return true;
    }

    const auto blocks = static_cast<std::int64_t>(*count);
    const char* data = nullptr;
    for (std::int64_t i = 0; i < blocks; ++i) {
      if (r_.AtEnd()) {
        return Stop("Unexpected EOF (after \"W\")", "The file ends after line " + std::to_string(r_.LineNumber()) +
                                                       ": record " + std::to_string(record_) + " " + RecordNamed() +
                                                       " states " + Blocks(blocks) + ", and " + DataLinesText(i) +
                                                       (i == 1 ? " follows it." : " follow it."));
      }
      line = r_.ReadLine();
      if (line.size() != kHexLineLength || r_.LineCut()) return Stop("Hex line length not 128", ShortData(line, i, blocks));
      if (!IsHexText(line)) return Stop("Invalid hex digit(s)", BadDigit(line, i, blocks));
      if (i == 0) data = line.data();
    }
    // In place, the data lines lie one after the other in the text.
    if (data != nullptr) sec.Data = std::string_view(data, static_cast<std::size_t>(line.data() + line.size() - data));
    ++s_.WRecords;
    s_.DataBlocks += blocks;
    Keep(std::move(row), sec);
    return true;
  }

  // "(W, section ID 3, from line 10)".
  std::string RecordNamed() const {
    const std::string in = InRecord();
    return in.substr(in.find('('));
  }

  // Data line `i` (from 0) of a "W" record stating `blocks` is not 128
  // characters long: when it reads as the start of the next record, the
  // record states more blocks than it has data lines.
  std::string ShortData(std::string_view line, std::int64_t i, std::int64_t blocks) const {
    const std::string record = "record " + std::to_string(record_) + " " + RecordNamed();
    if (line.size() == 1 && !r_.LineCut() && (line[0] == 'W' || line[0] == 'M' || line[0] == 'N')) {
      return "Line " + std::to_string(r_.LineNumber()) + " reads " + Quoted(line) +
             ", where the next record begins: " + record + " states " + Blocks(blocks) + ", but " +
             DataLinesText(i) + (i == 1 ? " follows it." : " follow it.");
    }
    const std::size_t length = r_.LineCut() ? r_.MaxLine() : line.size();
    return "Line " + std::to_string(r_.LineNumber()) + ", data line " + std::to_string(i + 1) + " of " +
           std::to_string(blocks) + " in " + record + ", has " + (r_.LineCut() ? "more than " : "") +
           std::to_string(length) + " characters instead of 128.";
  }

  // Data line `i` (from 0) of a "W" record holds a character that is no
  // hexadecimal digit.
  std::string BadDigit(std::string_view line, std::int64_t i, std::int64_t blocks) const {
    std::size_t at = 0;
    while (at < line.size() && IsHexText(line.substr(at, 1))) ++at;
    const auto ch = at < line.size() ? static_cast<unsigned char>(line[at]) : 0;
    const std::string shown = ch >= 0x20 && ch < 0x7F ? "'" + std::string(1, static_cast<char>(ch)) + "'"
                                                      : "byte " + std::to_string(ch);
    return "Line " + std::to_string(r_.LineNumber()) + ", data line " + std::to_string(i + 1) + " of " +
           std::to_string(blocks) + " in record " + std::to_string(record_) + " " + RecordNamed() + ": character " +
           std::to_string(at + 1) + " is " + shown + ", not a hexadecimal digit.";
  }

  // The line where a record should begin is no kind line: when it is a data
  // line after a "W" record, that record states fewer blocks than it has.
  std::string NotAKind(std::string_view line) const {
    std::string out = "Line " + std::to_string(r_.LineNumber()) + " reads " + Quoted(line) + ", where record " +
                      std::to_string(record_) + " should begin with its kind (W, M or N)";
    if (last_kind_ == 'W' && line.size() == kHexLineLength && IsHexText(line)) {
      out += ": it is a data line, so record " + std::to_string(record_ - 1) + " (W, section ID " +
             std::to_string(last_id_) + ", from line " + std::to_string(last_line_) + ") has more data lines than the " +
             Blocks(last_blocks_) + " it states";
    }
    return out + ".";
  }

  // A record read in full (a record that only noted a defect counts too).
  void Keep(RecordRow&& row, const Section& sec) {
    last_kind_ = sec.Kind;
    last_id_ = sec.Id;
    last_line_ = record_line_;
    last_blocks_ = sec.Kind == 'W' ? sec.Length : 0;
    if (d_ != nullptr) d_->Records.push_back(std::move(row));
    if (m_ != nullptr && !bad_) m_->Sections.push_back(sec);
  }

  static char AsciiUpper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

  bool IsTrueOrFalse(std::string_view line) const {
    if (r_.LineCut() || (line.size() != 4 && line.size() != 5)) return false;
    char up[5];
    for (std::size_t i = 0; i < line.size(); ++i) up[i] = AsciiUpper(line[i]);
    const std::string_view u(up, line.size());
    return u == "TRUE" || u == "FALSE";
  }

  LineReader& r_;
  bool& bad_;
  std::string& reason_;
  std::string& defect_;
  PackageSummary& s_;
  ValidationDetail* d_;
  Package* m_;
  std::int64_t version_ = 0;
  std::int64_t record_ = 0;  // the record being read, from 1
  char kind_ = 0;            // its kind, once known
  std::optional<std::int64_t> id_;  // its section ID, once known
  std::int64_t record_line_ = 0;    // its kind line
  // The record read before it.
  char last_kind_ = 0;
  std::int64_t last_id_ = 0;
  std::int64_t last_line_ = 0;
  std::int64_t last_blocks_ = 0;
};

}  // namespace

bool IsHexText(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
#if defined(__SSE2__)
  // Sixteen characters at a time. Signed compares: bytes of 0x80 and above
  // are negative and so fail every range.
  __m128i all = _mm_set1_epi8(-1);
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    all = _mm_and_si128(all, _mm_or_si128(digit, letter));
  }
  if (_mm_movemask_epi8(all) != 0xFFFF) return false;
#endif
  std::uint64_t missing = 0;  // high bit set for every byte that is not a hex digit
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    missing |= (x & kHigh) | (~HexMask(x & ~kHigh) & kHigh);
  }
  if (n > 0) {
    std::uint64_t x = kOnes * '0';  // pad with digits
    std::memcpy(&x, p, n);
    missing |= (x & kHigh) | (~HexMask(x & ~kHigh) & kHigh);
  }
  return missing == 0;
}

namespace {

// The check over an open reader; with `model`, the reader reads the model's
// bytes in place and the sections go into it.
void Run(LineReader& reader, Validation& v, WithDetail detail, Package* model) {
  Checker(reader, v, detail == WithDetail::kYes, model).Run();
  if (reader.Failed()) {
    // The file ended early because it could not be read: say so rather than
    // report what the missing part would have looked like.
    v.Refused = true;
    v.Reason = reader.Error();
    v.Defect.clear();
    v.Detail.ErrorLine = v.Detail.ErrorRecord = 0;
  }
}

}  // namespace

Validation Validate(LineReader& reader, WithDetail detail) {
  Validation v;
  Run(reader, v, detail, nullptr);
  return v;
}

Validation ValidateText(std::string text, WithDetail detail) {
  auto model = std::make_shared<Package>(std::move(text));
  Validation v;
  {
    LineReader reader(0);  // in place: no buffer is used
    reader.OpenInPlace(model->Bytes());
    Run(reader, v, detail, model.get());
  }
  if (v.Refused) return v;
  model->FormatVersion = v.Summary.FormatVersion;
  model->Type = v.Summary.Type;
  v.Checked = std::move(model);
  return v;
}

Validation Validate(const std::string& path, WithDetail detail) {
  Snapshot snapshot = ReadSnapshot(path);
  if (!snapshot.Result) {
    Validation v;
    v.Refused = true;
    v.Reason = std::move(snapshot.Result.Reason);
    return v;
  }
  return ValidateText(std::move(snapshot.Text), detail);
}

}  // namespace lagunor::package
