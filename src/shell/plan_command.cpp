#include "shell/plan_command.h"

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/update_log.h"
#include "shell/instrument_blocks.h"
#include "shell/port_search.h"
#include "shell/update_command.h"

namespace lagunor {

namespace {

// What earlier runs of this update on this port that did not complete
// listed: the engine takes those blocks from there, when they were made for
// this package on this instrument. Nothing is moved or written here.
std::map<std::pair<int, std::int32_t>, std::string> PreviousLog(const AppState& app, const InstrumentPicture& pic,
                                                               const SerialPort& port) {
  const engine::LogOwner owner{app.PackageDigest, app.PackageSize, pic.FoundProductID, pic.SerialNumber};
  engine::InterruptedUpdate earlier = engine::ReadInterruptedUpdate(UpdateLogPath(app, port), pic);
  if (!earlier.identified || !(earlier.owner == owner)) return {};
  return std::move(earlier.blocks);
}

}  // namespace

PlanResult PlanCommand::Plan(engine::PlanAnswers answers) {
  PlanResult result;
  AppState& app = app_;
  if (app.PackagePath.empty()) return result;
  const PortSearch::Hold hold(search_);

  std::optional<std::string> text = update_.CheckPackage();
  if (!text) {
    result.status = PlanStatus::PackageRefused;
    return result;
  }
  app.ProgressWindowClosed = false;
  if (!connection_.ConnectToInstrument()) {
    result.status = PlanStatus::ConnectionFailed;
    return result;
  }

  engine::PlanInput input;
  input.settings = engine::Settings{app.ProductID};
  input.previous_log = PreviousLog(app_, pic_, port_);
  input.answers = answers;
  InstrumentBlocks blocks(link_);
  result.plan = engine::MakePlan(pic_, blocks, *text, input);
  result.status = PlanStatus::Planned;
  disconnection_.DisconnectAndReset();
  return result;
}

}  // namespace lagunor
