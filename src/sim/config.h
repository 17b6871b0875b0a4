#pragma once
// What the simulated instrument is: line and timing settings, its chips
// (flags, erase units, datamap location, initial flash and datamap) and the
// failure modes to inject. Read from JSON; ConfigFormatHelp() documents it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lagunor::sim {

// One run of erase units: `count` units of 2^size_exp bytes each.
struct EraseRun {
  int size_exp = 0;
  int count = 0;
};

// One initial-flash item, applied in order over erased (0xFF) flash.
struct FlashFill {
  enum class Kind { kHex, kPattern, kRandom };
  Kind kind = Kind::kHex;
  std::uint32_t start = 0;
  std::uint32_t count = 0;            // blocks covered
  std::vector<std::uint8_t> bytes;    // kHex: count * 64 bytes; kPattern: 1..64 bytes
  std::uint64_t seed = 0;             // kRandom
};

// One datamap row as configured; `crc` empty = computed over the section.
struct EntryConfig {
  int id = 0;
  int version = 0;
  int start = 0;
  int length = 0;
  std::optional<int> crc;
};

struct ChipConfig {
  bool takes_eot = true;
  bool big = false;  // 65536 blocks, else 256
  std::vector<EraseRun> erase_units;
  bool erase_flag = false;  // flag bit 2 of the 'C' reply
  int datamap_start = 0;
  int datamap_blocks = 0;
  bool absent = false;
  std::vector<FlashFill> flash;
  std::optional<std::vector<EntryConfig>> datamap;        // encoded entries
  std::optional<std::vector<std::uint8_t>> datamap_image;  // raw image

  std::uint32_t BlockCount() const { return big ? 65536u : 256u; }
};

enum class FaultMode {
  kCorruptRx,
  kCorruptTx,
  kNak,
  kSilent,
  kSilentAfterWrites,
  kStrayControl,
  kErrorReport,
  kDropAck,
  kBadWrite,
  kBadWriteAt,
};

struct Fault {
  FaultMode mode = FaultMode::kNak;
  double p = 0;  // probability, for the modes that take one
  int n = 0;     // silent-after-writes, bad-write-at
};

// What an EOT to the master does.
enum class MasterEot {
  kSessionEnds,   // the session ends: restart, then idle until "**"
  kSessionStays,  // the master restarts and takes packets again in the same session
};

struct Config {
  std::uint64_t seed = 1;
  int baud = 115200;  // 0: bytes take no time on the line
  std::int64_t block_program_us = 2000;
  std::int64_t restart_ms = 1000;
  std::string idle_text = "LAGUNOR IDLE {n}";
  std::int64_t idle_interval_ms = 250;
  std::int64_t wake_min_ms = 50;
  std::int64_t wake_max_ms = 100;
  MasterEot master_eot = MasterEot::kSessionEnds;
  std::vector<ChipConfig> chips;
  std::vector<Fault> faults;
};

// Parsing never throws: on failure `error` says what and where.
struct ConfigResult {
  std::optional<Config> config;
  std::string error;
};
ConfigResult ParseConfig(const std::string& json_text);
ConfigResult ParseConfigFile(const std::string& path);

// An instrument seen in the field: a snapshot document of the updater
// ("lagunor-update/snapshot/1") as the configuration. Each chip's
// description and the blocks the snapshot holds (its datamap blocks among
// them) are taken as they are; every other block is erased, and the line
// and timing settings are the defaults.
ConfigResult ParseSnapshot(const std::string& json_text);
ConfigResult ParseSnapshotFile(const std::string& path);

// "MODE" or "MODE:ARG" as on the command line.
struct FaultResult {
  std::optional<Fault> fault;
  std::string error;
};
FaultResult ParseFault(const std::string& text);
std::string FaultName(FaultMode mode);
std::string FaultText(const Fault& fault);  // back to "MODE[:ARG]"

// "session-ends", "session-stays".
bool ParseMasterEot(const std::string& text, MasterEot& out);
std::string MasterEotName(MasterEot m);

// Checks the whole configuration (ranges, sizes, overlaps with the chip);
// empty when it is valid. ParseConfig applies it; call it again after
// changing a parsed configuration (command-line overrides, tests).
std::string Validate(const Config& config);

// The built-in instrument, as JSON text and parsed.
const std::string& SampleConfigJson();
Config SampleConfig();

// Help texts for --help.
const std::string& ConfigFormatHelp();
const std::string& FaultModesHelp();

// A short description of the configuration, for dumps.
nlohmann::json Summary(const Config& config);

}  // namespace lagunor::sim
