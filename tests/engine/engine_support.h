#pragma once
// Shared pieces of the engine tests: package texts built record by record,
// block data with a chosen CRC, an in-memory instrument for the deciding
// stages, and a whole program against the simulated instrument on the
// virtual host.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>


#include "engine/engine.h"
#include "engine/pass.h"
#include "host/virtual_host.h"
#include "host/virtual_serial_port.h"
#include "link/hex.h"
#include "package/validator.h"
#include "shell/core.h"
#include "sim/config.h"
#include "sim/virtual_link.h"
#include "support/package_files.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"

namespace lagunor::testing {

using Lines = std::vector<std::string>;

inline std::string HexOfBytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) s += ByteToHex(b);
  return s;
}

inline std::vector<std::uint8_t> BytesOfHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(HexToLong(hex.substr(i, 2))));
  return out;
}

// `n` distinct data lines.
inline Lines DataLines(int n, unsigned seed) {
  Lines out;
  for (int i = 0; i < n; ++i) out.push_back(HexLine(seed * 1000 + static_cast<unsigned>(i)));
  return out;
}

// The CRC of the system over the blocks' bytes, one register across them.
inline std::uint16_t CrcOf(const Lines& blocks) {
  std::uint16_t crc = 0;
  for (const auto& b : blocks)
    for (std::uint8_t x : BytesOfHex(b)) crc = ShiftInCrc(crc, x);
  return crc;
}

// Blocks whose CRC is `target`: the last two bytes are chosen. With this
// CRC (no augmentation) the register after data + word d is the register
// after data + 0000, exclusive-or d.
inline Lines WithCrc(Lines blocks, std::uint16_t target) {
  std::string& last = blocks.back();
  last.replace(124, 4, "0000");
  const std::uint16_t d = static_cast<std::uint16_t>(CrcOf(blocks) ^ target);
  last.replace(124, 4, ToHexBytes(d, 2));
  return blocks;
}

// A package of format 10 for product 16, built record by record.
class PackageText {
 public:
  explicit PackageText(const std::string& type = "TYPE=UPGRADE") { text_ = "10\r\n16\r\n" + type + "\r\n"; }
  PackageText& W(int id, int version, int chip, int start, const Lines& data, const char* overwrite = "TRUE") {
    Add({"W", std::to_string(id), SectionName(id), overwrite, std::to_string(version), std::to_string(chip),
         std::to_string(start), std::to_string(data.size())});
    for (const auto& l : data) Add({l});
    return *this;
  }
  PackageText& M(int id, int version, int chip, int start, int length, int no_truncate = 0) {
    return Add({"M", std::to_string(id), SectionName(id), std::to_string(version), std::to_string(chip),
                std::to_string(start), std::to_string(length), std::to_string(no_truncate)});
  }
  PackageText& N(int id, int chip, int n1, int n2, int n3, int n4, const char* overwrite = "TRUE") {
    return Add({"N", std::to_string(id), SectionName(id), overwrite, std::to_string(chip), std::to_string(n1),
                std::to_string(n2), std::to_string(n3), std::to_string(n4)});
  }
  PackageText& Add(const Lines& lines) {
    for (const auto& l : lines) text_ += l + "\r\n";
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Three chips: the master; a second chip with a version-0 loader; a large
// third chip erased in units (8 x 1 KiB = blocks 0..127, 7 x 8 KiB = blocks
// 128..1023, then 64 KiB units). Code 1.02.03, Vexa 2.01.00, serial 12345
// of product 16.
inline const char* const kThreeChipInstrument = R"({
  "seed": 7, "baud": 115200, "block_program_ms": 2, "restart_ms": 1000,
  "chips": [
    { "takes_eot": true, "big": false, "datamap_start": 248, "datamap_blocks": 2,
      "flash": [ { "start": 0, "count": 4, "random": 1 }, { "start": 16, "count": 32, "random": 2 },
                 { "start": 224, "count": 4, "random": 3 }, { "start": 232, "count": 4, "random": 4 } ],
      "datamap": [
        { "id": 19, "version": 1, "start": 0, "length": 4, "crc": "auto" },
        { "id": 1, "version": 100, "start": 16, "length": 32, "crc": "auto" },
        { "id": 5, "version": 1, "start": 224, "length": 4, "crc": "auto" },
        { "id": 9, "version": 30, "start": 232, "length": 4, "crc": "auto" },
        { "id": 12, "version": 1, "start": 2, "length": 3, "crc": 0 },
        { "id": 17, "version": 256, "start": 12345, "length": 0, "crc": 0 } ] },
    { "takes_eot": true, "big": false, "datamap_start": 240, "datamap_blocks": 1,
      "flash": [ { "start": 0, "count": 4, "random": 5 }, { "start": 16, "count": 48, "random": 6 },
                 { "start": 100, "count": 2, "random": 7 }, { "start": 200, "count": 4, "random": 8 } ],
      "datamap": [
        { "id": 20, "version": 0, "start": 0, "length": 4, "crc": "auto" },
        { "id": 2, "version": 100, "start": 16, "length": 48, "crc": "auto" },
        { "id": 6, "version": 1, "start": 200, "length": 4, "crc": "auto" } ] },
    { "takes_eot": true, "big": true, "datamap_start": 16, "datamap_blocks": 2,
      "erase_units": [ { "size_exp": 10, "count": 8 }, { "size_exp": 13, "count": 7 }, { "size_exp": 16, "count": 63 } ],
      "flash": [ { "start": 0, "count": 4, "random": 9 }, { "start": 48, "count": 4, "random": 10 },
                 { "start": 56, "count": 4, "random": 13 },
                 { "start": 128, "count": 64, "random": 11 }, { "start": 192, "count": 64, "random": 12 } ],
      "datamap": [
        { "id": 21, "version": 1, "start": 0, "length": 4, "crc": "auto" },
        { "id": 3, "version": 100, "start": 128, "length": 64, "crc": "auto" },
        { "id": 7, "version": 1, "start": 48, "length": 4, "crc": "auto" },
        { "id": 34, "version": 2, "start": 1, "length": 0, "crc": 0 } ] }
  ]
})";

