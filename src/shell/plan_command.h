#pragma once
// The plan command: what the update would do to the connected instrument,
// decided as the update decides it, with nothing written.
#include "engine/plan.h"
#include "instrument/chip_table.h"
#include "instrument/connection.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "shell/app_state.h"

namespace lagunor {

class InstrumentSession;
class PortSearch;
class UpdateCommand;

enum class PlanStatus {
  NothingToDo,       // no package configured
  PackageRefused,    // the update's package checks refused it
  ConnectionFailed,  // not found, cancelled, wrong product, empty datamap
  Planned,           // `plan` holds the plan
};

struct PlanResult {
  PlanStatus Status = PlanStatus::NothingToDo;
  engine::UpdatePlan Plan;
};

// What the plan of an update on the connected instrument takes: the
// configured product, what an earlier run of this update on this port that
// did not complete listed, and how questions are answered.
engine::PlanInput PlanInputFor(const AppState& app, const InstrumentPicture& pic, const SerialPort& port,
                               const package::Package& package, engine::PlanAnswers answers);

class PlanCommand {
 public:
  PlanCommand(AppState& app, const InstrumentPicture& pic, Link& link, const SerialPort& port, UpdateCommand& update,
              InstrumentSession& session, PortSearch& search)
      : app_(app), pic_(pic), link_(link), port_(port), update_(update), session_(session), search_(search) {}
  // Checks the package, connects, reads what the plan needs and lets the
  // instrument go. Questions the update would ask are planned both ways,
  // `answers` naming the branch the result leads with.
  PlanResult Plan(engine::PlanAnswers answers);

 private:
  AppState& app_;
  const InstrumentPicture& pic_;
  Link& link_;
  const SerialPort& port_;
  UpdateCommand& update_;
  InstrumentSession& session_;
  PortSearch& search_;
};

}  // namespace lagunor
