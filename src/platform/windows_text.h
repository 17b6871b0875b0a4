#pragma once
// The system's text for a Windows error code.
#include <string>

#include "platform/windows_api.h"

namespace lagunor {

// What FormatMessage says of `error` ("error N" when it says nothing),
// without the trailing line break and blanks; with `drop_period`, without a
// final period too (for a text that goes inside a sentence of ours).
inline std::string SystemText(DWORD error, bool drop_period = false) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || (drop_period && out.back() == '.')))
    out.pop_back();
  return out;
}

}  // namespace lagunor
