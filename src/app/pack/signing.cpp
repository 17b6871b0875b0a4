/*
 * Builds the minisign command that signs a package, shows it as text a shell can take, and runs it
 * on POSIX systems. MinisignCommand lays out the arguments. CommandText joins them, each passed
 * through Quote, which leaves plain words unquoted. RunCommand starts the program found on PATH,
 * waits for it and turns how it ended into a Done. On Windows RunsMinisign is false and RunCommand
 * only returns the command for running by hand.
 */
#include "app/pack/signing.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace lagunor::pack {

// -s is left out when no key is named and -x when no signature path is named. -m and -t are always
// written, even with an empty comment.
std::vector<std::string> MinisignCommand(const SignRequest& r) {
  std::vector<std::string> out = {"minisign", "-S"};
  if (!r.SecretKey.empty()) {
    out.push_back("-s");
    out.push_back(r.SecretKey);
  }
  out.push_back("-m");
  out.push_back(r.Package);
  if (!r.Signature.empty()) {
    out.push_back("-x");
    out.push_back(r.Signature);
  }
  out.push_back("-t");
  out.push_back(r.TrustedComment);
  return out;
}

namespace {

// Only letters, digits and a few path and option characters (plus backslash on Windows) count as
// plain. An empty argument is never plain, so it shows as a quoted pair.
bool Plain(const std::string& a) {
  if (a.empty()) return false;
  for (const char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/' || c == ':' || c == ',' || c == '+' || c == '=' || c == '@' ||
#ifdef _WIN32
                    c == '\\';
#else
                    false;
#endif
    if (!ok) return false;
  }
  return true;
}

std::string Quote(const std::string& a) {
  if (Plain(a)) return a;
#ifdef _WIN32
  // The console's rule: a double quote inside is doubled up with a
  // backslash, and backslashes before a quote are doubled.
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Backslashes at the end are doubled so they cannot escape the closing quote.
  out.append(2 * slashes, '\\');
  return out + "\"";
#else
  // Single quotes keep everything literal. A quote inside closes the quoting, adds an escaped
  // quote and reopens. Example: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : a) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
#endif
}

}  // namespace

std::string CommandText(const std::vector<std::string>& command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) out += (i ? " " : "") + Quote(command[i]);
  return out;
}

#ifdef _WIN32

bool RunsMinisign() { return false; }

Done RunCommand(const std::vector<std::string>& command) {
  return Done::No("this build does not start other programs; run: " + CommandText(command));
}

#else

bool RunsMinisign() { return true; }

// The arguments are copied because posix_spawnp takes mutable char pointers. Each pointer stays
// valid while storage is alive.
Done RunCommand(const std::vector<std::string>& command) {
  if (command.empty()) return Done::No("no command");
  std::vector<std::string> storage = command;
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // What it says goes to standard error: standard output is the summary's.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp looks up argv[0] on PATH and passes the current environment.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Done::No("cannot start " + command[0] + ": " + std::strerror(rc));
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other error gives up on the child.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Done::No("lost " + command[0] + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Done::Yes();
  if (WIFEXITED(status)) return Done::No(command[0] + " ended with code " + std::to_string(WEXITSTATUS(status)));
  return Done::No(command[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

#endif

}  // namespace lagunor::pack
