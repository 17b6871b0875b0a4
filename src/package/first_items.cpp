#include "package/first_items.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "package/file_source.h"
#include "package/line_reader.h"
#include "package/numeric.h"

namespace lagunor::package {

namespace {

// Reads items from the start of a file, a small buffer at a time.
class ItemReader {
 public:
  explicit ItemReader(FileSource& source) : source_(source) {}

  // The next item; `overlong` when it had more characters than are kept.
  std::string Next(bool& overlong) {
    std::string item;
    overlong = false;
    int ch = Peek();
    while (ch == ' ') {
      Take();
      ch = Peek();
    }
    if (ch == '"') {
      Take();
      for (;;) {
        ch = Peek();
        if (ch < 0 || ch == '"' || IsLineEnd()) break;
        Keep(item, Take(), overlong);
      }
      if (ch == '"') Take();
      // Whatever follows the closing quote up to the comma is ignored.
      for (ch = Peek(); ch >= 0 && ch != ',' && !IsLineEnd(); ch = Peek()) Take();
    } else {
      std::size_t spaces = 0;  // trailing spaces, kept only if more follows
      for (ch = Peek(); ch >= 0 && ch != ',' && !IsLineEnd(); ch = Peek()) {
        const char c = Take();
        if (c == ' ') {
          ++spaces;
          continue;
        }
        for (; spaces > 0; --spaces) Keep(item, ' ', overlong);
        Keep(item, c, overlong);
      }
    }
    SkipSeparator();
    return item;
  }

  bool Failed() const { return failed_; }
  // Whether the file held any byte at all.
  bool SawBytes() const { return saw_bytes_; }

 private:
  static constexpr std::size_t kMaxItem = LineReader::kDefaultMaxLine;

  static void Keep(std::string& item, char c, bool& overlong) {
    if (item.size() < kMaxItem) {
      item += c;
    } else {
      overlong = true;
    }
  }

  int Peek() {
    if (pos_ == end_) {
      if (eof_) return -1;
      const std::ptrdiff_t n = source_.Read(buffer_, sizeof buffer_ - 1);
      if (n <= 0) {
        failed_ = n < 0;
        eof_ = true;
        return -1;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      saw_bytes_ = true;
    }
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  char Take() { return buffer_[pos_++]; }

  // At a line feed, or at a carriage return that ends the line (followed by
  // a line feed or by the end of the file).
  bool IsLineEnd() {
    const int ch = Peek();
    if (ch == '\n') return true;
    if (ch != '\r') return false;
    if (pos_ + 1 < end_) return buffer_[pos_ + 1] == '\n';
    // The carriage return is the last byte of the buffer: look beyond it.
    const char cr = Take();
    const int next = Peek();
    PutBack(cr);
    return next < 0 || next == '\n';
  }

  // Puts back the byte just taken, even across a refill.
  void PutBack(char c) {
    if (pos_ > 0) {
      --pos_;
      buffer_[pos_] = c;
      return;
    }
    // Only happens right after a refill: shift the buffer by one. The
    // buffer holds one spare byte for this.
    for (std::size_t i = end_; i > 0; --i) buffer_[i] = buffer_[i - 1];
    buffer_[0] = c;
    ++end_;
  }

  // Consumes the comma or line end that ended an item.
  void SkipSeparator() {
    const int ch = Peek();
    if (ch == ',') {
      Take();
    } else if (ch == '\r') {
      Take();
      if (Peek() == '\n') Take();
    } else if (ch == '\n') {
      Take();
    }
  }

  FileSource& source_;
  char buffer_[64 * 1024 + 1];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool saw_bytes_ = false;
};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An item as a detail quotes it: at most 40 characters; characters that
// would not print are shown as '?'.
std::string Quoted(std::string_view item) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < item.size() && i < kShown; ++i) {
    const auto ch = static_cast<unsigned char>(item[i]);
    out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
  }
  return out + (item.size() > kShown ? "...\"" : "\"");
}

// Whether anything exists at `path` (a file, a folder, ...).
bool Exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}


// The check of the first two items, over a source that is open.
FirstItemsResult CheckOpenSource(FileSource& source, std::optional<std::int32_t> product_id) {
  FirstItemsResult result;
  bool overlong1 = false;
  bool overlong2 = false;
  bool empty = false;
  {
    // The reader's buffer is large: keep it off the stack.
    auto reader = std::make_unique<ItemReader>(source);
    result.FileVersion = reader->Next(overlong1);
    result.ProductId = reader->Next(overlong2);
    if (reader->Failed()) {
      result.Verdict = FirstItemsVerdict::kUnreadable;
      result.Reason = source.Error();
      return result;
    }
    empty = !reader->SawBytes();
  }
  source.Close();

  const std::string_view version = result.FileVersion;
  if (overlong1 || version.size() > 5 || !numeric::IsNumeric(version)) {
    result.Verdict = FirstItemsVerdict::kNoFileVersion;
    const std::string item = "The first item (the format version) ";
    if (empty) {
      result.Detail = "The file is empty.";
    } else if (version.empty()) {
      result.Detail = item + "is empty.";
    } else if (overlong1 || version.size() > 5) {
      result.Detail = item + "reads " + Quoted(version) + ": more than 5 characters.";
    } else {
      result.Detail = item + "reads " + Quoted(version) + ", which is not a number.";
    }
    return result;
  }
  const double v = numeric::RoundHalfEven(*numeric::ParseNumber(version));
  const std::string format = std::to_string(static_cast<long long>(v));
  if (v >= 8 && (overlong2 || !numeric::IsNumeric(result.ProductId))) {
    result.Verdict = FirstItemsVerdict::kNoProductId;
    result.Detail = "The second item (the product ID) " +
                    (result.ProductId.empty() ? std::string("is empty")
                                              : "reads " + Quoted(result.ProductId) + ", which is not a number") +
                    "; a package of format version " + format + " states its product ID there.";
    return result;
  }
  if (v > kNewestFormatVersion) {
    result.Verdict = FirstItemsVerdict::kVersionTooNew;
    result.Detail = "The package states format version " + format + "; this program reads format versions up to " +
                    std::to_string(kNewestFormatVersion) + ".";
    return result;
  }
  if (product_id && (overlong2 || TrimSpaces(result.ProductId) != std::to_string(*product_id))) {
    result.Verdict = FirstItemsVerdict::kWrongProductId;
    const std::string ours = "product " + std::to_string(*product_id);
    if (v < 8) {
      result.Detail = "A package of format version " + format + " states no product ID (its second item reads " +
                      Quoted(result.ProductId) + "), so it is not for " + ours + ".";
    } else {
      result.Detail = "The package is for product " + Quoted(TrimSpaces(result.ProductId)) + ", not " + ours + ".";
    }
    return result;
  }
  return result;
}

}  // namespace

