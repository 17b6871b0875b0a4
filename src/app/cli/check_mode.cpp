#include "app/cli/check_mode.h"

#include <ostream>
#include <sstream>

#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "app/cli/json_output.h"
#include "host/program_folder.h"
#include "package/first_items.h"
#include "package/origin.h"
#include "package/snapshot.h"
#include "package/validator.h"
#include "shell/startup.h"

namespace lagunor::cli {

namespace {

using namespace lagunor::package;

// Where a defect is, in words: "At line 12, in record 2 (W)".
std::string Where(const json::CheckReport& r) {
  if (r.ErrorLine <= 0) return "";
  std::string out = "At line " + std::to_string(r.ErrorLine) + ", ";
  if (r.ErrorRecord <= 0) return out + "in the header";
  out += "in record " + std::to_string(r.ErrorRecord);
  if (r.ErrorKind != 0) out += std::string(" (") + r.ErrorKind + ")";
  return out;
}

// The line a first item stands on: item 1 on the first line, item 2 on the
// first line too when a comma ends item 1, else on the next line.
std::int64_t FirstItemLine(const std::string& snapshot_start, FirstItemsVerdict verdict) {
  if (verdict == FirstItemsVerdict::kNoFileVersion || verdict == FirstItemsVerdict::kVersionTooNew) return 1;
  const std::size_t lf = snapshot_start.find('\n');
  return snapshot_start.substr(0, lf).find(',') != std::string::npos ? 1 : 2;
}

std::string Rows(const ValidationDetail& d) {
  std::string out = Format("%6s %6s  %-4s %5s  %-24s %4s %6s %6s %8s\n", "Record", "Line", "Kind", "ID", "Name",
                           "Chip", "Start", "Length", "Version");
  for (std::size_t i = 0; i < d.Records.size(); ++i) {
    const RecordRow& r = d.Records[i];
    out += Format("%6zu %6lld  %-4c %5lld  %-24s %4lld %6lld %6lld %8lld\n", i + 1, static_cast<long long>(r.Line),
                  r.Kind, static_cast<long long>(r.Id), r.Name.c_str(), static_cast<long long>(r.Chip),
                  static_cast<long long>(r.Start), static_cast<long long>(r.Length),
                  static_cast<long long>(r.Version));
  }
  return out;
}

}  // namespace

std::string SignatureText(const package::OriginCheck& origin) {
  const package::SignatureCheck& s = origin.Signature;
  if (s.Valid()) return "signed by key " + s.KeyId + ", trusted comment: " + s.TrustedComment;
  const std::string status = package::OriginStatusText(origin);
  if (!status.empty()) return status;
  return "none (no trusted key installed)";
}

int RunCheckMode(const CliOptions& options, std::ostream& out) {
  json::CheckReport report;
  report.ProductIdGiven = options.ProductId;

  const auto Refused = [&](const std::string& message) {
    report.Ok = false;
    report.Message = message;
    if (options.Json) {
      out << json::Line(json::Check(report));
    } else {
      out << TerminalText(message) << '\n';
      if (const std::string where = Where(report); !where.empty()) out << where << '\n';
    }
    return kExitPackageRefused;
  };

  const FirstItemsResult first = CheckFirstItems(options.CheckPath, options.ProductId);
  if (first.Verdict == FirstItemsVerdict::kUnreadable) return Refused(ValidationFailedText(first.Reason, "\n"));

  std::string snapshot;
  if (first.Verdict != FirstItemsVerdict::kNotFound) {
    Snapshot read = ReadSnapshot(options.CheckPath);
    if (!read.Result) return Refused(ValidationFailedText(read.Result.Reason, "\n"));
    snapshot = std::move(read.Text);
  }
  if (!first.Ok()) {
    if (first.Verdict != FirstItemsVerdict::kNotFound) {
      report.ErrorLine = FirstItemLine(snapshot.substr(0, 4096), first.Verdict);
      report.ErrorRecord = 0;
    }
    return Refused(MessageFor(first, "", "\n").Text);
  }
  report.Sha256 = Sha256Hex(snapshot);

  // Its origin, as the update checks it: with a trusted key installed, only
  // a package signed by one of them passes.
  const std::string program = ProgramFolder();
  const OriginCheck origin =
      CheckOrigin(options.CheckPath, snapshot, TrustedKeyFolders({DataFolderFor(program), program}));
  report.Origin = &origin;
  if (origin.Refused()) return Refused(OriginRefusal(origin).Text);

  const Validation checked = ValidateText(std::move(snapshot), WithDetail::kYes);
  const PackageSummary& summary = checked.Summary;
  const ValidationDetail& detail = checked.Detail;
  report.Summary = &summary;
  report.Detail = &detail;
  if (checked.Refused) {
    report.ErrorLine = detail.ErrorLine;
    report.ErrorRecord = detail.ErrorRecord;
    report.ErrorKind = detail.ErrorKind;
    return Refused(ValidationFailedText(checked.Reason, "\n", checked.Defect));
  }

  report.Ok = true;
  if (options.Json) {
    out << json::Line(json::Check(report));
    return kExitSuccess;
  }
  // Names and the trusted comment come from the package: written out for
  // the terminal.
  std::ostringstream text;
  const auto records = summary.WRecords + summary.MRecords + summary.NRecords;
  text << "Package OK\n"
      << "Format version " << summary.FormatVersion << ", type " << PackageTypeName(summary.Type)
      << ", " << records << (records == 1 ? " record" : " records") << " (W " << summary.WRecords
      << ", M " << summary.MRecords << ", N " << summary.NRecords << "), " << summary.DataBlocks
      << (summary.DataBlocks == 1 ? " data block" : " data blocks") << '\n';
  text << "SHA-256: " << report.Sha256 << '\n';
  text << "Product ID: ";
  if (!detail.ProductId) {
    text << "none (format version " << summary.FormatVersion << " has no product ID line)\n";
  } else if (options.ProductId) {
    text << *detail.ProductId << " (checked: --product-id " << *options.ProductId << ")\n";
  } else {
    text << *detail.ProductId << " (not checked: give --product-id to check it)\n";
  }
  text << "Signature: " << SignatureText(origin) << '\n';
  if (!detail.Records.empty()) text << Rows(detail);
  out << TerminalText(text.str());
  return kExitSuccess;
}

}  // namespace lagunor::cli
