#pragma once
// The text of `lagunor-update-cli --plan`.
#include <string>

#include "engine/plan.h"

namespace lagunor::cli {

std::string DescribePlan(const engine::UpdatePlan& plan);

}  // namespace lagunor::cli
