#include "shell/plan_command.h"

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/update_log.h"
#include "shell/core.h"
#include "shell/instrument_blocks.h"

namespace lagunor {

namespace {

// What earlier runs of this update on this port that did not complete
// listed: the engine takes those blocks from there, when they were made for
// this package on this instrument. Nothing is moved or written here.
std::map<std::pair<int, std::int32_t>, std::string> PreviousLog(const Core& c) {
  const engine::LogOwner owner{c.app.PackageDigest, c.app.PackageSize, c.pic.FoundProductID, c.pic.SerialNumber};
  engine::InterruptedUpdate earlier = engine::ReadInterruptedUpdate(UpdateLogPath(c), c.pic);
  if (!earlier.identified || !(earlier.owner == owner)) return {};
  return std::move(earlier.blocks);
}

}  // namespace

engine::PlanInput PlanInputFor(const Core& core, engine::PlanAnswers answers) {
  engine::PlanInput input;
  input.settings = engine::Settings{core.app.ProductID};
  input.previous_log = PreviousLog(core);
  input.answers = answers;
  return input;
}

PlanResult PlanCommand::Plan(engine::PlanAnswers answers) {
  PlanResult result;
  AppState& app = c_.app;
  if (app.PackagePath.empty()) return result;
  const PortSearch::Hold hold(c_.search);

  std::string text;
  if (!c_.update.CheckPackage(&text)) {
    result.status = PlanStatus::PackageRefused;
    return result;
  }
  app.ProgressWindowClosed = false;
  if (!c_.connection.ConnectToInstrument()) {
    result.status = PlanStatus::ConnectionFailed;
    return result;
  }

  InstrumentBlocks blocks(c_);
  result.plan = engine::MakePlan(c_.pic, blocks, text, PlanInputFor(c_, answers));
  result.status = PlanStatus::Planned;
  c_.disconnection.DisconnectAndReset();
  return result;
}

}  // namespace lagunor
