#pragma once
// The update log: the list of blocks (and end-of-transmission records) the
// transfer writes, as a text file in the data folder, and the files around
// it: a lock that one run holds from before it connects to the end of its
// transfer, and a marker that tells a log whose transfer did not complete.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pass.h"
#include "package/done.h"
#include "package/snapshot.h"

namespace lagunor::engine {

// "UpdateBatch" + port + ".txt", or with the device's name after the port
// ("UpdateBatch1-ttyUSB0.txt") when runs on one machine each number their
// own ports from 1. Only letters, digits, '.', '_' and '-' of the device's
// name are kept.
std::string UpdateLogName(int port, const std::string& device);

// The log's text: three lines a record, each ended by CR LF.
std::string FormatLog(const std::vector<LogRecord>& records);

// A log's text read back into records: not done, with the reason, when the
// text is not a list of well-formed records for the chips and blocks of
// `pic` (the records before the first bad one are kept).
struct ParsedLog {
  Done Result;
  std::vector<LogRecord> Records;
};
ParsedLog ParseLog(const std::string& text, const InstrumentPicture& pic);

// Writes `text` to `path` whole (a new file synced, then renamed over the
// old one, and the folder synced); not done with the system's reason.
Done WriteTextFile(const std::string& path, const std::string& text);
struct FileText {
  Done Result;
  std::string Text;
};
FileText ReadTextFile(const std::string& path);

// The marker beside a log whose transfer has begun and not completed.
std::string IncompleteMarker(const std::string& log_path);

// Whom an update log was made for: the package (its digest and size) and
// the instrument (its product and serial number).
struct LogOwner {
  package::DigestValue PackageDigest;
  std::uint64_t PackageSize = 0;
  std::int32_t ProductID = 0;
  std::int32_t SerialNumber = 0;
  bool operator==(const LogOwner&) const = default;
};

// The block data of a log, by (chip index, block): the last record of a
// block wins.
using LoggedBlocks = std::map<std::pair<int, std::int32_t>, std::string>;

// What updates on a port that did not complete left behind. The marker holds
// the owner and every block those updates listed, with the data the block is
// to hold once the update completes: the earlier runs' blocks as well as the
// last run's, so that a chain of runs cut short (or failing before their
// first write) loses nothing. A marker left by an older program is empty:
// its log then has no known owner.
struct InterruptedUpdate {
  bool Found = false;       // the last transfer on this port did not complete
  bool Identified = false;  // the marker names the owner and holds the blocks
  LogOwner Owner;
  LoggedBlocks Blocks;
};

// What a marker's text holds.
struct MarkerContent {
  LogOwner Owner;
  LoggedBlocks Blocks;
};
// A marker's text: its owner and blocks. Nothing when the text does not name
// the owner or its blocks are not well-formed block records for the chips
// and blocks of `pic`.
std::optional<MarkerContent> ParseMarker(const std::string& text, const InstrumentPicture& pic);
// Reads the marker beside `log_path` (nothing on disk changes). An empty or
// unreadable marker gives found without identified.
InterruptedUpdate ReadInterruptedUpdate(const std::string& log_path, const InstrumentPicture& pic);

// The marker's text: the owner, then as block records (chips and blocks in
// ascending order) every block of `earlier` and of `records`, `records`
// winning.
std::string FormatMarker(const LogOwner& owner, const LoggedBlocks& earlier, const std::vector<LogRecord>& records);
// Writes the marker whole or not at all (a new file renamed over the old),
// synced with its folder: it outlasts a power cut from here on.
Done WriteMarker(const std::string& log_path, const std::string& text);

// The log at `log_path`, left by a transfer that did not complete, is kept as
// "...-interrupted.txt" (replacing an older one) for technical support; the
// name it is kept as comes back. The marker stays: the run that calls this
// is about to write, and replaces it before its first write. Nothing when
// there is no log to keep.
std::optional<std::string> KeepInterruptedLog(const std::string& log_path);

// An advisory lock on a file of the data folder (a ".lock" file beside it):
// one run at a time holds a port's update log; the history's appends take
// turns.
class UpdateLogLock {
 public:
  UpdateLogLock() = default;
  ~UpdateLogLock() { Release(); }
  UpdateLogLock(const UpdateLogLock&) = delete;
  UpdateLogLock& operator=(const UpdateLogLock&) = delete;

  enum class Wait { kNo, kYes };
  // Takes the lock of `log_path`, releasing any other held. Not done, with
  // the reason, when another run holds it (or the lock file cannot be made).
  // With Wait::kYes it waits until the other run lets go instead.
  Done Acquire(const std::string& log_path, Wait wait = Wait::kNo);
  void Release();
  const std::string& Held() const { return held_; }

 private:
  std::intptr_t lock_ = -1;  // a file descriptor, or a Windows file handle
  std::string held_;
};

}  // namespace lagunor::engine
