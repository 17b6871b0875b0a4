#pragma once
// The upload engine seam: the one long run the progress window starts, what
// it is given and how it ends.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
};

// What a run tells the user (its message boxes, the progress window) and
// what it asks of the progress window.
class RunReporter : public virtual MessageBoxes {
 public:
  // The progress window's status line, bar range and value.
  virtual void Status(const std::string& text) = 0;
  virtual void ProgressRange(int minimum, int maximum) = 0;
  virtual void ProgressValue(int value) = 0;
  // The first block is about to be written: from here the window may not be
  // closed until the run ends.
  virtual void WritingBegins() = 0;
  // The user has closed the progress window.
  virtual bool WindowClosed() = 0;
};

// What a run works on.
struct RunContext {
  Link& link;
  InstrumentPicture& pic;
  RunReporter& report;
  RunSettings settings;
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
  End end = End::Failed;
  std::string message;
  Then then = Then::Nothing;
  // Blocks the transfer wrote and the instrument acknowledged (the
  // read-back's rewrites not counted), and whether the run read back what it
  // wrote (Failed with `verified`: blocks still differed).
  std::int64_t blocks_written = 0;
  bool verified = false;

  static RunResult Success() { return {End::Succeeded, {}, Then::Nothing}; }
  static RunResult Failure(std::string text, Then after) { return {End::Failed, std::move(text), after}; }
  RunResult& Written(std::int64_t blocks, bool read_back) {
    blocks_written = blocks;
    verified = read_back;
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
