// Times the engine's deciding stages and the update log for one chip of
// 65536 blocks fully rewritten from a maximal package (6 "W" sections of
// 65535 blocks, about 51 MB; sections may not share blocks, so it is one
// section written six times), against an instrument held in memory: the
// package snapshot's digest, the preparation pass, the section CRCs and
// datamap rebuild, the read-back, the log's records and its text (the
// package is checked once, before the runs, as the update command checks it
// before the engine runs). Prints the best of a few runs and the process's
// peak memory.
//
// Targets: prepare_s <= 0.3; peak_mb <= 2 x the package size + 30 MB.
// Usage: bench-prepare [runs]      (default 5). Last line: prepare_s=<S> peak_mb=<M>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "engine/update_log.h"
#include "package/snapshot.h"
#include "package/validator.h"

namespace {

using namespace lagunor;
using Clock = std::chrono::steady_clock;

constexpr int kSections = 6;
constexpr int kBlocks = 65535;

std::string MakePackage() {
  std::string out;
  out.reserve(static_cast<std::size_t>(kSections) * kBlocks * 130 + 4096);
  out += "10\r\n16\r\nTYPE=UPGRADE\r\n";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  static const char kDigits[] = "0123456789ABCDEF";
  // The code section of chip 1 over the whole chip, each time anew.
  constexpr int kId = 1;
  for (int s = 0; s < kSections; ++s) {
    out += "W\r\n" + std::to_string(kId) + "\r\n" + SectionName(kId) + "\r\nTRUE\r\n2\r\n1\r\n0\r\n" +
           std::to_string(kBlocks) + "\r\n";
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 128; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out += kDigits[state & 15];
      }
      out += "\r\n";
    }
  }
  return out;
}

class NoInstrument : public engine::EngineIo {
 public:
  std::optional<std::string> ReadBlock(int, std::int32_t) override {
    ++reads;
    return std::string(128, 'F');
  }
  bool ProgressWindowClosed() override { return false; }
  MsgAnswer Message(const std::string&, const std::string&, MsgButtons, MsgIcon) override { return MsgAnswer::Ok; }
  long reads = 0;
};

InstrumentPicture Instrument() {
  InstrumentPicture pic;
  pic.ChipCount = 1;
  pic.Chips.resize(2);
  ChipRecord& c = pic.Chips[0];
  c.Present = true;
  c.BlockCount = 65536;
  c.Blocks.assign(65537, BlockSlot{});
  c.DatamapStart = 65535;
  c.DatamapBlocks = 1;
  c.EntryCount = 0;
  c.Entries.resize(1);
  c.EraseUnits.resize(1);
  return pic;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const package::Validation validation = package::ValidateText(MakePackage());
  if (validation.Refused) {
    std::fprintf(stderr, "the validator refuses the package: %s\n", validation.Reason.c_str());
    return 1;
  }
  const package::Package& package = *validation.Checked;
  const package::DigestValue checked = package::Digest(package.Bytes());
  double best = 1e9;
  std::size_t log_bytes = 0;
  std::int64_t batch = 0;
  for (int r = 0; r < runs; ++r) {
    InstrumentPicture pic = Instrument();
    NoInstrument io;
    const auto t0 = Clock::now();
    std::vector<double> at;
    auto mark = [&] { at.push_back(std::chrono::duration<double>(Clock::now() - t0).count()); };
    // The run's one digest of the package (the update log's owner).
    if (package::Digest(package.Bytes()) != checked) return 1;
    mark();
    engine::Pass pass(pic, io, engine::Settings{16});
    std::vector<engine::LogRecord> records;
    std::string text;
    for (auto stage : {+[](engine::Pass& p, const package::Package& pkg) { return engine::Prepare(p, pkg); },
                       +[](engine::Pass& p, const package::Package&) { return engine::FinishDatamaps(p); },
                       +[](engine::Pass& p, const package::Package&) { return engine::ReadBack(p); }}) {
      const engine::Outcome o = stage(pass, package);
      mark();
      if (!o.Succeeded) {
        std::fprintf(stderr, "stage failed: %s\n", o.Message.c_str());
        return 1;
      }
    }
    engine::LogBuilt built = engine::BuildLog(pass);
    if (!built.Outcome.Succeeded) return 1;
    records = std::move(built.Records);
    batch = built.BatchCount;
    mark();
    text = engine::FormatLog(records);
    mark();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
    log_bytes = text.size();
    std::printf("run %d: %.3f s (%lld blocks in the log, %zu bytes of log); digest %.3f, prepare %.3f, crcs %.3f, "
                "read-back %.3f, log records %.3f, log text %.3f\n",
                r + 1, s, static_cast<long long>(batch), text.size(), at[0], at[1] - at[0], at[2] - at[1], at[3] - at[2],
                at[4] - at[3], at[5] - at[4]);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  const double package_mb = static_cast<double>(package.Size()) / (1024.0 * 1024.0);
  std::printf("package %.1f MB, log %.1f MB, memory target %.1f MB\n", package_mb,
              static_cast<double>(log_bytes) / (1024.0 * 1024.0), 2 * package_mb + 30);
  std::printf("prepare_s=%.3f peak_mb=%.1f\n", best, peak_mb);
  return 0;
}
