#pragma once
// Paths between the program's text and std::filesystem.
//
// The program keeps paths as narrow text, the text the C runtime and the
// system's "A" functions take (fopen, CreateFileA, getenv): bytes on Linux;
// on Windows the process's code page, which the programs' manifests declare
// to be UTF-8 (Windows 10 1903 and later; older systems keep their legacy
// code page). libstdc++'s std::filesystem on Windows reads and writes narrow
// text in an encoding of its own instead, so a path goes between text and
// std::filesystem only through these two: on Windows they convert with the
// process's code page, elsewhere they take the bytes as they are.
#include <filesystem>
#include <string>

#ifdef _WIN32
#include "platform/windows_api.h"
#endif

namespace lagunor {

inline std::filesystem::path FilePath(const std::string& text) {
#ifdef _WIN32
  // Invalid sequences become U+FFFD: such a path names no file, and saying
  // so is the caller's business, not an exception's.
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(wide);
#else
  return std::filesystem::path(text);
#endif
}

inline std::string PathText(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  const int n =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
#else
  return path.string();
#endif
}

}  // namespace lagunor
