#pragma once
// Runs a shell command and collects what it prints, for the tests that drive
// whole programs (the package, the real window).
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace lagunor::testing {

struct CommandResult {
  int status = -1;     // as from pclose(): 0 on success
  std::string output;  // standard output and error together
};

inline CommandResult ShellCommand(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe)) r.output += buf.data();
  r.status = ::pclose(pipe);
  return r;
}

// A path in single quotes for the shell (paths made by the tests hold none).
inline std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace lagunor::testing
