#pragma once
// The upload engine: the one long run the progress window starts. It merges
// the checked package into the picture of the instrument, writes the update
// log and replays it to the instrument.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "engine/upload_engine.h"

namespace lagunor {

class Engine : public UploadEngine {
 public:
  void Run(Core& core) override;

  // Where this run's update log is (empty before a run wrote one).
  const std::string& LogPath() const { return log_path_; }

 private:
  std::string log_path_;
};

namespace engine {

// The update log of the port the core holds, in its data folder.
std::string UpdateLogPath(const Core& core);

// Replays the update log at `log_path` to the instrument: the last stretch
// of the engine run, from the first write to the completion.
void Transfer(Core& core, const std::string& log_path);

}  // namespace engine
}  // namespace lagunor
