#pragma once
// Machine-readable output of lagunor-update-cli (--json): one document for
// --info, --check and --plan, one object a line for the update. Field names
// are stable; every document and line carries "schema" with its version.
// docs/json/ holds a JSON Schema for each.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/plan.h"
#include "instrument/chip_table.h"
#include "package/origin.h"
#include "package/validator.h"
#include "shell/run_summary.h"

namespace lagunor::cli::json {

inline constexpr const char* kInfoSchema = "lagunor-update/info/1";
inline constexpr const char* kCheckSchema = "lagunor-update/check/1";
inline constexpr const char* kPlanSchema = "lagunor-update/plan/1";
inline constexpr const char* kEventSchema = "lagunor-update/event/1";
inline constexpr const char* kBackupSchema = "lagunor-update/backup/1";

// "1.02.03".
std::string Version(const VersionTriple& v);

// The instrument as read: identity values and every chip with its datamap.
nlohmann::json Instrument(const InstrumentPicture& pic);

// What an update writes that the instrument holds already: "up_to_date"
// and "held_sections" (the plan's branches and the update's "plan" event).
nlohmann::json Current(const engine::CurrentSections& current);

// The summary of an update, for its "outcome" event: "summary" (the line),
// the versions before and after, "blocks_written", "duration_seconds",
// "verified".
nlohmann::json Summary(const RunSummary& summary);

// A plan: "outcome" "update", "refused" or "question", and the branch the
// answers given lead to; with a question, both branches.
nlohmann::json Plan(const engine::UpdatePlan& plan);

// What --check found, as far as it got.
struct CheckReport {
  bool Ok = false;
  std::string Message;                          // why the package is refused
  std::int64_t ErrorLine = 0;                  // where, when known (0: nowhere)
  std::int64_t ErrorRecord = -1;               // 0: the header
  char ErrorKind = 0;
  std::string Sha256;                           // once the package was read
  std::optional<std::int32_t> ProductIdGiven;  // --product-id
  const package::OriginCheck* Origin = nullptr;
  const package::PackageSummary* Summary = nullptr;
  const package::ValidationDetail* Detail = nullptr;
};

// The --check verdict.
nlohmann::json Check(const CheckReport& report);

// A package's signature: "signature" of --check, the plan and the update's
// "plan" event.
nlohmann::json Signature(const package::OriginCheck& origin);

// One line of output: the document, compact, then a line break. Never
// throws: text that is not UTF-8 is written with U+FFFD in its place.
std::string Line(const nlohmann::json& document);

}  // namespace lagunor::cli::json
