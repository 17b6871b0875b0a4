/*
 * Turns the program's records into nlohmann::json objects: the instrument picture, update summary,
 * current sections, update plans, signature checks and --check reports. Line turns an object into
 * text. Private helpers build shared pieces. Row serves both Instrument and the installed and
 * planned entries of a plan. Branch turns one plan branch into an object, which Plan extends with
 * the outcome and, for a question, with both branches. In the instrument, plan and current-section
 * objects, chip numbers become one-based and CRCs are masked to 16 bits, and enum values become
 * fixed lower-case strings.
 */
#include "app/cli/json_output.h"

#include <algorithm>
#include <cstdio>

#include "app/cli/instrument_info.h"
#include "platform/json_text.h"

namespace lagunor::cli::json {

using nlohmann::json;

// Reuses the text formatting, so --json and --info print versions alike.
std::string Version(const VersionTriple& v) { return FormatVersion(v); }

namespace {

json Row(const DatamapEntry& e) {
  // The name comes from SectionName(SectionID), not from the entry's own Name as in the text
  // report. The CRC keeps only its low 16 bits.
  return json{{"id", e.SectionID},   {"name", SectionName(e.SectionID)}, {"version", e.Version},
              {"start", e.StartBlock}, {"length", e.Length},             {"crc", e.CRC & 0xFFFF}};
}

// A missing entry becomes JSON null, so the "installed" and "planned" keys are present even when
// one side has no row.
json OptionalRow(const std::optional<DatamapEntry>& e) { return e ? Row(*e) : json(nullptr); }

const char* ButtonsName(MsgButtons b) {
  switch (b) {
    case MsgButtons::Ok: return "ok";
    case MsgButtons::YesNo: return "yes_no";
    case MsgButtons::OkCancel: return "ok_cancel";
  }
  // Reached only for a value outside the listed enumerators, which then reads as "ok"; AnswerName
  // falls back the same way.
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
    json box{{"caption", b.Caption}, {"text", b.Text}, {"buttons", ButtonsName(b.Buttons)}};
    // Only question boxes carry "answer", the answer that led to this branch.
    if (b.Question) box["answer"] = AnswerName(b.Answer);
    out.push_back(std::move(box));
  }
  return out;
}

}  // namespace

json Summary(const RunSummary& s) {
  // A version that is unknown becomes null.
  auto version = [](const std::optional<VersionTriple>& v) { return v ? json(Version(*v)) : json(nullptr); };
  return json{{"summary", SummaryLine(s)},
              {"code_version_before", version(s.CodeBefore)},
              {"code_version_after", s.AfterKnown ? version(s.CodeAfter) : json(nullptr)},
              {"vexa_version_before", version(s.VexaBefore)},
              {"vexa_version_after", s.AfterKnown ? version(s.VexaAfter) : json(nullptr)},
              {"blocks_written", s.BlocksWritten},
              {"duration_seconds", s.Seconds},
              {"verified", s.Verified}};
}

json Current(const engine::CurrentSections& current) {
  json held = json::array();
  for (const auto& h : current.Held) {
    // Chip indices are zero-based in the engine and one-based in the output.
    held.push_back(json{{"chip", h.Chip + 1},
                        {"id", h.ID},
                        {"name", h.Name},
                        {"version", h.Version},
                        {"crc", h.Crc & 0xFFFF},
                        {"blocks_written", h.BlocksWritten}});
  }
  return json{{"up_to_date", current.All}, {"held_sections", std::move(held)}};
}

