// lagunor-soak: many whole updates of the three-chip instrument on the
// virtual host, each run with its own seed, over a noisy line.
//
// (a) One byte in two thousand corrupted both ways, from the first byte:
//     every run must end in success with the flash byte-exact against the
//     same update on a clean line.
// (b) One byte in a hundred corrupted both ways from the moment the
//     transfer begins (the "Updating ..." status line): every run must end
//     with the connection-lost message, never in success, and every block
//     that differs from what the instrument held before must be one the
//     run's update log lists (on a chip with erase units: lie in a unit the
//     log writes to), holding what the log lists for it.
// (c) One byte in two thousand corrupted both ways, and writes stored with
//     one bit changed although their packet passed its checksum (one write
//     in a hundred): every run must end either in success with the flash
//     byte-exact, or failed; never in success with a wrong byte. The
//     program runs as it is shipped (--verify auto).
//
// Prints "N passed, M failed" for each part and in total, the retries per
// run and the packets sent; exit code 0 when every run passed.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_support.h"
#include "engine/update_log.h"

namespace lagunor::soak {
namespace {

using testing::AllFlash;
using testing::EngineWorld;
using FlashMap = std::map<std::pair<int, int>, std::string>;

const std::string kErased(128, 'F');

struct RunResult {
  bool passed = false;
  bool before_transfer = false;  // (b): ended before the transfer began
  std::string detail;            // why it did not pass
  int retries = 0;
  int packets = 0;
  int written = -1;  // (b): blocks the instrument programmed before the loss
  int planned = 0;   // (b): block records of the update log
  int escapes = 0;   // (c): writes the instrument stored wrong
  bool verified = false;     // (c): the run read back what it wrote
  bool ended_failed = false;  // (c): the run ended failed (which passes)
};

// From what the program put on the line: packets (every transmission,
// retries included; a packet goes out in one write) and retries (each
// failed attempt is followed by the cancel sequence, 0x1B then 0x18, a byte
// a write; nothing else sends it). The status lines would miss the retries
// made before the progress window shows. Counts from write `from` on.
void CountTraffic(const EngineWorld& w, RunResult& r, std::size_t from = 0) {
  const std::vector<std::uint8_t> esc{0x1B};
  const std::vector<std::uint8_t> can{0x18};
  const auto& writes = w.port->Writes();
  for (std::size_t i = from; i < writes.size(); ++i) {
    r.packets += writes[i].Bytes.size() >= 72;
    r.retries += i > 0 && writes[i].Bytes == can && writes[i - 1].Bytes == esc;
  }
}

std::string Ending(const EngineWorld& w) {
  const std::string aborted = w.Message("Upload aborted");
  if (!aborted.empty()) return "aborted: \"" + aborted + "\"";
  if (!w.Message("Upload Successful").empty()) return "succeeded";
  const auto captions = w.Captions();
  return captions.empty() ? "no message" : "last message: \"" + captions.back() + "\"";
}

std::string Block(const std::pair<int, int>& key) {
  return "chip " + std::to_string(key.first + 1) + " block " + std::to_string(key.second);
}

std::vector<sim::Fault> Noise(double p) {
  return {{sim::FaultMode::kCorruptRx, p, 0}, {sim::FaultMode::kCorruptTx, p, 0}};
}

// (a), and (c) when `escapes` > 0: writes stored wrong at that rate, and a
// run that ends failed passes.
RunResult RunClean(std::uint64_t seed, double p, const std::string& package, const FlashMap& want,
                   double escapes = 0) {
  RunResult r;
  EngineWorld w(testing::kThreeChipInstrument);
  w.config.Seed = seed;
  w.config.Faults = Noise(p);
  if (escapes > 0) w.config.Faults.push_back({sim::FaultMode::kBadWrite, escapes, 0});
  w.Start(w.config);
  const UpdateOutcome outcome = w.Update(package);
  CountTraffic(w, r);
  for (const auto& e : w.link->instrument().Log()) r.escapes += e.Faults.find("bad-write") != std::string::npos;
  r.verified = w.engine.Verified();
  const bool succeeded = outcome == UpdateOutcome::Succeeded && !w.Message("Upload Successful").empty();
  if (escapes > 0 && !succeeded && outcome != UpdateOutcome::Succeeded && w.Message("Upload Successful").empty()) {
    r.ended_failed = true;
    r.passed = true;
    r.detail = Ending(w);
    return r;
  }
  if (!succeeded) {
    r.detail = Ending(w);
    return r;
  }
  const FlashMap got = AllFlash(w);
  std::set<std::pair<int, int>> keys;
  for (const auto& [key, hex] : want) keys.insert(key);
  for (const auto& [key, hex] : got) keys.insert(key);
  for (const auto& key : keys) {
    const auto g = got.find(key);
    const auto e = want.find(key);
    if ((g == got.end() ? kErased : g->second) != (e == want.end() ? kErased : e->second)) {
      r.detail = "succeeded, but " + Block(key) + " differs from the update on a clean line";
      return r;
    }
  }
  r.passed = true;
  return r;
}

// Every changed block is part of the plan the run's update log lists.
std::string CheckAgainstLog(const EngineWorld& w, const FlashMap& before, RunResult& r) {
  const std::string& path = w.engine.LogPath();
  if (path.empty()) return "no update log was written";
  const engine::FileText text = engine::ReadTextFile(path);
  if (!text.Result) return "the update log cannot be read back: " + text.Result.Reason;
  const engine::ParsedLog parsed = engine::ParseLog(text.Text, w.core->Pic);
  if (!parsed.Result) return "the update log cannot be read back: " + parsed.Result.Reason;
  const std::vector<engine::LogRecord>& records = parsed.Records;
  if (!std::filesystem::exists(engine::IncompleteMarker(path))) return "the update log is not marked incomplete";

  std::map<std::pair<int, int>, std::set<std::string>> listed;
  std::set<std::pair<int, int>> units;  // (chip, erase unit) the log writes to
  r.written = w.link->instrument().WritesDone();
  for (const auto& rec : records) {
    if (rec.Eot) continue;
    ++r.planned;
    listed[{rec.Chip, rec.Block}].insert(rec.Hex);
    const int unit = w.link->instrument().Flash(rec.Chip).UnitOf(static_cast<std::uint32_t>(rec.Block));
    if (unit >= 0) units.insert({rec.Chip, unit});
  }

  const FlashMap after = AllFlash(w);
  std::set<std::pair<int, int>> keys;
  for (const auto& [key, hex] : before) keys.insert(key);
  for (const auto& [key, hex] : after) keys.insert(key);
  for (const auto& key : keys) {
    const auto b = before.find(key);
    const auto a = after.find(key);
    const std::string& was = b == before.end() ? kErased : b->second;
    const std::string& now = a == after.end() ? kErased : a->second;
    if (was == now) continue;
    const int unit = w.link->instrument().Flash(key.first).UnitOf(static_cast<std::uint32_t>(key.second));
    if (unit >= 0 && units.count({key.first, unit})) continue;  // erased with its unit, or rewritten
    const auto l = listed.find(key);
    if (l == listed.end()) return Block(key) + " changed but the update log does not list it";
    if (!l->second.count(now)) return Block(key) + " holds data the update log does not list for it";
  }
  return "";
}

RunResult RunLost(std::uint64_t seed, double p, const std::string& package, const std::string& lost) {
  RunResult r;
  EngineWorld w(testing::kThreeChipInstrument);
  w.config.Seed = seed;
  w.Start(w.config);
  const FlashMap before = AllFlash(w);
  bool transfer = false;
  std::size_t transfer_writes = 0;
  std::string refused;
  w.ui.on_progress_status = [&](const std::string& s) {
    if (transfer || s.rfind("Status: Updating ", 0) != 0) return;
    transfer = true;
    transfer_writes = w.port->Writes().size();
    refused = w.link->instrument().SetFaults(Noise(p));
  };
  const UpdateOutcome outcome = w.Update(package);
  CountTraffic(w, r, transfer_writes);
  if (!refused.empty()) {
    r.detail = "the simulator refused the noise: " + refused;
    return r;
  }
  if (outcome == UpdateOutcome::Succeeded || !w.Message("Upload Successful").empty()) {
    r.detail = "succeeded on a line that should have been lost";
    return r;
  }
  if (!transfer) {
    r.before_transfer = true;
    r.detail = "ended before the transfer, " + Ending(w);
    return r;
  }
  if (w.Message("Upload aborted") != lost) {
    r.detail = Ending(w);
    return r;
  }
  r.detail = CheckAgainstLog(w, before, r);
  r.passed = r.detail.empty();
  return r;
}

// A run that throws (a deadlock on virtual time, say) failed; the others go on.
template <typename Fn>
RunResult Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    RunResult r;
    r.detail = std::string("threw: ") + e.what();
    return r;
  }
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int before_transfer = 0;
  std::vector<int> retries;
  long long packets = 0;
  std::vector<int> written;
  int planned = 0;
  int escapes = 0, runs_with_escapes = 0, verified = 0, ended_failed = 0;

