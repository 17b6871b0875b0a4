#pragma once
// printf-style formatting into a string, for the command line's tables.
#include <cstdio>
#include <string>

namespace lagunor::cli {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace lagunor::cli
