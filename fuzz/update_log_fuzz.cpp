// libFuzzer target for the transfer's reading of an update log: arbitrary
// text read against a picture of three chips (one large, one not present).
//
// Besides crashes and sanitizer reports it checks that a log that reads
// holds only records the transfer can send, and that writing those records
// again reads back the same; and that the same text read as a log's marker
// (its owner, then block records) writes back as it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "engine/update_log.h"

namespace {

using namespace lagunor;

void Check(bool condition) {
  if (!condition) std::abort();
}

const InstrumentPicture& Picture() {
  static const InstrumentPicture pic = [] {
    InstrumentPicture p;
    p.ChipCount = 3;
    p.Chips.resize(4);
    const std::int32_t sizes[3] = {256, 65536, 256};
    for (int c = 0; c < 3; ++c) {
      p.Chip(c).Present = c != 2;
      p.Chip(c).BlockCount = sizes[c];
    }
    return p;
  }();
  return pic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const InstrumentPicture& pic = Picture();
  // The same text as the marker beside a log: an owner, then block records
  // whose data is written back as it is read.
  if (const std::optional<engine::MarkerContent> marker = engine::ParseMarker(text, pic)) {
    const std::optional<engine::MarkerContent> again =
        engine::ParseMarker(engine::FormatMarker(marker->Owner, marker->Blocks, {}), pic);
    Check(again.has_value());
    Check(again->Owner == marker->Owner && again->Blocks == marker->Blocks);
    for (const auto& [key, hex] : marker->Blocks) Check(pic.Chip(key.first).Present && engine::IsBlockHex(hex));
  }
  const engine::ParsedLog parsed = engine::ParseLog(text, pic);
  if (!parsed.Result) {
    Check(!parsed.Result.Reason.empty());
    return 0;
  }
  const std::vector<engine::LogRecord>& records = parsed.Records;
  for (const auto& r : records) {
    Check(r.Chip >= 0 && r.Chip < pic.ChipCount);
    if (r.Eot) {
      Check(r.PauseMs >= 0);
      continue;
    }
    Check(pic.Chip(r.Chip).Present);
    Check(r.Block >= 0 && r.Block < pic.Chip(r.Chip).BlockCount);
    Check(engine::IsBlockHex(r.Hex));
  }
  const engine::ParsedLog read_again = engine::ParseLog(engine::FormatLog(records), pic);
  Check(static_cast<bool>(read_again.Result));
  const std::vector<engine::LogRecord>& again = read_again.Records;
  Check(again.size() == records.size());
  for (std::size_t i = 0; i < again.size(); ++i)
    Check(again[i].Chip == records[i].Chip && again[i].Eot == records[i].Eot && again[i].Block == records[i].Block &&
          again[i].Hex == records[i].Hex && again[i].PauseMs == records[i].PauseMs);
  return 0;
}