namespace {

json Branch(const engine::PlanBranch& b) {
  json chips = json::array();
  for (const auto& c : b.Chips) {
    json sections = json::array();
    for (const auto& s : c.Sections) {
      sections.push_back(json{{"id", s.ID},
                              {"name", s.Name},
                              {"installed", OptionalRow(s.Installed)},
                              {"planned", OptionalRow(s.Planned)},
                              {"decision", s.Decision},
                              {"why", s.Why},
                              {"blocks_written", s.BlocksWritten}});
    }
    chips.push_back(json{{"chip", c.Chip + 1},
                         {"writes", c.Writes},
                         {"reads", c.Reads},
                         {"erase_unit_reads", c.EraseUnitReads},
                         {"datamap_blocks_written", c.DatamapBlocksWritten},
                         {"sections", std::move(sections)}});
  }
  json eots = json::array();
  for (const auto& e : b.Eots)
    eots.push_back(json{{"chip", e.Chip + 1}, {"pause_ms", e.PauseMs}, {"after_writes", e.AfterWrites}});
  // Plan overwrites "outcome" from the plan's kind; the value set here stands for a branch reached
  // as if_affirmative or if_cautious.
  json out{{"outcome", b.GoesAhead ? "update" : "refused"},
           {"boxes", Boxes(b.Boxes)},
           {"chips", std::move(chips)},
           {"eots", std::move(eots)},
           {"blocks", b.Blocks},
           {"estimated_seconds", b.EstimatedSeconds}};
  // update() merges "up_to_date" and "held_sections" into this object at its top level, replacing
  // any key of the same name.
  out.update(Current(b.Current));
  // Only a refused branch carries the message and whether the cancel left the instrument as it
  // was.
  if (!b.GoesAhead) {
    out["message"] = b.Message;
    out["clean_cancel"] = b.CleanCancel;
  }
  return out;
}

}  // namespace

