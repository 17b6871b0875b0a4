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
  std::string caption;
  std::string text;
  MsgButtons buttons = MsgButtons::Ok;
  MsgIcon icon = MsgIcon::None;
  bool question = false;
  MsgAnswer answer = MsgAnswer::Ok;
};

// What becomes of one datamap row.
struct SectionPlan {
  std::int32_t id = 0;
  std::string name;
  std::optional<DatamapEntry> installed;  // the row as the instrument holds it
  std::optional<DatamapEntry> planned;    // the row after the update
  // "write", "keep", "delete", "move", "new", "row" (a row without blocks
  // whose numbers change) or "datamap" (the chip's own table).
  std::string decision;
  std::string why;
  std::int64_t blocks_written = 0;  // of the planned range
};

struct ChipPlan {
  int chip = 0;  // index, from 0
  std::vector<std::int32_t> writes;           // in writing order
  std::vector<std::int32_t> reads;            // in reading order
  std::vector<std::int32_t> erase_unit_reads;  // the part of `reads` that fills erase units
  std::vector<SectionPlan> sections;
  std::int32_t datamap_blocks_written = 0;
};

struct PlanEot {
  int chip = 0;
  std::int32_t pause_ms = 0;
  std::size_t after_writes = 0;  // blocks written before it
};

// A section the update writes although the instrument holds it already:
// the row the update would record (version, place and the CRC of its data)
// is the row the instrument's datamap has for it on that chip.
struct HeldSection {
  int chip = 0;  // index, from 0
  std::int32_t id = 0;
  std::string name;
  std::int32_t version = 0;
  std::int32_t crc = 0;  // 16 bits
  std::int64_t blocks_written = 0;
};

// The datamap rows of an instrument, chip by chip (the identity rows among
// them), without its blocks.
struct DatamapRows {
  std::vector<std::vector<DatamapEntry>> chips;  // present chips, index from 0
};
DatamapRows RowsOf(const InstrumentPicture& pic);

// What an update of the package whose sections are `package` (its log's
// `records`, decided on `before` into `after`) would write that the
// instrument holds already.
struct CurrentSections {
  // Every section of the package with blocks written whose row `after` is
  // the row `before` holds for it (version, place and CRC), in chip and
  // datamap order.
  std::vector<HeldSection> held;
  // The update changes no datamap row on any chip: every section it writes
  // is held already (what it writes beyond them restores the instrument's own
  // data: erase units, the datamaps themselves).
  bool all = false;
};
CurrentSections CompareWithInstalled(const DatamapRows& before, const DatamapRows& after,
                                     const std::vector<LogRecord>& records, const std::vector<SectionSeen>& package);

// One way the update goes, for a given way of answering its questions.
struct PlanBranch {
  bool goes_ahead = false;  // the update would write
  // When it would not: the abort routine's message and whether the stop is a
  // clean cancel (nothing written, the instrument let go normally).
  std::string message;
  bool clean_cancel = false;
  std::vector<PlanBox> boxes;
  std::vector<ChipPlan> chips;
  std::vector<PlanEot> eots;
  std::vector<LogRecord> records;  // the update log's records
  std::int64_t blocks = 0;
  double estimated_seconds = 0;
  // When it goes ahead: what it writes that the instrument holds already.
  CurrentSections current;
  bool asked() const;
};

struct UpdatePlan {
  enum class Kind { Update, Refused, Question };
  Kind kind = Kind::Refused;
  // With no question: the only branch. With questions: the branch of the
  // answers given (Affirmative or Cautious); `other` is the other one.
  PlanBranch branch;
  std::optional<PlanBranch> other;
  PlanAnswers answers = PlanAnswers::Cautious;
};

// What the plan needs besides the instrument.
struct PlanInput {
  Settings settings;
  // The records an interrupted earlier update last wrote (as the engine
  // takes them from a kept log).
  std::map<std::pair<int, std::int32_t>, std::string> previous_log;
  // How questions are answered for `branch`; the other answer is planned too.
  PlanAnswers answers = PlanAnswers::Cautious;
  int baud = 115200;
  // Time the instrument takes to program one block (not reported by it).
  double block_program_ms = 2.0;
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
