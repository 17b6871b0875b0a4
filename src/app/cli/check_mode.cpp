#include "app/cli/check_mode.h"

#include <ostream>

#include "app/cli/exit_codes.h"
#include "app/cli/json_output.h"
#include "package/first_items.h"
#include "package/validator.h"

namespace lagunor::cli {

int RunCheckMode(const CliOptions& options, std::ostream& out) {
  using namespace lagunor::package;

  const auto Refused = [&](const std::string& message) {
    if (options.Json) {
      out << json::Line(json::Check(false, message, nullptr));
    } else {
      out << message << '\n';
    }
    return kExitPackageRefused;
  };

  const FirstItemsResult first = CheckFirstItems(options.CheckPath, options.ProductId);
  if (first.Verdict == FirstItemsVerdict::kUnreadable) return Refused(ValidationFailedText(first.Reason, "\n"));
  if (!first.Ok()) return Refused(MessageFor(first, "").Text);

  bool bad = false;
  std::string reason;
  PackageSummary summary;
  Validate(options.CheckPath, bad, reason, &summary);
  if (bad) return Refused(ValidationFailedText(reason, "\n"));

  if (options.Json) {
    out << json::Line(json::Check(true, "", &summary));
    return kExitSuccess;
  }
  const auto records = summary.WRecords + summary.MRecords + summary.NRecords;
  out << "Package OK\n"
      << "Format version " << summary.FormatVersion << ", type " << PackageTypeName(summary.Type)
      << ", " << records << (records == 1 ? " record" : " records") << " (W " << summary.WRecords
      << ", M " << summary.MRecords << ", N " << summary.NRecords << "), " << summary.DataBlocks
      << (summary.DataBlocks == 1 ? " data block" : " data blocks") << '\n';
  return kExitSuccess;
}

}  // namespace lagunor::cli
