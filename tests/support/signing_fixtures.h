/*
 * Loads signing test fixtures from the folder named by LAGUNOR_SIGNING_FIXTURES and offers helpers
 * for editing them: padded Base64 encoding, and splitting and joining text by lines.
 */
#pragma once
// The packages and keys that tests/package/make_signing_fixtures.sh made with
// the stock minisign (LAGUNOR_SIGNING_FIXTURES), and small edits of them.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lagunor::testing {

inline std::string SigningFixturePath(std::string_view name) {
  return std::string(LAGUNOR_SIGNING_FIXTURES) + "/" + std::string(name);
}

// Reads in binary mode so the bytes come back unchanged, and throws runtime_error if the file
// cannot be opened.
inline std::string SigningFixture(std::string_view name) {
  std::ifstream in(SigningFixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing signing fixture " + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard padded Base64 in which each 3-byte group gives 4 characters. For example, 0x4D 0x61
// gives "TWE=", and empty input gives an empty string.
inline std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes missing from the last group count as zero, and the characters only they would fill
    // become '='.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The file's lines (line feeds removed) and back.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline drops each '\n', so a final line feed adds no empty line, and a '\r' stays inside the
  // line.
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  // Every line gets a '\n', so joining split text restores it only when the text ended with a line
  // feed or was empty.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace lagunor::testing
