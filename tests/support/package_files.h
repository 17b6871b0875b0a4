#pragma once
// Test helpers for update packages: package texts written as compact
// scripts (and, through temp_dir.h, a temporary folder that removes itself).
#include <stdlib.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace lagunor::testing {

// 128 hexadecimal digits (upper case); different seeds give different lines.
inline std::string HexLine(unsigned seed = 0) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line(128, '0');
  unsigned x = seed * 2654435761u + 12345u;
  for (char& ch : line) {
    x = x * 1103515245u + 12345u;
    ch = kDigits[(x >> 16) & 15];
  }
  return line;
}

// A package text from a script of lines separated by '|', each line followed
// by `eol`. Tokens standing for data lines: HEX (valid, upper case), hex
// (valid, lower case), HEX127 and HEX129 (one digit short or over), HEXG
// (128 characters, one of them 'G').
inline std::string Package(std::string_view script, std::string_view eol = "\r\n") {
  std::string out;
  unsigned seed = 0;
  for (;;) {
    const std::size_t bar = script.find('|');
    const std::string_view line = script.substr(0, bar);
    std::string hex = HexLine(++seed);
    if (line == "HEX") {
      out += hex;
    } else if (line == "hex") {
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out += hex;
    } else if (line == "HEX127") {
      out += hex.substr(1);
    } else if (line == "HEX129") {
      out += hex + "0";
    } else if (line == "HEXG") {
      hex[77] = 'G';
      out += hex;
    } else {
      out += line;
    }
    out += eol;
    if (bar == std::string_view::npos) break;
    script.remove_prefix(bar + 1);
  }
  return out;
}

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.

}  // namespace lagunor::testing
