// Read-back verification: after the last block, every block the run wrote
// is read back and compared with what was sent. A block that differs (a
// corrupted write whose packet still passed its checksum) is written again
// and read again; one that stays different fails the run.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "link/hex.h"
#include "shell/core.h"

namespace lagunor {

bool ParseVerifyMode(std::string_view text, VerifyMode& mode) {
  if (text == "auto") mode = VerifyMode::Auto;
  else if (text == "always") mode = VerifyMode::Always;
  else if (text == "never") mode = VerifyMode::Never;
  else return false;
  return true;
}

namespace engine {

namespace {

using Key = std::pair<int, std::int32_t>;  // chip, block

std::array<std::uint8_t, wire::kBlockSize> BytesOf(const std::string& hex) {
  std::array<std::uint8_t, wire::kBlockSize> out{};
  for (int i = 0; i < wire::kBlockSize; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(HexToLong(SafeMid(hex, 2 * i + 1, 2)));
  return out;
}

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
  Verifier(Core& c, const std::vector<LogRecord>& records) : c_(c) {
    // What each block holds after the run: the last data written to it (a
    // loader rewriter's place gets its own data back after the rewriter).
    for (const LogRecord& r : records)
      if (!r.eot) want_[{r.chip, r.block}] = BytesOf(r.hex);
  }

  Outcome Run() {
    std::set<Key> differ;
    if (!ReadAndCompare(Keys(), differ)) return Lost();
    for (int round = 1; round <= kVerifyRounds && !differ.empty(); ++round) {
      // On a chip erased in units only a unit's first write in a session
      // erases it; every block read back here was written after the last
      // restart of the run (end-of-transmission records come first in the
      // log), so a block written again is programmed on its own.
      const std::set<Key> again = differ;
      int n = 0;
      for (const Key& k : again) {
        c_.progress.ShowStatus("Writing block " + std::to_string(++n) + " of " + std::to_string(again.size()) +
                               " again (round " + std::to_string(round) + " of " + std::to_string(kVerifyRounds) +
                               ")");
        LogRecord r;
        r.chip = k.first;
        r.block = k.second;
        for (std::uint8_t b : want_.at(k)) r.hex += ByteToHex(b);
        if (!WriteBlock(c_, r)) return Lost();
      }
      differ.clear();
      if (!ReadAndCompare(again, differ)) return Lost();
    }
    if (!differ.empty()) {
      return Outcome::Fail("Error! Verification failed. After " + std::to_string(kVerifyRounds) +
                           " rounds of writing them again, these blocks still read back different from what was "
                           "sent: " + Describe(differ) + ". The update did not complete.");
    }
    return Outcome::Ok();
  }

 private:
  std::set<Key> Keys() const {
    std::set<Key> out;
    for (const auto& [k, data] : want_) out.insert(k);
    return out;
  }

  // Reads `keys` back, in order; `differ` gets those that do not hold what
  // was written. False when the instrument stopped answering.
  bool ReadAndCompare(const std::set<Key>& keys, std::set<Key>& differ) {
    const int m = static_cast<int>(keys.size());
    c_.ui.SetProgressRange(0, m > 0 ? m : 1);
    int n = 0;
    for (const Key& k : keys) {
      ++n;
      c_.progress.ShowStatus("Verifying block " + std::to_string(n) + " of " + std::to_string(m));
      c_.ui.SetProgressValue(n);
      if (!c_.sender.RequestBlock(k.first, k.second)) return false;
      const auto& got = c_.link.LastBlockData;
      const auto& want = want_.at(k);
      if (!std::equal(want.begin(), want.end(), got.begin())) differ.insert(k);
    }
    return true;
  }

  Outcome Lost() const {
    return Outcome::Fail("Error!!! Connection with " + c_.app.ProductName + " has been lost.");
  }

  Core& c_;
  std::map<Key, std::array<std::uint8_t, wire::kBlockSize>> want_;
};

}  // namespace

Outcome Verify(Core& c, const std::vector<LogRecord>& records) { return Verifier(c, records).Run(); }

}  // namespace engine
}  // namespace lagunor
