#include "shell/plan_command.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/update_log.h"
#include "shell/instrument_blocks.h"
#include "shell/instrument_session.h"
#include "shell/port_search.h"
#include "shell/update_command.h"

namespace lagunor {

namespace {

// What earlier runs of this update on this port that did not complete
// listed: the engine takes those blocks from there, when they were made for
// this package on this instrument. Nothing is moved or written here.
std::map<std::pair<int, std::int32_t>, std::string> PreviousLog(const AppState& app, const InstrumentPicture& pic,
                                                               const SerialPort& port,
                                                               const package::Package& package) {
  const engine::LogOwner owner{package.Digest(), package.Size(), pic.FoundProductID, pic.SerialNumber};
  engine::InterruptedUpdate earlier = engine::ReadInterruptedUpdate(UpdateLogPath(app, port), pic);
  if (!earlier.Identified || !(earlier.Owner == owner)) return {};
  return std::move(earlier.Blocks);
}

}  // namespace

engine::PlanInput PlanInputFor(const AppState& app, const InstrumentPicture& pic, const SerialPort& port,
                               const package::Package& package, engine::PlanAnswers answers) {
  engine::PlanInput input;
  input.Settings = engine::Settings{app.ProductID, app.RestoreOntoOther};
  input.PreviousLog = PreviousLog(app, pic, port, package);
  input.Answers = answers;
  return input;
}

PlanResult PlanCommand::Plan(engine::PlanAnswers answers) {
  PlanResult result;
  AppState& app = app_;
  if (app.PackagePath.empty()) return result;
  const PortSearch::Hold hold(search_);

  if (!update_.CheckPackage()) {
    result.Status = PlanStatus::PackageRefused;
    return result;
  }
  // The plan holds the checked package while it is made; an update checks
  // the package anew.
  const std::shared_ptr<const package::Package> package = std::exchange(app.CheckedPackage, nullptr);
  app.ProgressWindowClosed = false;
  if (!session_.Connect().Connected()) {
    result.Status = PlanStatus::ConnectionFailed;
    return result;
  }

  InstrumentBlocks blocks(link_);
  result.Plan = engine::MakePlan(pic_, blocks, *package, PlanInputFor(app_, pic_, port_, *package, answers));
  result.Status = PlanStatus::Planned;
  session_.DisconnectAndReset();
  return result;
}

}  // namespace lagunor