  void Add(const RunResult& r) {
    (r.passed ? passed : failed)++;
    before_transfer += r.before_transfer;
    retries.push_back(r.retries);
    packets += r.packets;
    if (r.written >= 0) written.push_back(r.written);
    planned = std::max(planned, r.planned);
    escapes += r.escapes;
    runs_with_escapes += r.escapes > 0;
    verified += r.verified;
    ended_failed += r.ended_failed;
  }
  static double Median(const std::vector<int>& sorted) {
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  }
  void Print() const {
    std::vector<int> sorted = retries;
    std::sort(sorted.begin(), sorted.end());
    long long total = 0;
    for (int n : sorted) total += n;
    if (!sorted.empty()) {
      std::printf("retries per run: min %d, median %g, max %d; %lld retries in %lld exchanges (%.1f%%)\n",
                  sorted.front(), Median(sorted), sorted.back(), total, packets,
                  packets ? 100.0 * static_cast<double>(total) / static_cast<double>(packets) : 0.0);
    }
    if (!written.empty()) {
      std::vector<int> w = written;
      std::sort(w.begin(), w.end());
      std::printf("blocks written before the loss: min %d, median %g, max %d (of %d the log lists)\n", w.front(),
                  Median(w), w.back(), planned);
    }
    if (escapes > 0 || verified > 0) {
      std::printf("writes stored wrong: %d in %d runs; runs verified: %d; runs that ended failed (passed): %d\n",
                  escapes, runs_with_escapes, verified, ended_failed);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
  }
};

int Main(int argc, char** argv) {
  CLI::App app{"Whole updates of a simulated three-chip instrument over a noisy line, one seed a run."};
  int runs = 100;
  std::uint64_t first_seed = 1;
  std::string part = "abc";
  double clean_p = 0.0005;
  double lost_p = 0.01;
  double escape_p = 0.01;
  app.add_option("runs", runs, "runs of each part (default 100)")->check(CLI::Range(1, 1000000));
  app.add_option("--seed", first_seed, "seed of the first run (default 1); run i uses seed + i");
  app.add_option("--part", part, "the parts to run, any of a, b and c (default abc)")
      ->check(CLI::IsMember({"a", "b", "c", "ab", "ac", "bc", "abc"}));
  app.add_option("--noise-a", clean_p, "part (a): probability of corrupting a byte (default 0.0005)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--noise-b", lost_p, "part (b): probability of corrupting a byte (default 0.01)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--escapes-c", escape_p,
                 "part (c): probability that a write is stored with one bit changed (default 0.01); the noise is "
                 "--noise-a's")
      ->check(CLI::Range(0.0, 1.0));
  CLI11_PARSE(app, argc, argv);

  const auto started = std::chrono::steady_clock::now();
  const std::string package = testing::SweepPackage().str();
  const std::uint64_t last_seed = first_seed + static_cast<std::uint64_t>(runs) - 1;
  Tally total;
  auto report = [](const char* part_name, std::uint64_t seed, const RunResult& r) {
    if (!r.passed || r.ended_failed)
      std::printf("  run (%s) seed %llu%s: %s\n", part_name, static_cast<unsigned long long>(seed),
                  r.passed ? " (passes)" : "", r.detail.c_str());
  };

  FlashMap want;
  if (part.find_first_of("ac") != std::string::npos) {
    EngineWorld reference(testing::kThreeChipInstrument);
    if (reference.Update(package) != UpdateOutcome::Succeeded) {
      std::printf("the update on a clean line failed: %s\n", Ending(reference).c_str());
      return 1;
    }
    want = AllFlash(reference);
  }

  if (part.find('a') != std::string::npos) {
    std::printf("== (a) %g%% of bytes corrupted both ways from the first byte, seeds %llu..%llu: "
                "success, flash byte-exact\n",
                clean_p * 100, static_cast<unsigned long long>(first_seed), static_cast<unsigned long long>(last_seed));
    std::fflush(stdout);
    Tally t;
    for (std::uint64_t seed = first_seed; seed <= last_seed; ++seed) {
      const RunResult r = Guarded([&] { return RunClean(seed, clean_p, package, want); });
      report("a", seed, r);
      t.Add(r);
    }
    t.Print();
    total.passed += t.passed;
    total.failed += t.failed;
  }

  if (part.find('b') != std::string::npos) {
    const std::string lost = "Error!!! Connection with Lagunor has been lost.";
    std::printf("== (b) %g%% of bytes corrupted both ways from the transfer on, seeds %llu..%llu: "
                "\"%s\", nothing outside the update log (retries counted in the transfer)\n",
                lost_p * 100, static_cast<unsigned long long>(first_seed), static_cast<unsigned long long>(last_seed),
                lost.c_str());
    std::fflush(stdout);
    Tally t;
    for (std::uint64_t seed = first_seed; seed <= last_seed; ++seed) {
      const RunResult r = Guarded([&] { return RunLost(seed, lost_p, package, lost); });
      report("b", seed, r);
      t.Add(r);
    }
    std::printf("ended before the transfer (counted as failed): %d\n", t.before_transfer);
    t.Print();
    total.passed += t.passed;
    total.failed += t.failed;
  }

  if (part.find('c') != std::string::npos) {
    std::printf("== (c) %g%% of bytes corrupted both ways and %g%% of writes stored with one bit changed, seeds "
                "%llu..%llu: success with the flash byte-exact, or failed; never success with a wrong byte\n",
                clean_p * 100, escape_p * 100, static_cast<unsigned long long>(first_seed),
                static_cast<unsigned long long>(last_seed));
    std::fflush(stdout);
    Tally t;
    for (std::uint64_t seed = first_seed; seed <= last_seed; ++seed) {
      const RunResult r = Guarded([&] { return RunClean(seed, clean_p, package, want, escape_p); });
      report("c", seed, r);
      t.Add(r);
    }
    t.Print();
    total.passed += t.passed;
    total.failed += t.failed;
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("== total, %.1f s\n", seconds);
  std::printf("%d passed, %d failed\n", total.passed, total.failed);
  return total.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace lagunor::soak

int main(int argc, char** argv) {
  try {
    return lagunor::soak::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lagunor-soak: %s\n", e.what());
    return 70;
  }
}
