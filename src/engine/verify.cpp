// Read-back verification: after the last block, every block the run wrote
// is read back and compared with what was sent. A block that differs (a
// corrupted write whose packet still passed its checksum) is written again
// and read again; one that stays different fails the run. A loader
// rewriter's blocks are read back so before the end of transmission that
// runs it, in every run.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "link/hex.h"

namespace lagunor {

std::optional<VerifyMode> ParseVerifyMode(std::string_view text) {
  if (text == "auto") return VerifyMode::Auto;
  if (text == "always") return VerifyMode::Always;
  if (text == "never") return VerifyMode::Never;
  return std::nullopt;
}

namespace engine {

namespace {

using Key = std::pair<int, std::int32_t>;  // chip, block

// "chip 2: blocks 100-101, 140; chip 3: block 40".
std::string Describe(const std::set<Key>& keys) {
  std::string out;
  int chip = -1;
  std::vector<std::int32_t> blocks;
  auto flush = [&] {
    if (blocks.empty()) return;
    if (!out.empty()) out += "; ";
    out += "chip " + std::to_string(chip + 1) + (blocks.size() == 1 ? ": block " : ": blocks ");
    for (std::size_t i = 0; i < blocks.size();) {
      std::size_t j = i;
      while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
      if (i > 0) out += ", ";
      out += std::to_string(blocks[i]);
      if (j > i) out += "-" + std::to_string(blocks[j]);
      i = j + 1;
    }
    blocks.clear();
  };
  for (const auto& [c, b] : keys) {
    if (c != chip) flush();
    chip = c;
    blocks.push_back(b);
  }
  flush();
  return out;
}

class Verifier {
 public:
  // `shown`: the read-back shows its progress on the status line and the
  // bar; a loader rewriter's, inside the transfer, does not.
  Verifier(RunContext& run, const std::vector<LogRecord>& records, bool shown) : run_(run), shown_(shown) {
    // What each block holds after the run: the last data written to it (a
    // loader rewriter's place gets its own data back after the rewriter).
    for (const LogRecord& r : records)
      if (!r.Eot) want_[{r.Chip, r.Block}] = HexToBlock(r.Hex);
  }

  // The blocks that still read back different after every round; nothing
  // when the instrument stopped answering.
  std::optional<std::set<Key>> Run() {
    std::set<Key> differ;
    figures_.Ran = true;
    figures_.Blocks = static_cast<std::int64_t>(want_.size());
    if (!ReadAndCompare(Keys(), differ)) return std::nullopt;
    for (int round = 1; round <= kVerifyRounds && !differ.empty(); ++round) {
      figures_.Rounds = round;
      // On a chip erased in units only a unit's first write in a session
      // erases it; every block read back here was written after the last
      // restart of the run (end-of-transmission records come first in the
      // log), so a block written again is programmed on its own.
      const std::set<Key> again = differ;
      int n = 0;
      for (const Key& k : again) {
        ++n;
        if (shown_) {
          run_.Events.On(event::Status{"Writing block " + std::to_string(n) + " of " + std::to_string(again.size()) +
                                       " again (round " + std::to_string(round) + " of " +
                                       std::to_string(kVerifyRounds) + ")"});
        }
        ++figures_.WrittenAgain;
        if (run_.Link.WriteBlock(k.first, k.second, want_.at(k)) != Delivery::Acknowledged) return std::nullopt;
      }
      differ.clear();
      if (!ReadAndCompare(again, differ)) return std::nullopt;
    }
    figures_.StillDiffer = static_cast<std::int64_t>(differ.size());
    return differ;
  }

  const Verification& Figures() const { return figures_; }

 private:
  std::set<Key> Keys() const {
    std::set<Key> out;
    for (const auto& [k, data] : want_) out.insert(k);
    return out;
  }

  // Reads `keys` back, in order; `differ` gets those that do not hold what
  // was written. False when the instrument stopped answering.
  bool ReadAndCompare(const std::set<Key>& keys, std::set<Key>& differ) {
    const auto m = static_cast<std::int64_t>(keys.size());
    if (shown_) run_.Events.On(event::Progress{event::Phase::Verifying, 0, m});
    std::int64_t n = 0;
    for (const Key& k : keys) {
      ++n;
      if (shown_) run_.Events.On(event::Progress{event::Phase::Verifying, n, m});
      const BlockRead got = run_.Link.ReadBlock(k.first, k.second);
      if (!got.Received()) return false;
      if (got.Data != want_.at(k)) differ.insert(k);
    }
    return true;
  }

  RunContext& run_;
  bool shown_;
  std::map<Key, BlockBytes> want_;
  Verification figures_;
};

Outcome Lost(const RunContext& run) {
  return Outcome::Fail("Error!!! Connection with " + run.Settings.ProductName + " has been lost.");
}

}  // namespace

VerifyResult Verify(RunContext& run, const std::vector<LogRecord>& records) {
  Verifier verifier(run, records, true);
  const std::optional<std::set<Key>> differ = verifier.Run();
  if (!differ) return {Lost(run), verifier.Figures()};
  if (!differ->empty()) {
    return {Outcome::Fail("Error! Verification failed. After " + std::to_string(kVerifyRounds) +
                         " rounds of writing them again, these blocks still read back different from what was "
                         "sent: " + Describe(*differ) + ". The update did not complete."),
            verifier.Figures()};
  }
  return {Outcome::Ok(), verifier.Figures()};
}

Outcome VerifyRewriter(RunContext& run, int chip, const std::vector<LogRecord>& records) {
  const std::optional<std::set<Key>> differ = Verifier(run, records, false).Run();
  if (!differ) return Lost(run);
  if (!differ->empty()) {
    return Outcome::Fail("Error! The loader rewriter of chip " + std::to_string(chip + 1) +
                         " reads back different from what was sent (" + Describe(*differ) + ") after " +
                         std::to_string(kVerifyRounds) +
                         " rounds of writing it again, so it was not run. The update did not complete.");
  }
  return Outcome::Ok();
}

}  // namespace engine
}  // namespace lagunor
