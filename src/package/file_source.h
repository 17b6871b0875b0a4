#pragma once
// A file opened for sequential reading, or a text in memory read the same
// way. Opening tells why a file cannot be read in words a user understands.
#include <cstddef>
#include <string>
#include <string_view>

namespace lagunor::package {

class FileSource {
 public:
  FileSource() = default;
  ~FileSource() { Close(); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Opens the regular file at `path`. False when it cannot be read; Error()
  // then holds one of the reasons below.
  bool Open(const std::string& path);
  // Reads `text` instead of a file; the text must outlive the reading.
  void OpenText(std::string_view text);
  void Close();

  // Copies up to `size` bytes into `out`: the number copied, 0 at the end of
  // the data, -1 on a read error (Error() says why).
  std::ptrdiff_t Read(char* out, std::size_t size);

  const std::string& Error() const { return error_; }

  // Why a package cannot be read.
  static constexpr std::string_view kNotFound = "Package file not found";
  static constexpr std::string_view kIsFolder = "Package path is a folder, not a file";
  static constexpr std::string_view kNotRegular = "Package path is not a regular file";
  static constexpr std::string_view kNoPermission = "No permission to read the package file";
  static constexpr std::string_view kLocked = "Package file is locked by another program";
  static constexpr std::string_view kCannotRead = "Cannot read the package file: ";  // + system text

 private:
  int fd_ = -1;
  bool memory_ = false;
  std::string_view text_;
  std::size_t text_pos_ = 0;
  std::string error_;
};

}  // namespace lagunor::package
