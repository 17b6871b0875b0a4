#pragma once
// The upload engine's working state and the seam through which its deciding
// stages reach the instrument and the user.
//
// The deciding stages (preparation, version policy, serial number,
// carry-over, section CRCs, datamap rebuild, erase-unit read-back and the
// update log) work on the plain picture of the instrument and read blocks
// through EngineIo, so they run without a port: against the real instrument
// (the engine) or against an in-memory one (tests, benchmarks).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument/chip_table.h"
#include "instrument/instrument_events.h"
#include "package/backup_identity.h"
#include "package/package.h"

namespace lagunor::engine {

// The deciding stages, in order.
enum class Stage { Preparation, Datamaps, ReadBack, Log };

// A section of the package as the preparation pass takes it up.
struct SectionSeen {
  char Kind = 'W';
  std::int64_t ID = 0;
  int Chip = 0;  // index, from 0
  std::int64_t Version = 0;
  bool OverwriteExisting = true;
};

// What placement decided for a section: "go", "keep" or "delete".
enum class SectionFate { Go, Keep, Delete };

class EngineIo {
 public:
  virtual ~EngineIo() = default;
  // Block `block` of chip `chip` as the instrument holds it (128 hex
  // digits); nothing when the instrument did not deliver it.
  virtual std::optional<std::string> ReadBlock(int chip, std::int32_t block) = 0;
  // The user has closed the progress window.
  virtual bool ProgressWindowClosed() = 0;
  // A message box.
  virtual MsgAnswer Message(const std::string& text, const std::string& caption, MsgButtons buttons,
                            MsgIcon icon) = 0;
  // The progress window's status line.
  virtual void Status(const std::string& text) { (void)text; }
  // Where the run is: a stage begins; the preparation pass takes up a
  // section and places it. For observers (the plan); nothing depends on them.
  virtual void StageBegins(Stage stage) { (void)stage; }
  virtual void SectionBegins(const SectionSeen& section) { (void)section; }
  virtual void SectionPlaced(SectionFate fate) { (void)fate; }
};

// How a stage ended. A stage that does not end well names the message for
// the abort routine and what follows it.
struct Outcome {
  bool Succeeded = true;
  std::string Message;
  // Nothing was written and the update stops by decision, not by a fault:
  // the update command then only lets the instrument go.
  bool CleanCancel = false;
  // The connection is closed after the abort (a read the instrument did not
  // answer).
  bool Disconnect = false;

  static Outcome Ok() { return {}; }
  static Outcome Fail(std::string message) { return {false, std::move(message), false, false}; }
  static Outcome Cancel(std::string message) { return {false, std::move(message), true, false}; }
  static Outcome ReadFailed();
};

// Fixed texts of the engine.
namespace msg {
inline constexpr const char* kCanceled = "Upload Canceled";
inline constexpr const char* kReadError = "Error Attempting to read from Device!";
inline constexpr const char* kSerialChange = "Uploading this file would change the serial number of this instrument!";
inline constexpr const char* kNoTruncate = "Data will not fit in new location and cannot be truncated!";
inline constexpr const char* kNoPsoc2Cal = "Fatal upgrade error: Couldn't find old PSoC2 Calibration table!";
inline constexpr const char* kDatamapFull = "Error! Not enough room for the whole datamap in memory!";
inline constexpr const char* kDowngradeQuestionCaption = "Overwrite new code with old?";
inline constexpr const char* kDowngradeRefusedCaption = "Cannot overwrite new code with old";
}  // namespace msg

// A record of the update log: a block to write or an end of transmission.
struct LogRecord {
  int Chip = 0;              // index, from 0
  bool Eot = false;
  std::int32_t Block = 0;    // block records
  std::string Hex;           // block records: 128 digits
  std::int32_t PauseMs = 0; // end-of-transmission records
};

struct Settings {
  std::int32_t ProductID = 16;
  // A settings backup of another instrument (another serial number or
  // product) is restored all the same, and one that names no instrument
  // without a question.
  bool RestoreOntoOther = false;
};

// The state of one engine run.
struct Pass {
  Pass(InstrumentPicture& picture, EngineIo& engine_io, engine::Settings s) : Pic(picture), Io(engine_io), Settings(s) {}

  InstrumentPicture& Pic;
  EngineIo& Io;
  engine::Settings Settings;

