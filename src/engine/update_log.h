#pragma once
// The update log: the list of blocks (and end-of-transmission records) the
// transfer writes, as a text file in the data folder, and the files around
// it: a lock that one run holds from before it connects to the end of its
// transfer, and a marker that tells a log whose transfer did not complete.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/pass.h"

namespace lagunor::engine {

// "UpdateBatch" + port + ".txt", or with the device's name after the port
// ("UpdateBatch1-ttyUSB0.txt") when runs on one machine each number their
// own ports from 1. Only letters, digits, '.', '_' and '-' of the device's
// name are kept.
std::string UpdateLogName(int port, const std::string& device);

// The log's text: three lines a record, each ended by CR LF.
std::string FormatLog(const std::vector<LogRecord>& records);

// Reads a log's text back into records. False with a reason when the text is
// not a list of well-formed records for the chips and blocks of `pic`.
bool ParseLog(const std::string& text, const InstrumentPicture& pic, std::vector<LogRecord>& records,
              std::string& reason);

// Writes `text` to `path` (replacing it) and reads it back whole; false with
// the system's reason.
bool WriteTextFile(const std::string& path, const std::string& text, std::string& reason);
bool ReadTextFile(const std::string& path, std::string& text, std::string& reason);

// The marker beside a log whose transfer has begun and not completed.
std::string IncompleteMarker(const std::string& log_path);
// When the log at `log_path` belongs to a transfer that did not complete, it
// is kept as "...-interrupted.txt" (replacing an older one) and the marker
// goes; `kept` then names the kept file. False when nothing was kept.
bool KeepInterruptedLog(const std::string& log_path, std::string& kept);

// An advisory lock on a log (a ".lock" file beside it): one run at a time.
class UpdateLogLock {
 public:
  UpdateLogLock() = default;
  ~UpdateLogLock() { Release(); }
  UpdateLogLock(const UpdateLogLock&) = delete;
  UpdateLogLock& operator=(const UpdateLogLock&) = delete;

  // Takes the lock of `log_path`, releasing any other held. False when
  // another run holds it (or the lock file cannot be made): `reason` says so.
  bool Acquire(const std::string& log_path, std::string& reason);
  void Release();
  const std::string& Held() const { return held_; }

 private:
  std::intptr_t lock_ = -1;  // a file descriptor, or a Windows file handle
  std::string held_;
};

}  // namespace lagunor::engine
