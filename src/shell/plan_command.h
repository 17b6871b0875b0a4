#pragma once
// The plan command: what the update would do to the connected instrument,
// decided as the update decides it, with nothing written.
#include "engine/plan.h"

namespace lagunor {

class Core;

enum class PlanStatus {
  NothingToDo,       // no package configured
  PackageRefused,    // the update's package checks refused it
  ConnectionFailed,  // not found, cancelled, wrong product, empty datamap
  Planned,           // `plan` holds the plan
};

struct PlanResult {
  PlanStatus status = PlanStatus::NothingToDo;
  engine::UpdatePlan plan;
};

// What the plan of an update on the connected instrument takes: the
// configured product, what an earlier run of this update on this port that
// did not complete listed, and how questions are answered.
engine::PlanInput PlanInputFor(const Core& core, const package::Package& package, engine::PlanAnswers answers);

class PlanCommand {
 public:
  explicit PlanCommand(Core& core) : c_(core) {}
  // Checks the package, connects, reads what the plan needs and lets the
  // instrument go. Questions the update would ask are planned both ways,
  // `answers` naming the branch the result leads with.
  PlanResult Plan(engine::PlanAnswers answers);

 private:
  Core& c_;
};

}  // namespace lagunor
