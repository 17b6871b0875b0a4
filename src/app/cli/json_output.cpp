#include "app/cli/json_output.h"

#include <algorithm>
#include <cstdio>

#include "app/cli/instrument_info.h"

namespace lagunor::cli::json {

using nlohmann::json;

std::string Version(const VersionTriple& v) { return FormatVersion(v); }

namespace {

json Row(const DatamapEntry& e) {
  return json{{"id", e.SectionID},   {"name", SectionName(e.SectionID)}, {"version", e.Version},
              {"start", e.StartBlock}, {"length", e.Length},             {"crc", e.CRC & 0xFFFF}};
}

json OptionalRow(const std::optional<DatamapEntry>& e) { return e ? Row(*e) : json(nullptr); }

const char* ButtonsName(MsgButtons b) {
  switch (b) {
    case MsgButtons::Ok: return "ok";
    case MsgButtons::YesNo: return "yes_no";
    case MsgButtons::OkCancel: return "ok_cancel";
  }
  return "ok";
}

const char* AnswerName(MsgAnswer a) {
  switch (a) {
    case MsgAnswer::Ok: return "ok";
    case MsgAnswer::Cancel: return "cancel";
    case MsgAnswer::Yes: return "yes";
    case MsgAnswer::No: return "no";
  }
  return "ok";
}

json Boxes(const std::vector<engine::PlanBox>& boxes) {
  json out = json::array();
  for (const auto& b : boxes) {
    json box{{"caption", b.caption}, {"text", b.text}, {"buttons", ButtonsName(b.buttons)}};
    if (b.question) box["answer"] = AnswerName(b.answer);
    out.push_back(std::move(box));
  }
  return out;
}

json Branch(const engine::PlanBranch& b) {
  json chips = json::array();
  for (const auto& c : b.chips) {
    json sections = json::array();
    for (const auto& s : c.sections) {
      sections.push_back(json{{"id", s.id},
                              {"name", s.name},
                              {"installed", OptionalRow(s.installed)},
                              {"planned", OptionalRow(s.planned)},
                              {"decision", s.decision},
                              {"why", s.why},
                              {"blocks_written", s.blocks_written}});
    }
    chips.push_back(json{{"chip", c.chip + 1},
                         {"writes", c.writes},
                         {"reads", c.reads},
                         {"erase_unit_reads", c.erase_unit_reads},
                         {"datamap_blocks_written", c.datamap_blocks_written},
                         {"sections", std::move(sections)}});
  }
  json eots = json::array();
  for (const auto& e : b.eots)
    eots.push_back(json{{"chip", e.chip + 1}, {"pause_ms", e.pause_ms}, {"after_writes", e.after_writes}});
  json out{{"outcome", b.goes_ahead ? "update" : "refused"},
           {"boxes", Boxes(b.boxes)},
           {"chips", std::move(chips)},
           {"eots", std::move(eots)},
           {"blocks", b.blocks},
           {"estimated_seconds", b.estimated_seconds}};
  if (!b.goes_ahead) {
    out["message"] = b.message;
    out["clean_cancel"] = b.clean_cancel;
  }
  return out;
}

}  // namespace

json Instrument(const InstrumentPicture& pic) {
  json chips = json::array();
  const int n = pic.PresentChips();
  for (int i = 0; i < n; ++i) {
    const ChipRecord& c = pic.Chip(i);
    json chip{{"chip", i + 1}, {"present", c.Present}};
    if (c.Present) {
      json units = json::array();
      const int count = std::min<int>(std::max(c.EraseUnitCount, 0), static_cast<int>(c.EraseUnits.size()));
      for (int u = 0; u < count; ++u) units.push_back(c.EraseUnits[static_cast<std::size_t>(u)].Size);
      json rows = json::array();
      const int entries = std::min<int>(std::max(c.EntryCount, 0), static_cast<int>(c.Entries.size()));
      for (int k = 0; k < entries; ++k) rows.push_back(Row(c.Entries[static_cast<std::size_t>(k)]));
      chip["blocks"] = c.BlockCount;
      chip["datamap_start"] = c.DatamapStart;
      chip["datamap_blocks"] = c.DatamapBlocks;
      chip["takes_eot"] = c.TakesEot;
      chip["erase_unit_bytes"] = std::move(units);
      chip["datamap"] = std::move(rows);
    }
    chips.push_back(std::move(chip));
  }
  return json{{"product_id", pic.FoundProductID},
              {"serial_number", pic.SerialNumber},
              {"code_version", Version(pic.CodeVersion)},
              {"vexa_version", Version(pic.VexaVersion)},
              {"chips", std::move(chips)}};
}

json Plan(const engine::UpdatePlan& plan) {
  json out = Branch(plan.branch);
  switch (plan.kind) {
    case engine::UpdatePlan::Kind::Update: out["outcome"] = "update"; break;
    case engine::UpdatePlan::Kind::Refused: out["outcome"] = "refused"; break;
    case engine::UpdatePlan::Kind::Question: {
      out["outcome"] = "question";
      json questions = json::array();
      for (const auto& b : plan.branch.boxes)
        if (b.question) questions.push_back(json{{"caption", b.caption}, {"text", b.text}, {"buttons", ButtonsName(b.buttons)}});
      out["questions"] = std::move(questions);
      const bool yes_first = plan.answers == engine::PlanAnswers::Affirmative;
      out["answered"] = yes_first ? "affirmative" : "cautious";
      out["if_affirmative"] = Branch(yes_first ? plan.branch : *plan.other);
      out["if_cautious"] = Branch(yes_first ? *plan.other : plan.branch);
      break;
    }
  }
  return out;
}

json Check(bool ok, const std::string& message, const package::PackageSummary* summary) {
  json out{{"schema", kCheckSchema}, {"ok", ok}};
  if (!ok) out["message"] = message;
  if (ok && summary) {
    out["format_version"] = summary->FormatVersion;
    out["type"] = std::string(package::PackageTypeName(summary->Type));
    out["records"] = json{{"W", summary->WRecords}, {"M", summary->MRecords}, {"N", summary->NRecords}};
    out["data_blocks"] = summary->DataBlocks;
  }
  return out;
}

std::string Line(const nlohmann::json& document) { return document.dump() + "\n"; }

}  // namespace lagunor::cli::json