// The code upgrade (1.03.00, serial number kept) every package for that
// instrument carries unless it tests otherwise.
inline PackageText Upgrade(const std::string& type = "TYPE=UPGRADE") {
  PackageText p(type);
  p.N(12, 1, 1, 3, 0, 0).N(17, 1, 256, 12345, 0, 0);
  return p;
}

// For that instrument: a loader and its rewriter, an EEPROM merge, a move
// and blocks on the chip with erase units.
inline PackageText SweepPackage() {
  PackageText p = Upgrade();
  p.W(20, 1, 2, 0, WithCrc(DataLines(4, 5), 0xFD82))
      .W(25, 1, 2, 100, DataLines(2, 6))
      .W(9, 40, 1, 232, DataLines(4, 9))
      .M(7, 1, 3, 300, 4)
      .W(1, 101, 1, 16, DataLines(6, 1))
      .W(3, 101, 3, 130, DataLines(3, 3));
  return p;
}

// An instrument in memory for the deciding stages: reads come from `flash`
// (erased blocks read as FF) and are recorded.
class MemoryIo : public engine::EngineIo {
 public:
  std::map<std::pair<int, int>, std::string> flash;
  std::vector<std::pair<int, int>> reads;
  std::deque<MsgAnswer> answers;
  std::vector<std::string> messages;  // caption: text
  bool window_closed = false;
  bool refuse_reads = false;

  std::optional<std::string> ReadBlock(int chip, std::int32_t block) override {
    reads.emplace_back(chip, block);
    if (refuse_reads) return std::nullopt;
    const auto it = flash.find({chip, block});
    return it == flash.end() ? std::string(128, 'F') : it->second;
  }
  bool ProgressWindowClosed() override { return window_closed; }
  MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon) override {
    messages.push_back(caption + ": " + text);
    if (!answers.empty()) {
      const MsgAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    return buttons == MsgButtons::YesNo ? MsgAnswer::Yes : MsgAnswer::Ok;
  }
};

inline DatamapEntry Entry(std::int32_t id, std::int32_t version, std::int32_t start, std::int32_t length,
                          std::int32_t crc = 0) {
  DatamapEntry e;
  e.Name = SectionName(id);
  e.SectionID = id;
  e.Version = version;
  e.StartBlock = start;
  e.Length = length;
  e.CRC = crc;
  return e;
}

