// Times the package validator on a maximal package (6 "W" sections of 65535
// blocks, about 51 MB) against `wc -l` on the same file, best of a few runs
// each, and prints both and their ratio (target: validator <= 2x wc -l).
//
// Usage: bench-package [runs]      (default 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "package/validator.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSections = 6;
constexpr int kBlocks = 65535;

// Builds the package in a buffer of 4 MiB that is written out whenever it nears full, so the file
// of about 51 MB never sits whole in memory; it reports success only when fclose succeeds.
bool WritePackage(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::string out;
  out.reserve(std::size_t{1} << 22);
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), f);
    out.clear();
  };
  out += "10\r\n16\r\nTYPE=UPGRADE\r\n";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const char* digits = "0123456789ABCDEF";
  for (int s = 0; s < kSections; ++s) {
    // Six section headers follow the package header; the second-to-last numeric field cycles
    // through 1, 2, 3, 4, 5, 1 as s runs from 0 to 5.
    out += "W\r\n" + std::to_string(1 + s) + "\r\nSection " + std::to_string(1 + s) +
           "\r\nTRUE\r\n1\r\n" + std::to_string(1 + s % 5) + "\r\n0\r\n" + std::to_string(kBlocks) +
           "\r\n";
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 128; i += 16) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Each xorshift step gives 64 bits, read as 16 hex digits starting from the low nibble, so
        // 8 steps fill one 128-digit block line.
        for (int k = 0; k < 16; ++k) out += digits[(state >> (4 * k)) & 15];
      }
      out += "\r\n";
      // The buffer is checked after each 130-byte block line, so it stays under the reserved
      // 4194304 bytes and never reallocates: at most 4194048 + 130 bytes.
      if (out.size() > (std::size_t{1} << 22) - 256) flush();
    }
  }
  flush();
  return std::fclose(f) == 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The timing covers Validate reading the file from the path as well as checking it; ok is false
// when the validator refuses.
double TimeValidator(const std::string& path, bool& ok) {
  const auto t0 = Clock::now();
  const lagunor::package::Validation v = lagunor::package::Validate(path);
  const auto t1 = Clock::now();
  if (v.Refused) std::fprintf(stderr, "validator refused the package: %s\n", v.Reason.c_str());
  ok = !v.Refused;
  return Seconds(t1 - t0);
}

// The time runs from spawning wc through waiting for it, so process start-up is counted; its count
// goes to /dev/null.
double TimeWc(const std::string& path, bool& ok) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string a0 = "wc", a1 = "-l";
  std::string a2 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  int status = 0;
  // If the spawn fails, waitpid is skipped by short-circuit evaluation and ok stays false.
  ok = posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) == 0 &&
       waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return Seconds(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, which is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  namespace fs = std::filesystem;
  // mkdtemp replaces the trailing XXXXXX in place, so the std::string's own buffer becomes the
  // directory name.
  std::string dir_template = (fs::temp_directory_path() / "bench-package-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dir_template;
  const std::string path = (dir / "maximal.pkg").string();
  if (!WritePackage(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    fs::remove_all(dir);
    return 1;
  }
  const auto size = fs::file_size(path);

  bool ok = true;
  double best_validator = 1e9;
  double best_wc = 1e9;
  // Alternate the two so that both see the same state of the machine; the
  // first round also brings the file into the page cache.
  for (int i = 0; i <= runs && ok; ++i) {
    bool v_ok = false;
    bool w_ok = false;
    const double v = TimeValidator(path, v_ok);
    const double w = TimeWc(path, w_ok);
    ok = v_ok && w_ok;
    // Round 0 only warms the cache, so runs=5 makes 6 rounds and keeps the best of the last 5.
    if (i == 0) continue;
    best_validator = std::min(best_validator, v);
    best_wc = std::min(best_wc, w);
  }
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  // Megabytes here are decimal, so 51,000,000 bytes validated in 0.1 s prints as 510 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("package: %d sections of %d blocks, %.1f MB; best of %d runs\n", kSections, kBlocks,
              mb, runs);
  std::printf("validator: %8.2f ms  (%.0f MB/s)\n", best_validator * 1e3, mb / best_validator);
  std::printf("wc -l:     %8.2f ms  (%.0f MB/s)\n", best_wc * 1e3, mb / best_wc);
  std::printf("ratio validator / wc -l: %.2f  (target <= 2.00)\n", best_validator / best_wc);
  return 0;
}
