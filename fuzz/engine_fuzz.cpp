// libFuzzer target for the upload engine's deciding stages: a package that
// passes the validator (built from the fuzzer's bytes, record by record) is
// applied to an instrument picture also built from them, up to the update
// log, against an instrument held in memory. No port.
//
// Besides crashes, hangs and sanitizer reports it checks that
// - a plan that is accepted holds only records the transfer can send (block
//   texts of 128 hex digits, chips and blocks of the picture);
// - the log's text reads back as the same records;
// - a refusal always comes with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "engine/update_log.h"
#include "link/hex.h"
#include "package/line_reader.h"
#include "package/validator.h"

namespace {

using namespace lagunor;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Takes values from the fuzzer's bytes; zeros once they run out.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint32_t U8() { return p_ < end_ ? *p_++ : 0; }
  std::uint32_t U16() { return U8() << 8 | U8(); }
  // 0..n-1
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : (n <= 256 ? U8() % n : U16() % n); }
  bool Bit() { return U8() & 1; }
  bool Empty() const { return p_ >= end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Section IDs worth meeting: every named one, a few others.
std::int32_t SectionId(Bytes& in) {
  const std::uint32_t r = in.U8();
  if (r < 200) return static_cast<std::int32_t>(r % 40);
  return static_cast<std::int32_t>(in.U16());
}

constexpr char kDigits[] = "0123456789ABCDEF";

// 64 bytes as hex, each from `byte(i)`.
template <class F>
void FillHex(std::string& hex, F byte) {
  hex.resize(128);
  for (int i = 0; i < 64; ++i) {
    const auto b = static_cast<std::uint8_t>(byte(i));
    hex[static_cast<std::size_t>(2 * i)] = kDigits[b >> 4];
    hex[static_cast<std::size_t>(2 * i + 1)] = kDigits[b & 15];
  }
}

std::string HexBlock(Bytes& in) {
  std::string hex;
  const std::uint32_t seed = in.U16();
  FillHex(hex, [seed](int i) { return (seed * 131 + static_cast<std::uint32_t>(i) * 29 + (seed >> 8) * static_cast<std::uint32_t>(i)) & 0xFF; });
  return hex;
}

class FuzzIo : public engine::EngineIo {
 public:
  explicit FuzzIo(Bytes& in) : in_(in), refuse_after_(in.Bit() ? in.U8() : -1) {}
  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override {
    if (refuse_after_ >= 0 && reads_ >= refuse_after_) return std::nullopt;
    ++reads_;
    // Bytes (chip * 7 + block * 13 + i) & 0xFF: a window of two runs of 00..FF.
    static const std::string kRuns = [] {
      std::string runs;
      for (int b = 0; b < 512; ++b) runs += ByteToHex(static_cast<std::uint8_t>(b));
      return runs;
    }();
    const auto start = static_cast<std::size_t>((chip * 7 + block * 13) & 0xFF);
    return kRuns.substr(2 * start, 128);
  }
  bool ProgressWindowClosed() override { return closed_; }
  MsgAnswer Message(const std::string&, const std::string&, MsgButtons buttons, MsgIcon) override {
    if (buttons == MsgButtons::YesNo) return in_.Bit() ? MsgAnswer::Yes : MsgAnswer::No;
    return MsgAnswer::Ok;
  }
  bool closed_ = false;

 private:
  Bytes& in_;
  int refuse_after_;
  int reads_ = 0;
};

InstrumentPicture Picture(Bytes& in) {
  InstrumentPicture pic;
  pic.ChipCount = static_cast<std::int32_t>(1 + in.Below(6));
  pic.Chips.resize(static_cast<std::size_t>(pic.ChipCount) + 1);
  for (int c = 0; c < pic.ChipCount; ++c) {
    ChipRecord& chip = pic.Chip(c);
    chip.Present = c == 0 || in.U8() < 230;
    if (!chip.Present) continue;
    // Both chip sizes; block slots are only made where the stages write.
    chip.BlockCount = in.U8() >= 250 ? 65536 : 256;
    chip.Blocks.resize(static_cast<std::size_t>(chip.BlockCount) + 1);
    chip.DatamapBlocks = static_cast<std::int32_t>(in.Below(4));
    chip.DatamapStart = static_cast<std::int32_t>(in.Below(static_cast<std::uint32_t>(chip.BlockCount - chip.DatamapBlocks + 1)));
    chip.TakesEot = in.Bit();
    if (in.Bit()) {
      // Erase units within the chip, as the receiver accepts them.
      chip.HasEraseUnits = true;
      std::int64_t blocks = 0;
      for (int runs = static_cast<int>(in.Below(4)); runs > 0; --runs) {
        const int k = 6 + static_cast<int>(in.Below(6));
        const std::int64_t per = std::int64_t{1} << (k - 6);
        for (int n = static_cast<int>(in.Below(8)); n > 0 && blocks + per <= chip.BlockCount; --n) {
          chip.EraseUnits.push_back({std::int64_t{1} << k, false});
          blocks += per;
        }
      }
      chip.EraseUnitCount = static_cast<std::int32_t>(chip.EraseUnits.size());
    }
    chip.EraseUnits.push_back(EraseUnit{});
    const int entries = static_cast<int>(in.Below(9));
    for (int j = 0; j < entries; ++j) {
      DatamapEntry e;
      e.SectionID = SectionId(in);
      e.Version = static_cast<std::int32_t>(in.U8() < 250 ? in.Below(4) : in.U16());
      e.StartBlock = static_cast<std::int32_t>(in.U8() < 250 ? in.Below(static_cast<std::uint32_t>(chip.BlockCount)) : in.U16());
      e.Length = static_cast<std::int32_t>(in.U8() < 250 ? in.Below(12) : in.U16());
      e.CRC = static_cast<std::int32_t>(in.U16());
      if (in.U8() == 255) e.Version = -1;  // a field the datamap read could not decode
      e.Name = SectionName(e.SectionID);
      chip.Entries.push_back(e);
    }
    chip.EntryCount = entries;
    chip.Entries.emplace_back();
  }
  pic.CodeVersion = {static_cast<std::int32_t>(in.Below(3)), static_cast<std::int32_t>(in.Below(4)),
                     static_cast<std::int32_t>(in.Below(4))};
  pic.VexaVersion = {static_cast<std::int32_t>(in.Below(3)), static_cast<std::int32_t>(in.Below(3)), 0};
  pic.SerialNumber = static_cast<std::int32_t>(in.Below(4));
  pic.FoundProductID = static_cast<std::int32_t>(in.Below(5));
  return pic;
}

std::string Package(Bytes& in) {
  static const int kFormats[] = {3, 5, 6, 9, 10, 10, 10};
  const int format = kFormats[in.Below(7)];
  std::string text = std::to_string(format) + "\r\n";
  auto line = [&text](const std::string& l) { text += l + "\r\n"; };
  if (format >= 8) line("16");
  if (format >= 10) {
    static const char* kTypes[] = {"TYPE=UPGRADE", "TYPE=OVERWRITEALL", "TYPE=SETTINGSBACKUP"};
    line(kTypes[in.Below(3)]);
  } else if (format >= 4) {
    line(in.Bit() ? "OVERWRITEALL=TRUE" : "OVERWRITEALL=FALSE");
  }
  for (int records = static_cast<int>(in.Below(8)); records > 0 && !in.Empty(); --records) {
    const std::uint32_t kind = in.Below(3);
    const std::int32_t id = SectionId(in);
    line(kind == 0 ? "W" : kind == 1 ? "M" : "N");
    line(std::to_string(id));
    line(SectionName(id));
    if (kind != 1 && format >= 6) line(in.Bit() ? "TRUE" : "FALSE");
    if (kind != 2) {
      const std::uint32_t v = in.U8();
      line(v < 240 ? std::to_string(v % 8) : std::to_string(static_cast<std::int32_t>(in.U16()) - 32768));
    }
    line(std::to_string(1 + in.Below(7)));
    if (kind == 2) {
      for (int i = 0; i < 4; ++i) line(std::to_string(in.U8() < 200 ? in.Below(4) : in.U16()));
      continue;
    }
    const std::uint32_t start = in.U8() < 240 ? in.Below(260) : in.U16();
    const std::uint32_t length = in.Below(10);
    line(std::to_string(start));
    line(std::to_string(length));
    if (kind == 1) {
      line(in.Bit() ? "0" : "1");
      continue;
    }
    for (std::uint32_t b = 0; b < length; ++b) line(HexBlock(in));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  InstrumentPicture pic = Picture(in);
  const std::string text = Package(in);

  // Only what the validator passes ever reaches the engine.
  const package::Validation checked = package::ValidateText(text);
  if (checked.Refused) return 0;

  FuzzIo io(in);
  io.closed_ = in.U8() == 255;
  engine::Pass pass(pic, io, engine::Settings{static_cast<std::int32_t>(in.Bit() ? 16 : 4)});
  std::vector<engine::LogRecord> records;
  std::int64_t batch = 0;
  engine::Outcome o = engine::Prepare(pass, *checked.Checked);
  if (o.Succeeded) o = engine::FinishDatamaps(pass);
  if (o.Succeeded) o = engine::ReadBack(pass);
  if (o.Succeeded) {
    engine::LogBuilt built = engine::BuildLog(pass);
    records = std::move(built.Records);
    batch = built.BatchCount;
    o = std::move(built.Outcome);
  }
  if (!o.Succeeded) {
    Check(!o.Message.empty());
    return 0;
  }

  std::int64_t blocks = 0;
  for (const auto& r : records) {
    Check(r.Chip >= 0 && r.Chip < pic.ChipCount);
    if (r.Eot) continue;
    ++blocks;
    Check(engine::IsBlockHex(r.Hex));
    Check(r.Block >= 0 && r.Block < pic.Chip(r.Chip).BlockCount);
  }
  Check(blocks == batch);
  const engine::ParsedLog read_back = engine::ParseLog(engine::FormatLog(records), pic);
  Check(static_cast<bool>(read_back.Result));
  const std::vector<engine::LogRecord>& back = read_back.Records;
  Check(back.size() == records.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    Check(back[i].Chip == records[i].Chip && back[i].Eot == records[i].Eot && back[i].Block == records[i].Block &&
          back[i].Hex == records[i].Hex && back[i].PauseMs == records[i].PauseMs);
  }
  return 0;
}
