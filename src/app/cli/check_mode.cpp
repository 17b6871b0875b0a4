#include "app/cli/check_mode.h"

#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include "app/cli/exit_codes.h"
#include "app/cli/format.h"
#include "app/cli/json_output.h"
#include "app/review/review.h"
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

// The list of `items`, separated by commas.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Where trusted keys were looked for, the key files found and the one whose
// key made the signature valid.
std::string TrustedKeysText(const OriginCheck& origin) {
  std::string out = "looked in " + (origin.KeyFolders.empty() ? std::string("no folder") : Joined(origin.KeyFolders));
  out += origin.KeyFiles.empty() ? "; none installed" : "; installed: " + Joined(origin.KeyFiles);
  if (!origin.BadKeyFile.empty()) out += "; unusable: " + origin.BadKeyFile + " (" + origin.BadKeyReason + ")";
  if (!origin.KeyFiles.empty()) out += "; used: " + (origin.SignerKeyFile.empty() ? "none" : origin.SignerKeyFile);
  return out;
}

nlohmann::json TrustedKeysJson(const OriginCheck& origin) {
  using nlohmann::json;
  return json{{"folders", origin.KeyFolders},
              {"files", origin.KeyFiles},
              {"used", origin.SignerKeyFile.empty() ? json(nullptr) : json(origin.SignerKeyFile)},
              {"unusable", origin.BadKeyFile.empty() ? json(nullptr)
                                                     : json(origin.BadKeyFile + ": " + origin.BadKeyReason)}};
}

// The product line of the summary.
std::string ProductText(const CliOptions& options, const PackageSummary& summary, const ValidationDetail& detail) {
  if (!detail.ProductId) {
    return "none (format version " + std::to_string(summary.FormatVersion) + " has no product ID line)";
  }
  if (options.ProductId) {
    return std::to_string(*detail.ProductId) + " (checked: --product-id " + std::to_string(*options.ProductId) + ")";
  }
  return std::to_string(*detail.ProductId) + " (not checked: give --product-id to check it)";
}

// The earlier release --against names, checked as far as a comparison
// needs: read whole and well formed.
struct Earlier {
  std::string Sha256;
  std::string Problem;  // why it cannot be compared with
  Validation Checked;
};