// A described chip with its datamap rows.
inline ChipRecord Chip(std::int32_t blocks, std::int32_t datamap_start, std::int32_t datamap_blocks,
                       const std::vector<DatamapEntry>& entries) {
  ChipRecord c;
  c.Present = true;
  c.BlockCount = blocks;
  c.Blocks.assign(static_cast<std::size_t>(blocks) + 1, BlockSlot{});
  c.DatamapStart = datamap_start;
  c.DatamapBlocks = datamap_blocks;
  c.EntryCount = static_cast<std::int32_t>(entries.size());
  c.Entries = entries;
  c.Entries.emplace_back();
  c.TakesEot = true;
  c.EraseUnits.assign(1, EraseUnit{});
  return c;
}

// The deciding stages over a picture and an in-memory instrument.
struct Plan {
  InstrumentPicture pic;
  MemoryIo io;
  std::int32_t product_id = 16;
  std::unique_ptr<engine::Pass> pass;
  std::vector<engine::LogRecord> records;
  std::int64_t batch_count = 0;

  void AddChip(ChipRecord c) {
    pic.Chips.push_back(std::move(c));
    pic.ChipCount = static_cast<std::int32_t>(pic.Chips.size());
  }
  // Runs every deciding stage; the first that fails ends the run.
  engine::Outcome Run(const std::string& package) {
    pic.Chips.emplace_back();  // the table has one record more than chips
    pass = std::make_unique<engine::Pass>(pic, io, engine::Settings{product_id});
    // Only what the validator passes reaches the engine.
    const package::Validation checked = package::ValidateText(package);
    if (checked.Refused) return engine::Outcome::Fail("the validator refuses the package: " + checked.Reason);
    if (auto o = engine::Prepare(*pass, *checked.Checked); !o.Succeeded) return o;
    if (auto o = engine::FinishDatamaps(*pass); !o.Succeeded) return o;
    if (auto o = engine::ReadBack(*pass); !o.Succeeded) return o;
    engine::LogBuilt built = engine::BuildLog(*pass);
    records = std::move(built.Records);
    batch_count = built.BatchCount;
    return built.Outcome;
  }
  // The block records of one chip, in log order.
  std::vector<int> Written(int chip) const {
    std::vector<int> out;
    for (const auto& r : records)
      if (!r.Eot && r.Chip == chip) out.push_back(r.Block);
    return out;
  }
  std::string Logged(int chip, int block) const {
    std::string hex;
    for (const auto& r : records)
      if (!r.Eot && r.Chip == chip && r.Block == block) hex = r.Hex;
    return hex;
  }
};

// The whole program against the simulated instrument (port 1), with the
// upload engine built in.
class EngineWorld {
 public:
  explicit EngineWorld(const std::string& instrument_json) {
    sim::ConfigResult r = sim::ParseConfig(instrument_json);
    if (!r.Config) throw std::runtime_error("test instrument: " + r.Error);
    config = *r.Config;
    Start(config);
  }
  explicit EngineWorld(const sim::Config& instrument) : config(instrument) { Start(config); }

  // Powers the instrument up (again: a retry after a failed run uses the
  // flash as the last run left it) and makes a fresh program, on a fresh
  // host: the timers the old program left armed go with the old host.
  void Start(const sim::Config& cfg) {
    core.reset();
    link.reset();
    port.reset();
    host = std::make_unique<VirtualHost>();
    port = std::make_unique<VirtualSerialPort>(*host);
    link = std::make_unique<sim::VirtualLink>(*host, *port, 1, cfg);
    ui = RecordingDialogs{};
    core = std::make_unique<Core>(*host, *port, ui);
    core->Link.Serial.AttachPump();
    core->App.ProductName = "Lagunor";
    core->App.ProductID = 16;
    core->App.NewFirmwareVersion = "01.03.00";
    core->App.DataFolder = dir.path().string() + "/";
    core->UseEngine(engine);
  }