  std::int64_t FormatVersion = 0;
  bool OverwriteAll = false;
  bool SettingsBackup = false;
  // A settings backup: the instrument it names (none: an older backup), and
  // whether its EEPROM record is written back at the size it was saved (it
  // was saved at the code version the instrument has) rather than restored
  // into the record the instrument holds now.
  std::optional<package::BackupIdentity> Backup;
  bool BackupAtSavedSize = false;
  VersionTriple SavedCodeVersion;
  VersionTriple SavedVexaVersion;

  // Records the update log lists before all others, in the order the policy
  // made them (loader rewriters' blocks and their end-of-transmission
  // records).
  std::vector<LogRecord> Deferred;
  std::int64_t DeferredBlocks = 0;
  // Blocks written as late as possible, before the datamaps: the first
  // block of a converted calibration table (converting it twice would spoil
  // it).
  std::vector<std::pair<int, std::int32_t>> LateBlocks;

  // The PSoC 2 calibration table as the instrument's datamap placed it
  // before this pass (chip 2), when it has one.
  bool CalTableFound = false;
  std::int32_t CalTableStart = 0;
  std::int32_t CalTableLength = 0;
  // The conversion of that table, decided by the code-version section and
  // done once the whole package is merged, where the table ends up: due, or
  // (an instrument that states the new code already) only when an earlier
  // run of this update converted it and was cut short before the table's
  // datamap row.
  enum class CalConversion { None, Due, IfInterrupted };
  CalConversion CalConvert = CalConversion::None;
  // How the package last set the table's row: 0 (it did not), 'M', 'W' or
  // 'N'.
  char CalTableSetBy = 0;
  // Loaders (chip, loader ID) this package rewrites.
  std::set<std::pair<int, std::int32_t>> RewrittenLoaders;
  // Every block that earlier runs of this same update (this package on this
  // instrument) listed and did not see through, with the data it is to hold:
  // for those blocks it is the truth, whatever the instrument holds there
  // now. A run cut short leaves erase units half erased, the rewriter in a
  // loader rewriter's place, a moved section's old place overwritten, the
  // calibration table converted; the next run takes these blocks from here.
  std::map<std::pair<int, std::int32_t>, std::string> PreviousLog;
};

// Datamap rows of a chip (the table keeps one spare row after the last).
int FindEntry(const ChipRecord& chip, std::int32_t id);
void RemoveEntry(ChipRecord& chip, std::int32_t id);
int AppendEntry(ChipRecord& chip, const DatamapEntry& entry);

// True when `hex` holds exactly one block: 128 hexadecimal digits.
bool IsBlockHex(std::string_view hex);
// The same digits, upper or lower case.
bool SameHex(std::string_view a, std::string_view b);

// Puts `hex` into slot `block` of chip `chip`; false (nothing changed) when
// the chip has no such block.
bool StoreBlock(InstrumentPicture& pic, int chip, std::int64_t block, std::string hex, bool pending);

// Fills slot `to_block` of chip `to_chip` (marking it for writing when
// `pending`) with the data it is to hold: what an earlier run of this update
// listed for it (PreviousLog), else block `from_block` of chip `from_chip` as
// the instrument holds it now.
Outcome TakeBlock(Pass& pass, int from_chip, std::int64_t from_block, int to_chip, std::int64_t to_block, bool pending);
// True when an earlier run of this update listed the block.
bool ListedBefore(const Pass& pass, int chip, std::int64_t block);

// "1.02.05".
std::string VersionText(const VersionTriple& v);
// Major first, then minor, then build.
int CompareVersions(const VersionTriple& a, const VersionTriple& b);

// The stages, in the order the engine runs them.
//
// The preparation pass: takes the checked package, applies its type and
// merges every section into the picture (version policy, serial number,
// carry-over).
Outcome Prepare(Pass& pass, const package::Package& package);
// Section CRCs, loader verification and the datamap images of every present
// chip, put into their datamap blocks.
Outcome FinishDatamaps(Pass& pass);
// Reads back the rest of every erase unit that is partly rewritten, and the
// instrument's own data for pending slots that hold none.
Outcome ReadBack(Pass& pass);
// The update log as the deciding stages leave it: how the last stage ended,
// and the records made (in writing order) with the number of blocks among
// them.
struct LogBuilt {
  engine::Outcome Outcome;
  std::vector<LogRecord> Records;
  std::int64_t BatchCount = 0;
};

// The update log's records in writing order; clears every Pending flag.
// Refuses a plan with a record that cannot become a packet.
LogBuilt BuildLog(Pass& pass);

}  // namespace lagunor::engine
