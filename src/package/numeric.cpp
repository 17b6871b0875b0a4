#include "package/numeric.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace lagunor::numeric {

namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Decimal form: [+-] digits [. digits*] [(e|E) [+-] digits]
bool IsDecimal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  if (i == digits_start) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == t.size();
}

bool IsHex(std::string_view t) {
  if (t.size() < 3 || t[0] != '&' || (t[1] != 'H' && t[1] != 'h')) return false;
  for (std::size_t i = 2; i < t.size(); ++i)
    if (HexValue(t[i]) < 0) return false;
  return true;
}

}  // namespace

bool IsNumeric(std::string_view text) { return IsDecimal(text) || IsHex(text); }

std::optional<double> ParseNumber(std::string_view text) {
  if (IsHex(text)) {
    double v = 0;
    for (std::size_t i = 2; i < text.size(); ++i) v = v * 16 + HexValue(text[i]);
    return v;
  }
  if (!IsDecimal(text)) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated string
  return std::strtod(copy.c_str(), nullptr);  // huge values become +-inf
}

double RoundHalfEven(double value) {
  const double r = std::round(value);  // halves away from zero
  if (std::fabs(value - std::trunc(value)) == 0.5) {
    // Exactly half way: take the even neighbour.
    const double down = std::trunc(value);
    return std::fmod(down, 2.0) == 0.0 ? down : r;
  }
  return r;
}

std::optional<std::int64_t> ToInteger(std::string_view text, std::int64_t lo, std::int64_t hi) {
  const auto v = ParseNumber(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double r = RoundHalfEven(*v);
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

}  // namespace lagunor::numeric