json Instrument(const InstrumentPicture& pic) {
  json chips = json::array();
  const int n = pic.PresentChips();
  for (int i = 0; i < n; ++i) {
    const ChipRecord& c = pic.Chip(i);
    // An absent chip is written with just its number and "present": false.
    json chip{{"chip", i + 1}, {"present", c.Present}};
    if (c.Present) {
      json units = json::array();
      // Erase-unit sizes are listed one by one, not grouped as in the text report, with the count
      // clamped to between zero and the stored units.
      const int count = std::min<int>(std::max(c.EraseUnitCount, 0), static_cast<int>(c.EraseUnits.size()));
      for (int u = 0; u < count; ++u) units.push_back(c.EraseUnits[static_cast<std::size_t>(u)].Size);
      json rows = json::array();
      const int entries = std::min<int>(std::max(c.EntryCount, 0), static_cast<int>(c.Entries.size()));
      for (int k = 0; k < entries; ++k) {
        const DatamapEntry& e = c.Entries[static_cast<std::size_t>(k)];
        json row = Row(e);
        // Only version and serial-number rows get "value", since RowValue is empty for every other
        // row.
        if (std::string value = RowValue(e); !value.empty()) row["value"] = std::move(value);
        rows.push_back(std::move(row));
      }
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
              {"vexa_version_present", HasVexaVersion(pic)},
              {"chips", std::move(chips)}};
}

json Plan(const engine::UpdatePlan& plan) {
  json out = Branch(plan.Branch);
  switch (plan.Kind) {
    case engine::UpdatePlan::Kind::Update: out["outcome"] = "update"; break;
    case engine::UpdatePlan::Kind::Refused: out["outcome"] = "refused"; break;
    case engine::UpdatePlan::Kind::Question: {
      out["outcome"] = "question";
      json questions = json::array();
      for (const auto& b : plan.Branch.Boxes)
        if (b.Question) questions.push_back(json{{"caption", b.Caption}, {"text", b.Text}, {"buttons", ButtonsName(b.Buttons)}});
      out["questions"] = std::move(questions);
      // Branch is the outcome of the answers given, and Other is the outcome of the opposite
      // answers. So with affirmative answers, Branch becomes if_affirmative and Other becomes
      // if_cautious; otherwise they swap. This case dereferences Other, so a Question plan must
      // carry it.
      const bool yes_first = plan.Answers == engine::PlanAnswers::Affirmative;
      out["answered"] = yes_first ? "affirmative" : "cautious";
      out["if_affirmative"] = Branch(yes_first ? plan.Branch : *plan.Other);
      out["if_cautious"] = Branch(yes_first ? *plan.Other : plan.Branch);
      break;
    }
  }
  return out;
}

json Signature(const package::OriginCheck& origin) {
  using package::SignatureVerdict;
  const package::SignatureCheck& s = origin.Signature;
  // A verdict not listed below leaves the status at "missing".
  const char* status = "missing";
  switch (s.Verdict) {
    case SignatureVerdict::kValid: status = "valid"; break;
    case SignatureVerdict::kMissing: status = "missing"; break;
    case SignatureVerdict::kMalformed: status = "malformed"; break;
    case SignatureVerdict::kUnknownKey: status = "unknown_key"; break;
    case SignatureVerdict::kBad: status = "bad"; break;
    case SignatureVerdict::kUnsupported: status = "unsupported"; break;
  }
  // Empty path and key id become null. The trusted comment is written only when the signature
  // checks as valid.
  json out{{"status", status},
           {"file", s.SignaturePath.empty() ? json(nullptr) : json(s.SignaturePath)},
           {"key_id", s.KeyId.empty() ? json(nullptr) : json(s.KeyId)},
           {"trusted_comment", s.Valid() ? json(s.TrustedComment) : json(nullptr)},
           {"trusted_keys_installed", origin.KeysInstalled}};
  if (!s.Reason.empty()) out["reason"] = s.Reason;
  // The file and its reason are joined into one string.
  if (!origin.BadKeyFile.empty()) out["bad_key_file"] = origin.BadKeyFile + ": " + origin.BadKeyReason;
  return out;
}

json Check(const CheckReport& r) {
  json out{{"schema", kCheckSchema}, {"ok", r.Ok}};
  if (!r.Ok) {
    out["message"] = r.Message;
    // Line and record are written only when the error has a line. record_kind is added as a
    // one-character string only when an ErrorKind is set.
    if (r.ErrorLine > 0) {
      out["line"] = r.ErrorLine;
      out["record"] = r.ErrorRecord;
      if (r.ErrorKind != 0) out["record_kind"] = std::string(1, r.ErrorKind);
    }
  }
  if (!r.Sha256.empty()) out["sha256"] = r.Sha256;
  if (r.Origin) out["signature"] = Signature(*r.Origin);
  // Summary and section details are written only for a package that passed, even when they were
  // filled.
  if (r.Ok && r.Summary) {
    out["format_version"] = r.Summary->FormatVersion;
    out["type"] = std::string(package::PackageTypeName(r.Summary->Type));
    out["records"] = json{{"W", r.Summary->WRecords}, {"M", r.Summary->MRecords}, {"N", r.Summary->NRecords}};
    out["data_blocks"] = r.Summary->DataBlocks;
  }
  if (r.Ok && r.Detail) {
    out["product_id"] = r.Detail->ProductId ? json(*r.Detail->ProductId) : json(nullptr);
    // True only when --product-id was given and the package carries a product identifier to
    // compare it with.
    out["product_checked"] = r.ProductIdGiven.has_value() && r.Detail->ProductId.has_value();
    json sections = json::array();
    for (const auto& row : r.Detail->Records) {
      sections.push_back(json{{"kind", std::string(1, row.Kind)},
                              {"line", row.Line},
                              {"id", row.Id},
                              {"name", row.Name},
                              {"chip", row.Chip},
                              {"start", row.Start},
                              {"length", row.Length},
                              {"version", row.Version}});
    }
    out["sections"] = std::move(sections);
  }
  return out;
}

// The newline ends each document, so every object takes one line of output.
std::string Line(const nlohmann::json& document) { return JsonText(document) + "\n"; }

}  // namespace lagunor::cli::json
