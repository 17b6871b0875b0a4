/*
 * Turns an engine::UpdatePlan into the text that --plan prints. DescribePlan picks the layout from
 * the plan's kind: a plain update or a refusal shows one branch, and a question shows the question
 * boxes and then both branches, Yes/OK first. Branch does most of the work, listing each chip's
 * blocks as runs, its datamap rows before and after, the loader rewrites, the sections already
 * held and a total. Row and Runs format single values for it.
 */
#include "app/cli/plan_text.h"

#include "app/cli/format.h"
#include "shell/dialogs.h"

namespace lagunor::cli {

namespace {

// An absent entry shows as "-". Identity sections print their three numbers dotted. Other sections
// print a version, plus an inclusive block range when Length is positive: StartBlock 16 and Length
// 6 give "v3 16-21".
std::string Row(const std::optional<DatamapEntry>& e) {
  if (!e) return "-";
  if (IsIdentitySection(e->SectionID)) return Format("%d.%d.%d", e->Version, e->StartBlock, e->Length);
  if (e->Length <= 0) return Format("v%d", e->Version);
  return Format("v%d %d-%d", e->Version, e->StartBlock, e->StartBlock + e->Length - 1);
}

// Block numbers as runs: "16-21, 248-249".
std::string Runs(const std::vector<std::int32_t>& blocks) {
  std::string out;
  // Each pass extends j over consecutive numbers, so [16,17,18,248] gives "16-18, 248". Only
  // ascending neighbours join; unordered input just yields more single entries. An empty list
  // gives "none".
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
    out += std::string(indent) + "[" + b.Caption + "] " + DisplayLines(b.Text) + "\n";
  }
  return out;
}

std::string Branch(const engine::PlanBranch& b, const char* indent) {
  std::string out;
  // A branch that does not go ahead shows only the boxes that stop it. A stop that is not a clean
  // cancel is reported as a failed upload.
  if (!b.GoesAhead) {
    out += std::string(indent) + "The update would stop before writing anything:\n";
    out += Boxes(b.Boxes, (std::string(indent) + "  ").c_str());
    if (!b.CleanCancel) out += std::string(indent) + "  (reported as a failed upload)\n";
    return out;
  }
  for (const auto& c : b.Chips) {
    // A chip with no sections, writes or reads prints nothing. Chip numbers are 0-based in the
    // plan and shown 1-based.
    if (c.Sections.empty() && c.Writes.empty() && c.Reads.empty()) continue;
    out += Format("%sChip %d: %zu block%s to write, %zu read (%zu to fill erase units)\n", indent, c.Chip + 1,
                  c.Writes.size(), c.Writes.size() == 1 ? "" : "s", c.Reads.size(), c.EraseUnitReads.size());
    out += std::string(indent) + "  writes: " + Runs(c.Writes) + "\n";
    if (!c.Reads.empty()) out += std::string(indent) + "  reads:  " + Runs(c.Reads) + "\n";
    for (const auto& s : c.Sections) {
      out += Format("%s  %-20s %3d  %-16s -> %-16s %-7s %s\n", indent, s.Name.c_str(), s.ID, Row(s.Installed).c_str(),
                    Row(s.Planned).c_str(), s.Decision.c_str(), s.Why.c_str());
    }
  }
  for (const auto& e : b.Eots) {
    out += Format("%sLoader rewrite: end of transmission to chip %d after %zu blocks, then %d ms for it to run\n",
                  indent, e.Chip + 1, e.AfterWrites, e.PauseMs);
  }
  if (b.Current.Held.empty()) {
    out += std::string(indent) + "Held already at the same version and CRC: none\n";
  } else {
    out += std::string(indent) + "Held already at the same version and CRC:";
    const char* sep = " ";
    for (const auto& h : b.Current.Held) {
      // The CRC is masked to 16 bits so that it always prints as four hex digits.
      out += Format("%s%s (chip %d, section %d, v%d, CRC %04X)", sep, h.Name.c_str(), h.Chip + 1, h.ID, h.Version,
                    h.Crc & 0xFFFF);
      sep = ", ";
    }
    out += "\n";
  }
  if (b.Current.All) {
    out += std::string(indent) +
           "Already up to date: the update would change no datamap row (--skip-if-current writes nothing)\n";
  }
  out += Format("%sTotal: %lld block%s to write, %zu end%s of transmission; about %.1f s at 115200 baud\n", indent,
                static_cast<long long>(b.Blocks), b.Blocks == 1 ? "" : "s", b.Eots.size(),
                b.Eots.size() == 1 ? "" : "s", b.EstimatedSeconds);
  return out;
}

}  // namespace

std::string DescribePlan(const engine::UpdatePlan& plan) {
  switch (plan.Kind) {
    case engine::UpdatePlan::Kind::Update:
      // An update prints all of its branch's boxes first, while a question lists only its question
      // boxes.
      return "Plan: the update would go ahead.\n" + Boxes(plan.Branch.Boxes, "  ") + Branch(plan.Branch, "");
    case engine::UpdatePlan::Kind::Refused:
      return "Plan: the update would be refused.\n" + Branch(plan.Branch, "");
    case engine::UpdatePlan::Kind::Question:
      break;
  }
  // plan.Branch is the branch for the answers the plan was made with, so it is the Yes branch only
  // when those answers were affirmative. In the Question case plan.Other is dereferenced
  // unchecked, so it must hold the other branch.
  const bool yes_first = plan.Answers == engine::PlanAnswers::Affirmative;
  const engine::PlanBranch& yes = yes_first ? plan.Branch : *plan.Other;
  const engine::PlanBranch& no = yes_first ? *plan.Other : plan.Branch;
  std::string out = "Plan: the update would ask:\n";
  for (const auto& b : plan.Branch.Boxes)
    if (b.Question) out += "  [" + b.Caption + "] " + DisplayLines(b.Text) + "\n";
  out += "If answered Yes/OK:\n" + Branch(yes, "  ");
  out += "If answered No/Cancel:\n" + Branch(no, "  ");
  return out;
}

}  // namespace lagunor::cli
