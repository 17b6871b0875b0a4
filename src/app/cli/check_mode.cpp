#include "app/cli/check_mode.h"

#include <ostream>

#include "app/cli/exit_codes.h"
#include "package/first_items.h"
#include "package/validator.h"

namespace lagunor::cli {

int RunCheckMode(const CliOptions& options, std::ostream& out) {
  using namespace lagunor::package;

  const FirstItemsResult first = CheckFirstItems(options.CheckPath, options.ProductId);
  if (first.Verdict == FirstItemsVerdict::kUnreadable) {
    out << ValidationFailedText(first.Reason, "\n") << '\n';
    return kExitPackageRefused;
  }
  if (!first.Ok()) {
    out << MessageFor(first, "").Text << '\n';
    return kExitPackageRefused;
  }

  bool bad = false;
  std::string reason;
  PackageSummary summary;
  Validate(options.CheckPath, bad, reason, &summary);
  if (bad) {
    out << ValidationFailedText(reason, "\n") << '\n';
    return kExitPackageRefused;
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
