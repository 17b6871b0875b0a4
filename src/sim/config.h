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
  int SizeExp = 0;
  int Count = 0;
};

// One initial-flash item, applied in order over erased (0xFF) flash.
struct FlashFill {
  enum class Kind { kHex, kPattern, kRandom };
  enum Kind Kind = Kind::kHex;
  std::uint32_t Start = 0;
  std::uint32_t Count = 0;            // blocks covered
  std::vector<std::uint8_t> Bytes;    // kHex: count * 64 bytes; kPattern: 1..64 bytes
  std::uint64_t Seed = 0;             // kRandom
};

// One datamap row as configured; `crc` empty = computed over the section.
struct EntryConfig {
  int ID = 0;
  int Version = 0;
  int Start = 0;
  int Length = 0;
  std::optional<int> Crc;
};

struct ChipConfig {
  bool TakesEot = true;
  bool Big = false;  // 65536 blocks, else 256
  std::vector<EraseRun> EraseUnits;
  bool EraseFlag = false;  // flag bit 2 of the 'C' reply
  int DatamapStart = 0;
  int DatamapBlocks = 0;
  bool Absent = false;
  std::vector<FlashFill> Flash;
  std::optional<std::vector<EntryConfig>> Datamap;        // encoded entries
  std::optional<std::vector<std::uint8_t>> DatamapImage;  // raw image

  std::uint32_t BlockCount() const { return Big ? 65536u : 256u; }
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
  FaultMode Mode = FaultMode::kNak;
  double P = 0;  // probability, for the modes that take one
  int N = 0;     // silent-after-writes, bad-write-at
};

// What an EOT to the master does.
enum class MasterEot {
  kSessionEnds,   // the session ends: restart, then idle until "**"
  kSessionStays,  // the master restarts and takes packets again in the same session
};

struct Config {
  std::uint64_t Seed = 1;
  int Baud = 115200;  // 0: bytes take no time on the line
  std::int64_t BlockProgramUs = 2000;
  std::int64_t RestartMs = 1000;
  std::string IdleText = "LAGUNOR IDLE {n}";
  std::int64_t IdleIntervalMs = 250;
  std::int64_t WakeMinMs = 50;
  std::int64_t WakeMaxMs = 100;
  sim::MasterEot MasterEot = sim::MasterEot::kSessionEnds;
  std::vector<ChipConfig> Chips;
  std::vector<Fault> Faults;
};

// Parsing never throws: on failure `error` says what and where.
struct ConfigResult {
  std::optional<sim::Config> Config;
  std::string Error;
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
  std::optional<sim::Fault> Fault;
  std::string Error;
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
