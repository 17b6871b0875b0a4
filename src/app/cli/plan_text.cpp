#include "app/cli/plan_text.h"

#include "app/cli/format.h"
#include "shell/dialogs.h"

namespace lagunor::cli {

namespace {

std::string Row(const std::optional<DatamapEntry>& e) {
  if (!e) return "-";
  if (IsIdentitySection(e->SectionID)) return Format("%d.%d.%d", e->Version, e->StartBlock, e->Length);
  if (e->Length <= 0) return Format("v%d", e->Version);
  return Format("v%d %d-%d", e->Version, e->StartBlock, e->StartBlock + e->Length - 1);
}

// Block numbers as runs: "16-21, 248-249".
std::string Runs(const std::vector<std::int32_t>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? std::to_string(blocks[i]) : std::to_string(blocks[i]) + "-" + std::to_string(blocks[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

std::string Boxes(const std::vector<engine::PlanBox>& boxes, const char* indent) {
  std::string out;
  for (const auto& b : boxes) {
    out += std::string(indent) + "[" + b.caption + "] " + DisplayLines(b.text) + "\n";
  }
  return out;
}

std::string Branch(const engine::PlanBranch& b, const char* indent) {
  std::string out;
  if (!b.goes_ahead) {
    out += std::string(indent) + "The update would stop before writing anything:\n";
    out += Boxes(b.boxes, (std::string(indent) + "  ").c_str());
    if (!b.clean_cancel) out += std::string(indent) + "  (reported as a failed upload)\n";
    return out;
  }
  for (const auto& c : b.chips) {
    if (c.sections.empty() && c.writes.empty() && c.reads.empty()) continue;
    out += Format("%sChip %d: %zu block%s to write, %zu read (%zu to fill erase units)\n", indent, c.chip + 1,
                  c.writes.size(), c.writes.size() == 1 ? "" : "s", c.reads.size(), c.erase_unit_reads.size());
    out += std::string(indent) + "  writes: " + Runs(c.writes) + "\n";
    if (!c.reads.empty()) out += std::string(indent) + "  reads:  " + Runs(c.reads) + "\n";
    for (const auto& s : c.sections) {
      out += Format("%s  %-20s %3d  %-16s -> %-16s %-7s %s\n", indent, s.name.c_str(), s.id, Row(s.installed).c_str(),
                    Row(s.planned).c_str(), s.decision.c_str(), s.why.c_str());
    }
  }
  for (const auto& e : b.eots) {
    out += Format("%sLoader rewrite: end of transmission to chip %d after %zu blocks, then %d ms for it to run\n",
                  indent, e.chip + 1, e.after_writes, e.pause_ms);
  }
  if (b.current.held.empty()) {
    out += std::string(indent) + "Held already at the same version and CRC: none\n";
  } else {
    out += std::string(indent) + "Held already at the same version and CRC:";
    const char* sep = " ";
    for (const auto& h : b.current.held) {
      out += Format("%s%s (chip %d, section %d, v%d, CRC %04X)", sep, h.name.c_str(), h.chip + 1, h.id, h.version,
                    h.crc & 0xFFFF);
      sep = ", ";
    }
    out += "\n";
  }
  if (b.current.all) {
    out += std::string(indent) +
           "Already up to date: the update would change no datamap row (--skip-if-current writes nothing)\n";
  }
  out += Format("%sTotal: %lld block%s to write, %zu end%s of transmission; about %.1f s at 115200 baud\n", indent,
                static_cast<long long>(b.blocks), b.blocks == 1 ? "" : "s", b.eots.size(),
                b.eots.size() == 1 ? "" : "s", b.estimated_seconds);
  return out;
}

}  // namespace

std::string DescribePlan(const engine::UpdatePlan& plan) {
  switch (plan.kind) {
    case engine::UpdatePlan::Kind::Update:
      return "Plan: the update would go ahead.\n" + Boxes(plan.branch.boxes, "  ") + Branch(plan.branch, "");
    case engine::UpdatePlan::Kind::Refused:
      return "Plan: the update would be refused.\n" + Branch(plan.branch, "");
    case engine::UpdatePlan::Kind::Question:
      break;
  }
  const bool yes_first = plan.answers == engine::PlanAnswers::Affirmative;
  const engine::PlanBranch& yes = yes_first ? plan.branch : *plan.other;
  const engine::PlanBranch& no = yes_first ? *plan.other : plan.branch;
  std::string out = "Plan: the update would ask:\n";
  for (const auto& b : plan.branch.boxes)
    if (b.question) out += "  [" + b.caption + "] " + DisplayLines(b.text) + "\n";
  out += "If answered Yes/OK:\n" + Branch(yes, "  ");
  out += "If answered No/Cancel:\n" + Branch(no, "  ");
  return out;
}

}  // namespace lagunor::cli
