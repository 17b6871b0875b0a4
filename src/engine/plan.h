#pragma once
// The plan of an update: the deciding stages run against the instrument as
// it was read, stopped before the update log is written. What the update
// would write, read, ask and refuse, with nothing sent but reads.
//
// The plan and the update share one road (DecideUpdate): the plan's writes
// are the update's writes, block for block and in order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pass.h"
#include "instrument/chip_table.h"

namespace lagunor::engine {

// The deciding stages in the engine's order, up to the update log's records.
// The first stage that does not end well ends the road.
LogBuilt DecideUpdate(Pass& pass, const package::Package& package);

// Where the plan's block reads go: the instrument.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The block's 128 hex digits; nothing when the instrument did not deliver it.
  virtual std::optional<std::string> ReadBlock(int chip, std::int32_t block) = 0;
};

// How the plan answers the questions the update would ask.
enum class PlanAnswers {
  Affirmative,  // Yes / OK
  Cautious,     // No / Cancel
};

// A message box the update would show, in order, with the answer the plan
// gave when it is a question.
struct PlanBox {
  std::string Caption;
  std::string Text;
  MsgButtons Buttons = MsgButtons::Ok;
  MsgIcon Icon = MsgIcon::None;
  bool Question = false;
  MsgAnswer Answer = MsgAnswer::Ok;
};

// What becomes of one datamap row.
struct SectionPlan {
  std::int32_t ID = 0;
  std::string Name;
  std::optional<DatamapEntry> Installed;  // the row as the instrument holds it
  std::optional<DatamapEntry> Planned;    // the row after the update
  // "write", "keep", "delete", "move", "new", "row" (a row without blocks
  // whose numbers change) or "datamap" (the chip's own table).
  std::string Decision;
  std::string Why;
  std::int64_t BlocksWritten = 0;  // of the planned range
};

struct ChipPlan {
  int Chip = 0;  // index, from 0
  std::vector<std::int32_t> Writes;           // in writing order
  std::vector<std::int32_t> Reads;            // in reading order
  std::vector<std::int32_t> EraseUnitReads;  // the part of `reads` that fills erase units
  std::vector<SectionPlan> Sections;
  std::int32_t DatamapBlocksWritten = 0;
};

struct PlanEot {
  int Chip = 0;
  std::int32_t PauseMs = 0;
  std::size_t AfterWrites = 0;  // blocks written before it
};

// A section the update writes although the instrument holds it already:
// the row the update would record (version, place and the CRC of its data)
// is the row the instrument's datamap has for it on that chip.
struct HeldSection {
  int Chip = 0;  // index, from 0
  std::int32_t ID = 0;
  std::string Name;
  std::int32_t Version = 0;
  std::int32_t Crc = 0;  // 16 bits
  std::int64_t BlocksWritten = 0;
};

// The datamap rows of an instrument, chip by chip (the identity rows among
// them), without its blocks.
struct DatamapRows {
  std::vector<std::vector<DatamapEntry>> Chips;  // present chips, index from 0
};
DatamapRows RowsOf(const InstrumentPicture& pic);

// What an update of the package whose sections are `package` (its log's
// `records`, decided on `before` into `after`) would write that the
// instrument holds already.
struct CurrentSections {
  // Every section of the package with blocks written whose row `after` is
  // the row `before` holds for it (version, place and CRC), in chip and
  // datamap order.
  std::vector<HeldSection> Held;
  // The update changes no datamap row on any chip: every section it writes
  // is held already (what it writes beyond them restores the instrument's own
  // data: erase units, the datamaps themselves).
  bool All = false;
};
CurrentSections CompareWithInstalled(const DatamapRows& before, const DatamapRows& after,
                                     const std::vector<LogRecord>& records, const std::vector<SectionSeen>& package);

// One way the update goes, for a given way of answering its questions.
struct PlanBranch {
  bool GoesAhead = false;  // the update would write
  // When it would not: the abort routine's message and whether the stop is a
  // clean cancel (nothing written, the instrument let go normally).
  std::string Message;
  bool CleanCancel = false;
  std::vector<PlanBox> Boxes;
  std::vector<ChipPlan> Chips;
  std::vector<PlanEot> Eots;
  std::vector<LogRecord> Records;  // the update log's records
  std::int64_t Blocks = 0;
  double EstimatedSeconds = 0;
  // When it goes ahead: what it writes that the instrument holds already.
  CurrentSections Current;
  bool asked() const;
};

struct UpdatePlan {
  enum class Kind { Update, Refused, Question };
  enum Kind Kind = Kind::Refused;
  // With no question: the only branch. With questions: the branch of the
  // answers given (Affirmative or Cautious); `other` is the other one.
  PlanBranch Branch;
  std::optional<PlanBranch> Other;
  PlanAnswers Answers = PlanAnswers::Cautious;
};

// What the plan needs besides the instrument.
struct PlanInput {
  engine::Settings Settings;
  // The records an interrupted earlier update last wrote (as the engine
  // takes them from a kept log).
  std::map<std::pair<int, std::int32_t>, std::string> PreviousLog;
  // How questions are answered for `branch`; the other answer is planned too.
  PlanAnswers Answers = PlanAnswers::Cautious;
  int Baud = 115200;
  // Time the instrument takes to program one block (not reported by it).
  double BlockProgramMs = 2.0;
};

// Plans the checked `package` for the instrument `installed` as it was
// read. Reads go to `source`, each block once whatever the branches.
UpdatePlan MakePlan(const InstrumentPicture& installed, BlockSource& source, const package::Package& package,
                    const PlanInput& input);

// Line time of the update's exchanges at `baud` (10 bits a byte): the
// writes, the `reads` made while the update is decided and the read-back of
// each loader rewriter before its end of transmission; the instrument's
// programming time, the end-of-transmission pauses, the engine's start and
// the end of the session, in seconds.
double EstimateSeconds(const std::vector<LogRecord>& records, std::size_t reads, int baud,
                       double block_program_ms);

}  // namespace lagunor::engine
