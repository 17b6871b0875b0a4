#include "shell/plan_command.h"

#include <memory>
#include <string>
#include <utility>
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
std::map<std::pair<int, std::int32_t>, std::string> PreviousLog(const Core& c, const package::Package& package) {
  const engine::LogOwner owner{package.Digest(), package.Size(), c.pic.FoundProductID, c.pic.SerialNumber};
  engine::InterruptedUpdate earlier = engine::ReadInterruptedUpdate(UpdateLogPath(c), c.pic);
  if (!earlier.identified || !(earlier.owner == owner)) return {};
  return std::move(earlier.blocks);
}

}  // namespace

engine::PlanInput PlanInputFor(const Core& core, const package::Package& package, engine::PlanAnswers answers) {
  engine::PlanInput input;
  input.settings = engine::Settings{core.app.ProductID};
  input.previous_log = PreviousLog(core, package);
  input.answers = answers;
  return input;
}

PlanResult PlanCommand::Plan(engine::PlanAnswers answers) {
  PlanResult result;
  AppState& app = c_.app;
  if (app.PackagePath.empty()) return result;
  const PortSearch::Hold hold(c_.search);

  if (!c_.update.CheckPackage()) {
    result.status = PlanStatus::PackageRefused;
    return result;
  }
  // The plan holds the checked package while it is made; an update checks
  // the package anew.
  const std::shared_ptr<const package::Package> package = std::exchange(app.CheckedPackage, nullptr);
  app.ProgressWindowClosed = false;
  if (!c_.session.Connect().Connected()) {
    result.status = PlanStatus::ConnectionFailed;
    return result;
  }

  InstrumentBlocks blocks(c_);
  result.plan = engine::MakePlan(c_.pic, blocks, *package, PlanInputFor(c_, *package, answers));
  result.status = PlanStatus::Planned;
  c_.session.DisconnectAndReset();
  return result;
}

}  // namespace lagunor
