#pragma once
// The number rules shared by the package validator, the initialization-file
// reader and the upload engine.
//
// A text is numeric when it reads as a number: an optional sign, digits with
// an optional decimal point and fraction, an optional exponent; or "&H"
// followed by hexadecimal digits (read as an unsigned value). Nothing else is
// allowed: no blanks, no thousands separators. Integers are rounded to the
// nearest, halves to the even neighbour.
#include <cstdint>
#include <optional>
#include <string_view>

namespace lagunor::numeric {

bool IsNumeric(std::string_view text);

// The value of a numeric text; nullopt when the text is not numeric.
std::optional<double> ParseNumber(std::string_view text);

// Rounds half to even.
double RoundHalfEven(double value);

// The text as an integer (rounded half to even); nullopt when not numeric or
// when the rounded value lies outside [lo, hi].
std::optional<std::int64_t> ToInteger(std::string_view text, std::int64_t lo, std::int64_t hi);

inline std::optional<std::int64_t> ToInt16(std::string_view text) { return ToInteger(text, -32768, 32767); }
inline std::optional<std::int64_t> ToInt32(std::string_view text) {
  return ToInteger(text, INT32_MIN, INT32_MAX);
}

}  // namespace lagunor::numeric