FirstItemsResult CheckFirstItems(const std::string& path, std::optional<std::int32_t> product_id) {
  FirstItemsResult result;
  if (!Exists(path)) {
    result.Verdict = FirstItemsVerdict::kNotFound;
    return result;
  }
  FileSource source;
  if (!source.Open(path)) {
    result.Verdict = FirstItemsVerdict::kUnreadable;
    result.Reason = source.Error();
    return result;
  }
  return CheckOpenSource(source, product_id);
}

FirstItemsResult CheckFirstItemsText(std::string_view text, std::optional<std::int32_t> product_id) {
  FileSource source;
  source.OpenText(text);
  return CheckOpenSource(source, product_id);
}

std::string ValidationFailedText(std::string_view reason, std::string_view line_break, std::string_view defect) {
  std::string text = "Firmware update file is corrupted!";
  text += line_break;
  text += "Reason: ";
  text += reason;
  if (!defect.empty()) {
    text += line_break;
    text += defect;
  }
  return text;
}

PackageMessage ValidationFailedMessage(std::string_view reason, std::string_view app_title, std::string_view defect) {
  return {ValidationFailedText(reason, "\r\n", defect), std::string(app_title), false};
}

namespace {

// The message box of a refused first item, without its detail.
PackageMessage FixedMessageFor(const FirstItemsResult& result, std::string_view app_title) {
  constexpr const char* kErrorUpdating = "Error updating";
  switch (result.Verdict) {
    case FirstItemsVerdict::kOk:
      return {};
    case FirstItemsVerdict::kNotFound:
      return {"Couldn't find firmware update file!", "Couldn't find file!", true};
    case FirstItemsVerdict::kUnreadable:
      return ValidationFailedMessage(result.Reason, app_title);
    case FirstItemsVerdict::kNoFileVersion:
      return {"Firmware update file is corrupted. (No File Version)", kErrorUpdating, true};
    case FirstItemsVerdict::kNoProductId:
      return {"Firmware update file is corrupted. (No Product ID)", kErrorUpdating, true};
    case FirstItemsVerdict::kVersionTooNew:
      return {"Firmware update file is corrupted. (File Version greater than " +
                  std::to_string(kNewestFormatVersion) + ")",
              kErrorUpdating, true};
    case FirstItemsVerdict::kWrongProductId:
      return {"Firmware update file is corrupted. (Wrong Product ID)", kErrorUpdating, true};
  }
  return {};
}

}  // namespace

PackageMessage MessageFor(const FirstItemsResult& result, std::string_view app_title, std::string_view line_break) {
  PackageMessage m = FixedMessageFor(result, app_title);
  if (!result.Detail.empty() && !m.Text.empty()) {
    m.Text += line_break;
    m.Text += result.Detail;
  }
  return m;
}

}  // namespace lagunor::package
