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

// The checks in their order. Header() and Record() return false when the
// check stops.
class Checker {
 public:
  // With `model`, the reader reads in place and every section read goes
  // into the model.
  Checker(LineReader& r, Validation& v, bool detail, Package* model)
      : r_(r), bad_(v.Refused), reason_(v.Reason), s_(v.Summary), d_(detail ? &v.Detail : nullptr), m_(model) {}

  void Run() {
    if (!Header()) return;
    while (!bad_ && !r_.AtEnd()) {
      if (!Record()) return;
    }
  }

 private:
  // A check that goes on: the message stands unless a later one replaces it.
  void Note(std::string_view why) {
    bad_ = true;
    reason_.assign(why);
    if (d_ != nullptr) {
      d_->ErrorLine = r_.LineNumber();
      d_->ErrorRecord = record_;
      d_->ErrorKind = kind_;
    }
  }
  // A check that stops.
  bool Stop(std::string_view why) {
    Note(why);
    return false;
  }

  bool Header() {
    std::string_view line = r_.ReadLine();
    if (const auto v = FieldValue(line, r_.LineCut())) {
      s_.FormatVersion = Saturate(*v);
    } else {
      Note("No file version number");
      s_.FormatVersion = 0;
    }
    version_ = s_.FormatVersion;

    if (version_ >= 8) {
      line = r_.ReadLine();
      if (r_.LineCut() || !numeric::IsNumeric(line)) {
        Note("No product ID");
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
          Note("Package TYPE flag missing");
        }
      } else {
        if (!cut && line == "OVERWRITEALL=TRUE") {
          s_.Type = PackageType::kOverwriteAll;
        } else if (!cut && line == "OVERWRITEALL=FALSE") {
          s_.Type = PackageType::kUpgrade;
        } else {
          Note("OVERWRITEALL flag expected");
        }
      }
    }
    return true;
  }

  bool Record() {
    std::string_view line = r_.ReadLine();
    ++record_;
    kind_ = 0;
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
    if (r_.AtEnd()) return false;
    if (kind == 0) return Stop("Sections must begin with \"M\" or \"W\" or \"N\"");
    kind_ = kind;

    if (r_.AtEnd()) return Stop("Unexpected EOF (after sectionID)");
    line = r_.ReadLine();
    if (r_.LineCut() || !numeric::IsNumeric(line)) return Stop("Non-numeric section ID");
    sec.Id = Saturate(FieldValue(line, false).value_or(0));
    row.Id = sec.Id;

    if (r_.AtEnd()) return Stop("Unexpected EOF (after SectionName)");
    line = r_.ReadLine();  // the section name: any text
    if (d_ != nullptr) row.Name.assign(line);
    sec.Name = line;

    if ((kind == 'W' || kind == 'N') && version_ >= 6) {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after VersionNumber)");
      line = r_.ReadLine();
      if (!IsTrueOrFalse(line)) {
        std::string why = "Invalid OverwriteExisting Flag: ";
        for (const char ch : line) why += AsciiUpper(ch);
        return Stop(why);
      }
      sec.OverwriteExisting = AsciiUpper(line[0]) == 'T';
    }

    if (kind == 'W' || kind == 'M') {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after VersionNumber)");
      line = r_.ReadLine();
      if (r_.LineCut() || !numeric::IsNumeric(line)) return Stop("Non-numeric version number");
      sec.Version = Saturate(FieldValue(line, false).value_or(0));
      row.Version = sec.Version;
    }

    if (r_.AtEnd()) return Stop("Unexpected EOF (after WhichChip)");
    line = r_.ReadLine();
    if (const auto chip = FieldValue(line, r_.LineCut())) {
      if (*chip < 1) return Stop("Chip number less than 1");
      row.Chip = Saturate(*chip);
      sec.Chip = row.Chip;
    } else {
      Note("Non-numeric Chip Number");
    }

    if (kind == 'N') {
      for (int i = 0; i < 4; ++i) {
        if (r_.AtEnd()) return Stop("Unexpected EOF");
        line = r_.ReadLine();
        const auto v = FieldValue(line, r_.LineCut());
        if (!v) return Stop("Non-numeric data in non-standard data map entry data");
        if (!InWordRange(*v)) return Stop("Non-standard data map entry data must be 0-65535");
        sec.Numbers[static_cast<std::size_t>(i)] = Saturate(*v);
      }
      row.Version = sec.Numbers[0];
      row.Start = sec.Numbers[1];
      row.Length = sec.Numbers[2];
      ++s_.NRecords;
      Keep(std::move(row), sec);
      return true;
    }

    if (r_.AtEnd()) return Stop("Unexpected EOF (after StartingBlock)");
    line = r_.ReadLine();
    const auto start = FieldValue(line, r_.LineCut());
    if (!start) return Stop("Non-numeric starting block");
    if (!InWordRange(*start)) return Stop("Starting block not 0-65535");

    if (r_.AtEnd()) return Stop("UnexpectedEOF (after Number of Blocks)");
    line = r_.ReadLine();
    const auto count = FieldValue(line, r_.LineCut());
    if (!count) return Stop("Non-numeric number of blocks");
    if (!InWordRange(*count)) return Stop("Number of blocks not 0-65535");
    row.Start = sec.StartBlock = Saturate(*start);
    row.Length = sec.Length = Saturate(*count);

    if (kind == 'M') {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after \"M\")");
      // Not checked: anything but a zero forbids shortening.
      sec.NoTruncate = !numeric::ToInteger(r_.ReadLine(), 0, 0);
      ++s_.MRecords;
      Keep(std::move(row), sec);
      return true;
    }

    const auto blocks = static_cast<std::int64_t>(*count);
    const char* data = nullptr;
    for (std::int64_t i = 0; i < blocks; ++i) {
      if (r_.AtEnd()) return Stop("Unexpected EOF (after \"W\")");
      line = r_.ReadLine();
      if (line.size() != kHexLineLength) return Stop("Hex line length not 128");
      if (!IsHexText(line)) return Stop("Invalid hex digit(s)");
      if (i == 0) data = line.data();
    }
    // In place, the data lines lie one after the other in the text.
    if (data != nullptr) sec.Data = std::string_view(data, static_cast<std::size_t>(line.data() + line.size() - data));
    ++s_.WRecords;
    s_.DataBlocks += blocks;
    Keep(std::move(row), sec);
    return true;
  }

  // A record read in full (a record that only noted a defect counts too).
  void Keep(RecordRow&& row, const Section& sec) {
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
  PackageSummary& s_;
  ValidationDetail* d_;
  Package* m_;
  std::int64_t version_ = 0;
  std::int64_t record_ = 0;  // the record being read, from 1
  char kind_ = 0;            // its kind, once known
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