  UpdateOutcome Update(const std::string& package_text) {
    core->App.PackagePath = dir.Write("update.pkg", package_text);
    return core->Update.Upload().Outcome;
  }

  // The flash as the instrument holds it now, as a configuration to power
  // up a new instrument with (faults dropped).
  sim::Config ConfigFromFlash() const {
    sim::Config c = config;
    c.Faults.clear();
    for (std::size_t i = 0; i < c.Chips.size(); ++i) {
      auto& chip = c.Chips[i];
      chip.Flash.clear();
      chip.Datamap.reset();
      chip.DatamapImage.reset();
      for (const auto& [block, data] : link->instrument().Flash(static_cast<int>(i)).Stored()) {
        sim::FlashFill f;
        f.Kind = sim::FlashFill::Kind::kHex;
        f.Start = block;
        f.Count = 1;
        f.Bytes.assign(data.begin(), data.end());
        chip.Flash.push_back(std::move(f));
      }
    }
    return c;
  }

  std::string Flash(int chip, int block) const {
    const auto b = link->instrument().Flash(chip).Read(static_cast<std::uint32_t>(block));
    return HexOfBytes(std::vector<std::uint8_t>(b.begin(), b.end()));
  }
  std::vector<const sim::LogEntry*> Commands(const std::string& cmd) const {
    std::vector<const sim::LogEntry*> out;
    for (const auto& e : link->instrument().Log())
      if (e.Cmd == cmd) out.push_back(&e);
    return out;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& m : ui.messages) out.push_back(m.caption);
    return out;
  }
  std::string Message(const std::string& caption) const {
    for (const auto& m : ui.messages)
      if (m.caption == caption) return m.text;
    return "";
  }

  TempDir dir;
  sim::Config config;
  std::unique_ptr<VirtualHost> host;
  std::unique_ptr<VirtualSerialPort> port;
  std::unique_ptr<sim::VirtualLink> link;
  RecordingDialogs ui;
  Engine engine;
  std::unique_ptr<Core> core;
};

// Every block of every chip that holds something other than 0xFF.
inline std::map<std::pair<int, int>, std::string> AllFlash(const EngineWorld& w) {
  std::map<std::pair<int, int>, std::string> out;
  for (std::size_t c = 0; c < w.config.Chips.size(); ++c)
    for (const auto& [b, data] : w.link->instrument().Flash(static_cast<int>(c)).Stored())
      out[{static_cast<int>(c), static_cast<int>(b)}] = HexOfBytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  return out;
}

// A datamap row as the instrument stores it.
struct Row {
  int id, version, start, length, crc;
  bool operator==(const Row&) const = default;
};

inline std::vector<Row> Datamap(const EngineWorld& w, int chip) {
  const auto& c = w.config.Chips[static_cast<std::size_t>(chip)];
  std::vector<std::uint8_t> image;
  for (int b = 0; b < c.DatamapBlocks; ++b) {
    const auto bytes = BytesOfHex(w.Flash(chip, c.DatamapStart + b));
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  auto word = [&](std::size_t at) { return image[at] * 256 + image[at + 1]; };
  std::vector<Row> rows;
  for (int k = 0; k < word(0); ++k) {
    const std::size_t at = 2 + 10 * static_cast<std::size_t>(k);
    rows.push_back({word(at), word(at + 2), word(at + 4), word(at + 6), word(at + 8)});
  }
  return rows;
}

inline const Row* Find(const std::vector<Row>& rows, int id) {
  for (const auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// The blocks in which two flash pictures differ.
inline std::vector<std::pair<int, int>> Differences(const std::map<std::pair<int, int>, std::string>& a,
                                                    const std::map<std::pair<int, int>, std::string>& b) {
  std::set<std::pair<int, int>> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  std::vector<std::pair<int, int>> out;
  for (const auto& k : keys) {
    const auto x = a.find(k);
    const auto y = b.find(k);
    if (x == a.end() || y == b.end() || x->second != y->second) out.push_back(k);
  }
  return out;
}

inline Lines FlashLines(const EngineWorld& w, int chip, int start, int n) {
  Lines out;
  for (int b = start; b < start + n; ++b) out.push_back(w.Flash(chip, b));
  return out;
}

}  // namespace lagunor::testing
