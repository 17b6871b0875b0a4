#pragma once
// The package line reader: the next line of an update package that is not
// blank, with leading and trailing spaces removed; an empty text at the end
// of the file. Blank lines are allowed anywhere and never count as a line.
//
// A line ends at a line feed; a carriage return just before it (or at the
// very end of the file) belongs to the line end. A lone carriage return is
// an ordinary character. Only the space character is trimmed.
//
// The file is read through a large buffer and never held whole: a line that
// lies in the buffer is returned in place, without a copy. A line longer
// than MaxLine() characters (after trimming) is cut to its first MaxLine()
// characters and LineCut() tells so; no field of the package format can be
// that long, so callers treat a cut line as matching nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "package/file_source.h"

namespace lagunor::package {

class LineReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = std::size_t{1} << 20;
  static constexpr std::size_t kDefaultMaxLine = std::size_t{1} << 20;

  // Small sizes are for tests (every line then crosses buffer ends).
  explicit LineReader(std::size_t buffer_size = kDefaultBufferSize,
                      std::size_t max_line = kDefaultMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens the package at `path`; false when it cannot be read, with the
  // reason in Error().
  bool Open(const std::string& path);
  // Reads `text` instead of a file; the text must outlive the reading.
  void OpenText(std::string_view text);
  // Reads `text` where it lies, without a buffer: every line returned is a
  // view into `text` and stays valid as long as it does.
  void OpenInPlace(std::string_view text);
  void Close();

  // The next non-blank line, trimmed; empty at the end of the file (or after
  // a read error). The text stays valid until the next ReadLine(), Open() or
  // Close(); AtEnd() does not disturb it.
  std::string_view ReadLine();

  // True when the file holds no further characters at all (blank lines and
  // lone spaces count as characters).
  bool AtEnd() { return pos_ == end_ && !Fill(); }

  // The number of the last line returned in the file (the first line is 1;
  // blank lines count); 0 before the first.
  std::int64_t LineNumber() const { return line_number_; }

  // True when the last line returned was longer than MaxLine() and was cut.
  bool LineCut() const { return cut_; }
  std::size_t MaxLine() const { return max_line_; }

  // True once opening or reading has failed; Error() says why. A read error
  // ends the file early.
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  bool Fill();
  void Reset();
  void Append(const char* from, const char* to);
  std::string_view FinishSpill();
  std::string_view Cut(std::string_view line);

  FileSource source_;
  const std::size_t buffer_size_;
  const std::size_t max_line_;
  // Two buffers: a refill made by AtEnd() goes to the one that does not hold
  // the last line returned.
  std::unique_ptr<char[]> buffers_[2];
  int current_ = 0;       // buffer that pos_/end_ point into
  int line_buffer_ = -1;  // buffer holding the last line returned, -1 if none
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool eof_ = false;
  bool in_place_ = false;  // pos_/end_ point into the caller's text

  // A line that crosses the end of a buffer is collected here (leading
  // spaces already skipped), at most max_line_ characters of it.
  std::string spill_;
  bool dropped_ = false;          // characters beyond max_line_ were dropped
  bool dropped_content_ = false;  // ... and one of them (not the last) was not a space
  char dropped_last_ = ' ';       // the last character dropped
  bool cut_ = false;
  std::int64_t newlines_ = 0;  // line feeds passed
  std::int64_t line_number_ = 0;

  std::string error_;
};

}  // namespace lagunor::package
