// bench-diff: the CPU time of `lagunor-update-cli --diff A B` (reading both
// snapshots, comparing them and printing the result) on pairs of snapshots of
// one 65536-block chip whose datamap rows claim most of the chip, as a garbled
// datamap's rows do, while the snapshots hold only some of its blocks. The
// second snapshot of each pair differs from the first in a few blocks.
//
// The pairs grow in rows (1000 to 8000) and in blocks held (1024 to 8192):
// the time per megabyte of snapshot stays flat when the comparison is linear
// in the snapshots' size (rows x 65536 before: 10-12 s for 1000 rows).
//
// Targets: diff_s (1000 rows, 1024 blocks) <= 0.2; growth (the time per
// megabyte of the largest pair over that of the smallest) <= 1.5: a cost of
// rows x blocks claimed makes it grow with the rows.
// Usage: bench-diff [--cli PATH] [--cases N] (only the first N pairs).
// Last line: diff_s=<S> s_per_mb=<M> growth=<G>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::int64_t kChipBlocks = 65536;
constexpr int kChangedBlocks = 16;

std::string BlockHex(std::uint64_t seed) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex(128, '0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& ch : hex) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    ch = kDigits[state & 15];
  }
  return hex;
}

// A snapshot of one chip: `rows` rows, the k-th from block 64k (modulo the
// chip) to the chip's end, and `blocks` blocks spread over the chip; with
// `changed`, a few of them hold other bytes.
std::string Snapshot(int rows, int blocks, bool changed) {
  std::string s = R"({"schema":"lagunor-update/snapshot/1","program":"bench-diff","port":"/dev/null",)"
                  R"("all_blocks":false,"product_id":16,"serial_number":12345,"code_version":"1.02.03",)"
                  R"("vexa_version":"2.01.00","chip_count":1,"chips":[{"chip":1,"present":true,"blocks":65536,)"
                  R"("datamap_start":65534,"datamap_blocks":2,"takes_eot":true,"erase_units":false,)"
                  R"("erase_unit_bytes":[],"datamap":[)";
  for (int k = 0; k < rows; ++k) {
    const std::int64_t start = (64 * static_cast<std::int64_t>(k)) % (kChipBlocks - 2);
    s += (k ? "," : "") + std::string(R"({"id":)") + std::to_string(1 + k % 150) + R"(,"name":"Section","version":1,)" +
         R"("start":)" + std::to_string(start) + R"(,"length":)" + std::to_string(kChipBlocks - 2 - start) +
         R"(,"crc":4660,"identity":false,"on_chip":true,"crc_computed":4660,"crc_matches":true})";
  }
  s += R"(],"flash":[)";
  const std::int64_t step = kChipBlocks / blocks;
  for (int i = 0; i < blocks; ++i) {
    const bool differs = changed && i % (blocks / kChangedBlocks) == 0;
    s += (i ? "," : "") + std::string(R"({"block":)") + std::to_string(i * step) + R"(,"hex":")" +
         BlockHex(static_cast<std::uint64_t>(i) + (differs ? 1000000 : 0)) + "\"}";
  }
  return s + "]}]}\n";
}

// The CPU time (user + system) of one `--diff a b`, or a negative number
// when it did not exit 0.
double DiffCpuSeconds(const std::string& cli, const std::string& a, const std::string& b) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{cli, "--diff", a, b};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench-diff: cannot run %s: %s\n", cli.c_str(), std::strerror(spawned));
    return -1;
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli = LAGUNOR_CLI_PATH;
  std::size_t first_cases = SIZE_MAX;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--cli") cli = argv[i + 1];
    if (std::string(argv[i]) == "--cases") first_cases = static_cast<std::size_t>(std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/bench-diff-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  struct Case {
    int Rows;
    int Blocks;
  };
  const Case cases[] = {{1000, 1024}, {2000, 1024}, {4000, 1024}, {8000, 1024}, {1000, 2048}, {1000, 4096},
                        {1000, 8192}, {8000, 8192}};
  double diff_s = 0;
  double first_per_mb = 0;
  double last_per_mb = 0;
  double most = 0;
  std::size_t done = 0;
  for (const Case& c : cases) {
    if (done++ == first_cases) break;
    const std::string a = Snapshot(c.Rows, c.Blocks, false);
    const std::string b = Snapshot(c.Rows, c.Blocks, true);
    const std::string pa = (dir / "a.json").string();
    const std::string pb = (dir / "b.json").string();
    std::ofstream(pa, std::ios::binary) << a;
    std::ofstream(pb, std::ios::binary) << b;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const double s = DiffCpuSeconds(cli, pa, pb);
      if (s < 0) {
        std::fprintf(stderr, "bench-diff: --diff failed on %d rows, %d blocks\n", c.Rows, c.Blocks);
        return 1;
      }
      best = std::min(best, s);
    }
    const double mb = static_cast<double>(a.size() + b.size()) / (1024.0 * 1024.0);
    const double per_mb = best / mb;
    if (first_per_mb == 0) first_per_mb = per_mb;
    last_per_mb = per_mb;
    most = std::max(most, per_mb);
    if (c.Rows == 1000 && c.Blocks == 1024) diff_s = best;
    std::printf("rows=%d blocks=%d snapshots=%.0f KB cpu=%.3f s (%.3f s per MB)\n", c.Rows, c.Blocks, mb * 1024.0,
                best, per_mb);
  }
  std::filesystem::remove_all(dir);
  std::printf("diff_s=%.3f s_per_mb=%.3f growth=%.2f\n", diff_s, most, last_per_mb / first_per_mb);
  return 0;
}
