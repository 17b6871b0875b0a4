#pragma once
// printf-style formatting into a string, for the command line's tables, and
// text made safe for a terminal.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace lagunor::cli {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

namespace terminal_text {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0.
inline std::size_t Utf8Length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace terminal_text

// `text` as it may go to a terminal: every control character but the line
// feed written out, so that a section name or a trusted comment from a
// package cannot move the cursor, clear or rewrite the screen. C0 controls
// and DEL become "\x1B", C1 controls "\u009B" (encoded in UTF-8) or "\x9B"
// (a lone byte, which an 8-bit terminal takes as a control). Everything else
// is kept as it is, also bytes that are not UTF-8 (a name typed in Latin-1).
inline std::string TerminalText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = terminal_text::Utf8Length(text, i);
    if ((b < 0x20 && b != '\n') || b == 0x7F || (n == 0 && b >= 0x80 && b <= 0x9F)) {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
      ++i;
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto c = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
      i += 2;
    } else {
      const std::size_t take = n == 0 ? 1 : n;
      out.append(text.substr(i, take));
      i += take;
    }
  }
  return out;
}

}  // namespace lagunor::cli
