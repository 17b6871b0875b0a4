#pragma once
// The upload engine seam: the one long run the progress window starts, what
// it is given and how it ends.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pass.h"
#include "instrument/chip_table.h"
#include "instrument/instrument_events.h"
#include "link/link.h"
#include "package/package.h"

namespace lagunor {

// The values of the program a run reads.
struct RunSettings {
  std::string ProductName;
  std::int32_t ProductID = 16;
  std::string NewFirmwareVersion;
  // Where the package came from, and the package as the update command
  // checked it: the run applies those bytes, held since the check, and
  // never reads the file again. No package: nothing was checked.
  std::string PackageFile;
  std::shared_ptr<const package::Package> Package;
  // This port's update log.
  std::string LogPath;
  // A settings backup of another instrument is restored all the same.
  bool RestoreOntoOther = false;
};

// What a run reports as it goes, in its own terms. The shell shows them in
// the progress window; a front end may show them in a form of its own.
namespace event {

enum class Phase {
  Reading,    // blocks read from the instrument
  Writing,    // the update log's blocks written
  Verifying,  // what was written read back
};

// How far a phase is. A phase (each round of a read-back) starts with
// `done` 0; then `done` counts the block being worked on, from 1 to `total`.
struct Progress {
  event::Phase Phase = event::Phase::Writing;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
};

// The progress window's status line, without its "Status: ".
struct Status {
  std::string Text;
};

// A message box; the run waits for its answer.
struct Question {
  MsgIcon Kind = MsgIcon::None;
  std::string Text;
  std::string Caption;
  MsgButtons Buttons = MsgButtons::Ok;
};

// The update log as the run is about to replay it: every block and end of
// transmission it will send, in order.
struct Planned {
  const std::vector<engine::LogRecord>& Records;
};

// The first block is about to be written: from here the progress window may
// not be closed until the run ends.
struct WritingBegins {};

}  // namespace event

// Where a run sends its events, and what it asks of the progress window.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void On(const event::Progress& progress) = 0;
  virtual void On(const event::Status& status) = 0;
  virtual MsgAnswer On(const event::Question& question) = 0;
  virtual void On(const event::Planned& planned) = 0;
  virtual void On(const event::WritingBegins& begins) = 0;
  // Whether the user has closed the progress window.
  virtual bool WindowClosed() = 0;
};

// What a run works on.
struct RunContext {
  lagunor::Link& Link;
  InstrumentPicture& Pic;
  UpdateObserver& Events;
  RunSettings Settings;
};

// What a run's read-back found.
struct Verification {
  bool Ran = false;
  std::int64_t Blocks = 0;         // blocks read back in the first round
  int Rounds = 0;                  // rounds of writing blocks again
  std::int64_t WrittenAgain = 0;  // blocks written again, over every round
  std::int64_t StillDiffer = 0;   // blocks that read back different after the last round
};

// How a run ended.
struct RunResult {
  enum class End {
    Succeeded,    // every block written (and read back where it had to be)
    Failed,       // the abort routine with `message`; the update failed
    CleanCancel,  // the abort routine with `message`; nothing was written
  };
  // What the link needs after an abort.
  enum class Then {
    Nothing,
    Disconnect,  // the connection is closed (a read went unanswered)
    ResetPort,   // the port is reset; the instrument keeps its session
  };
  enum End End = End::Failed;
  std::string Message;
  enum Then Then = Then::Nothing;
  // Blocks the transfer wrote and the instrument acknowledged (the
  // read-back's rewrites not counted), and whether the run read back what it
  // wrote (Failed with `verified`: blocks still differed).
  std::int64_t BlocksWritten = 0;
  bool Verified = false;
  // The update log as it was replayed (empty when the run stopped before).
  std::vector<engine::LogRecord> Records{};
  lagunor::Verification Verification{};

  static RunResult Success() { return {End::Succeeded, {}, Then::Nothing}; }
  static RunResult Failure(std::string text, enum Then after) { return {End::Failed, std::move(text), after}; }
  RunResult& Written(std::int64_t blocks, bool read_back) {
    BlocksWritten = blocks;
    Verified = read_back;
    return *this;
  }
};

class UploadEngine {
 public:
  virtual ~UploadEngine() = default;
  // Runs once.
  virtual RunResult Run(RunContext& run) = 0;
};

}  // namespace lagunor
