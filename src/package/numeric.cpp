#include "package/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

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

// For a decimal text without its sign whose value does not fit a double:
// true when it is too large (overflow), false when too small (underflow).
bool Overflows(std::string_view t) {
  // Decimal exponent of the leading significant digit.
  std::int64_t magnitude = 0;
  std::size_t i = 0;
  std::int64_t integer_digits = 0;
  bool significant = false;
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    if (t[i] != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (significant) {
    magnitude = integer_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    std::int64_t zeros = 0;
    for (++i; i < t.size() && t[i] == '0'; ++i) ++zeros;
    magnitude = -(zeros + 1);
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < t.size()) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative_exponent = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
  }
  return magnitude + (negative_exponent ? -exponent : exponent) > 0;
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
  // from_chars ignores the locale (strtod would read "2.5" as 2 under a
  // locale whose decimal point is a comma) and takes no leading '+'.
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v = 0;
  // Whole numbers of up to 15 digits (nearly every number of a package) are
  // exact in a double: read them directly, without the general reader's
  // buffer.
  if (!text.empty() && text.size() <= 15 && std::all_of(text.begin(), text.end(), IsDigit)) {
    std::int64_t whole = 0;
    for (char ch : text) whole = whole * 10 + (ch - '0');
    v = static_cast<double>(whole);
    return negative ? -v : v;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    v = Overflows(text) ? HUGE_VAL : 0.0;  // huge values become +-inf
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;  // cannot happen for a text IsDecimal accepted
  }
  return negative ? -v : v;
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