Earlier ReadEarlier(const std::string& path) {
  Earlier e;
  Snapshot read = ReadSnapshot(path);
  if (!read.Result) {
    e.Problem = read.Result.Reason;
    return e;
  }
  e.Sha256 = Sha256Hex(read.Text);
  e.Checked = ValidateText(std::move(read.Text), WithDetail::kYes);
  if (e.Checked.Refused) {
    e.Problem = "it is refused: " + e.Checked.Reason;
    const ValidationDetail& d = e.Checked.Detail;
    if (d.ErrorLine > 0) {
      json::CheckReport where;
      where.ErrorLine = d.ErrorLine;
      where.ErrorRecord = d.ErrorRecord;
      where.ErrorKind = d.ErrorKind;
      e.Problem += " (" + Where(where) + ")";
    }
  }
  return e;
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
  const OriginCheck* origin = nullptr;

  // What follows a refusal's message in text: the digest once the package
  // was read, and where its trust came from once that was checked.
  const auto RefusalTail = [&] {
    std::string tail;
    if (!report.Sha256.empty()) tail += "SHA-256: " + report.Sha256 + "\n";
    if (origin != nullptr) {
      tail += "Signature: " + SignatureText(*origin) + "\n";
      tail += "Trusted keys: " + TrustedKeysText(*origin) + "\n";
    }
    return tail;
  };
  const auto AddTrustedKeys = [&](nlohmann::json& doc) {
    if (origin != nullptr) doc["trusted_keys"] = TrustedKeysJson(*origin);
  };
  const auto Refused = [&](const std::string& message) {
    report.Ok = false;
    report.Message = message;
    if (options.Json) {
      nlohmann::json doc = json::Check(report);
      AddTrustedKeys(doc);
      out << json::Line(doc);
    } else {
      out << TerminalText(message) << '\n';
      if (const std::string where = Where(report); !where.empty()) out << where << '\n';
      out << TerminalText(RefusalTail());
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
    report.Sha256 = Sha256Hex(snapshot);
  }
  if (!first.Ok()) {
    if (first.Verdict != FirstItemsVerdict::kNotFound) {
      report.ErrorLine = FirstItemLine(snapshot.substr(0, 4096), first.Verdict);
      report.ErrorRecord = 0;
    }
    return Refused(MessageFor(first, "", "\n").Text);
  }

  // Its origin, as the update checks it: with a trusted key installed, only
  // a package signed by one of them passes.
  const std::string program = ProgramFolder();
  const OriginCheck checked_origin =
      CheckOrigin(options.CheckPath, snapshot, TrustedKeyFolders({DataFolderFor(program), program}));
  origin = &checked_origin;
  report.Origin = origin;

  // The format is checked whatever the origin says: a draft the maker has
  // not signed yet gets its format errors listed all the same.
  const Validation checked = ValidateText(std::move(snapshot), WithDetail::kYes);
  const PackageSummary& summary = checked.Summary;
  const ValidationDetail& detail = checked.Detail;
  report.Summary = &summary;
  report.Detail = &detail;
  if (checked.Refused) {
    report.ErrorLine = detail.ErrorLine;
    report.ErrorRecord = detail.ErrorRecord;
    report.ErrorKind = detail.ErrorKind;
  }
  const std::string format_message =
      checked.Refused ? ValidationFailedText(checked.Reason, "\n", checked.Defect) : "";
  const bool origin_refused = origin->Refused();
  const std::string origin_message = origin_refused ? OriginRefusal(*origin).Text : "";

  if (checked.Refused && !origin_refused) return Refused(format_message);
  if (checked.Refused) {
    // Both: the format's defect first, then the origin's refusal.
    report.Ok = false;
    report.Message = origin_message;
    if (options.Json) {
      nlohmann::json doc = json::Check(report);
      doc["format_ok"] = false;
      doc["format_message"] = format_message;
      AddTrustedKeys(doc);
      out << json::Line(doc);
    } else {
      out << TerminalText(format_message) << '\n';
      if (const std::string where = Where(report); !where.empty()) out << where << '\n';
      out << TerminalText(RefusalTail() + origin_message) << '\n';
    }
    return kExitPackageRefused;
  }

  // Well formed: the review, then (refused for its origin) the refusal.
  const review::Review facts = review::ReviewPackage(*checked.Checked);
  std::optional<Earlier> earlier;
  if (!options.AgainstPath.empty()) earlier = ReadEarlier(options.AgainstPath);
  const bool compared = earlier && earlier->Problem.empty();
  const auto changes = [&] { return review::Compare(*earlier->Checked.Checked, *checked.Checked); };

  int code = kExitSuccess;
  if (origin_refused) {
    code = kExitPackageRefused;
  } else if (earlier && !compared) {
    code = kExitSnapshotUnreadable;
  }

  if (options.Json) {
    // The document of a good package, with the verdict made good.
    report.Ok = true;
    nlohmann::json doc = json::Check(report);
    doc["format_ok"] = true;
    if (origin_refused) {
      doc["ok"] = false;
      doc["message"] = origin_message;
    }
    AddTrustedKeys(doc);
    doc["brings"] = review::BringsJson(facts.Versions);
    review::AddFactsToRows(doc["sections"], facts);
    if (earlier) {
      if (compared) {
        doc["against"] = review::ChangesJson(changes(), *earlier->Checked.Checked, *checked.Checked,
                                             options.AgainstPath, earlier->Sha256);
      } else {
        doc["against"] = nlohmann::json{{"path", options.AgainstPath}, {"problem", earlier->Problem}};
        if (!earlier->Sha256.empty()) doc["against"]["sha256"] = earlier->Sha256;
      }
    }
    out << json::Line(doc);
    return code;
  }

  review::SummaryInput in;
  in.FormatOnly = origin_refused;
  in.Summary = &summary;
  in.Detail = &detail;
  in.Facts = &facts;
  in.Sha256 = report.Sha256;
  in.Product = ProductText(options, summary, detail);
  in.Signature = SignatureText(*origin);
  in.TrustedKeys = TrustedKeysText(*origin);
  // Names and the trusted comment come from the package: written out for
  // the terminal.
  out << TerminalText(review::SummaryText(in));
  if (earlier) {
    if (compared) {
      out << TerminalText(review::ChangesText(changes(), *earlier->Checked.Checked, *checked.Checked,
                                              options.AgainstPath, earlier->Sha256));
    } else {
      out << TerminalText("Cannot compare with " + options.AgainstPath + ": " + earlier->Problem) << '\n';
    }
  }
  if (origin_refused) out << TerminalText(origin_message) << '\n';
  return code;
}

}  // namespace lagunor::cli
