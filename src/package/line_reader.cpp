/*
 * Returns the next non-blank line of a package, read from a file or text through two fixed
 * buffers, or from the caller's text in place. ReadLine looks for a line feed in the unread part
 * of the current buffer: a line that lies wholly there is returned as a view into it, while a line
 * crossing a buffer end is copied into spill_ by Append and closed by FinishSpill. Fill refills
 * the buffer that does not hold the last line returned, so AtEnd() can read ahead without spoiling
 * that line. Reset clears all reading state, and each of Open, OpenText, OpenInPlace and Close
 * calls it.
 */
#include "package/line_reader.h"

#include <algorithm>
#include <cstring>

namespace lagunor::package {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Sizes of zero become one, so Fill always asks for at least one byte and Append always has room.
LineReader::LineReader(std::size_t buffer_size, std::size_t max_line)
    : buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      max_line_(std::max<std::size_t>(max_line, 1)) {
  // The buffers are left uninitialised; only bytes between pos_ and end_ are ever read.
  buffers_[0] = std::make_unique_for_overwrite<char[]>(buffer_size_);
  buffers_[1] = std::make_unique_for_overwrite<char[]>(buffer_size_);
  spill_.reserve(std::min<std::size_t>(max_line_, 4096));
}

void LineReader::Reset() {
  current_ = 0;
  line_buffer_ = -1;
  // pos_ == end_ makes the first ReadLine call Fill.
  pos_ = end_ = buffers_[0].get();
  eof_ = false;
  in_place_ = false;
  spill_.clear();
  dropped_ = dropped_content_ = false;
  cut_ = false;
  newlines_ = line_number_ = 0;
  error_.clear();
}

bool LineReader::Open(const std::string& path) {
  Reset();
  if (!source_.Open(path)) {
    error_ = source_.Error();
    eof_ = true;
    return false;
  }
  return true;
}

void LineReader::OpenText(std::string_view text) {
  Reset();
  source_.OpenText(text);
}

void LineReader::OpenInPlace(std::string_view text) {
  Reset();
  source_.Close();
  in_place_ = true;
  pos_ = text.data();
  end_ = text.data() + text.size();
  eof_ = true;
}

void LineReader::Close() {
  source_.Close();
  Reset();
  eof_ = true;
}

bool LineReader::Fill() {
  if (eof_) return false;
  // Example: if the last line returned lies in buffer 0 and that is current, the refill goes to
  // buffer 1. Otherwise nothing still points into the current buffer, so it is reused.
  const int target = line_buffer_ == current_ ? 1 - current_ : current_;
  const std::ptrdiff_t n = source_.Read(buffers_[target].get(), buffer_size_);
  if (n <= 0) {
    // A read of zero bytes is a plain end of file and leaves no error.
    if (n < 0) error_ = source_.Error();
    eof_ = true;
    return false;
  }
  current_ = target;
  pos_ = buffers_[target].get();
  end_ = pos_ + n;
  return true;
}

void LineReader::Append(const char* from, const char* to) {
  // Leading spaces are skipped only until the first kept or dropped character; later spaces belong
  // to the line.
  if (spill_.empty() && !dropped_) {
    while (from != to && *from == ' ') ++from;  // leading spaces
  }
  const std::size_t room = max_line_ - spill_.size();
  const std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(to - from));
  spill_.append(from, take);
  from += take;
  if (from == to) return;
  // Beyond the limit: remember only whether anything but spaces (and the
  // carriage return of the line end) was lost.
  if (dropped_ && dropped_last_ != ' ') dropped_content_ = true;
  // The chunk's last character is not judged here: it may be the carriage return of the line end
  // or a trailing space. It is kept in dropped_last_, and the check above judges it once more
  // characters follow.
  for (const char* p = from; p + 1 < to; ++p) {
    if (*p != ' ') {
      dropped_content_ = true;
      break;
    }
  }
  dropped_ = true;
  dropped_last_ = to[-1];
}

std::string_view LineReader::FinishSpill() {
  std::string_view line = spill_;
  if (!dropped_) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return TrimTrailingSpaces(line);
  }
  // Example with max_line 4: "abcd   \r" drops "   \r", so dropped_last_ is '\r', no content was
  // lost, and the line is not marked as cut.
  cut_ = dropped_content_ || (dropped_last_ != ' ' && dropped_last_ != '\r');
  return TrimTrailingSpaces(line);
}

std::string_view LineReader::Cut(std::string_view line) {
  if (line.size() <= max_line_) return line;
  cut_ = true;
  return TrimTrailingSpaces(line.substr(0, max_line_));
}

std::string_view LineReader::ReadLine() {
  line_buffer_ = -1;
  spill_.clear();
  dropped_ = dropped_content_ = false;
  cut_ = false;
  bool spilling = false;
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      // End of the file: a last line without a line feed.
      if (!spilling) return {};
      const std::string_view line = FinishSpill();
      // A last line that trims to nothing is no line, so it gets neither a number nor a cut mark.
      if (line.empty()) cut_ = false;
      else line_number_ = newlines_ + 1;
      return line;
    }
    const char* lf = static_cast<const char*>(std::memchr(pos_, '\n', static_cast<std::size_t>(end_ - pos_)));
    // In place, eof_ is already set and no Fill follows, so the rest of the text is the last line.
    if (lf == nullptr && in_place_) {
      // The last line, without a line feed: in place like every other.
      std::string_view line(pos_, static_cast<std::size_t>(end_ - pos_));
      pos_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = Cut(TrimSpaces(line));
      if (!line.empty()) line_number_ = newlines_ + 1;
      return line;
    }
    if (lf == nullptr) {
      Append(pos_, end_);
      pos_ = end_;
      spilling = true;
      continue;
    }
    std::string_view line;
    if (spilling) {
      Append(pos_, lf);
      line = FinishSpill();
    } else {
      line = std::string_view(pos_, static_cast<std::size_t>(lf - pos_));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = Cut(TrimSpaces(line));
      // Recorded so that a refill from AtEnd() does not overwrite this line.
      line_buffer_ = current_;
    }
    pos_ = lf + 1;
    // Every line feed is counted, blank lines included, so LineNumber() gives the line's number in
    // the file.
    ++newlines_;
    if (!line.empty()) {
      line_number_ = newlines_;
      return line;
    }
    // A blank line: go on with the next one.
    line_buffer_ = -1;
    spill_.clear();
    dropped_ = dropped_content_ = false;
    cut_ = false;
    spilling = false;
  }
}

}  // namespace lagunor::package
