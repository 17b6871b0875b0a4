// lagunor-pack: the maker's side. Makes an update package from a release's
// manifest and its image files, checks it as the update will, writes it and
// (with --sign) signs it with minisign.
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/pack/builder.h"
#include "app/pack/manifest.h"
#include "app/pack/signing.h"
#include "app/review/review.h"
#include "package/signature.h"

namespace {

namespace fs = std::filesystem;
using namespace lagunor;
using namespace lagunor::pack;

// Values returned by Run and main. An exception escaping Run ends with 70, which is not in this
// list.
enum ExitCode : int {
  kWritten = 0,
  kRefused = 2,     // the manifest, an image or the package it makes is refused
  kNotSigned = 3,   // --sign: the package could not be signed; nothing was written
  kUsage = 64,
  kCannotWrite = 73,
};

// Shown as the help footer. It must agree with ExitCode by hand.
constexpr const char* kExitHelp =
    "Exit codes:\n"
    "  0   the package is written (and signed, with --sign)\n"
    "  2   refused: the manifest, an image file, or the package it makes (the\n"
    "      reason names the section and what the update would refuse)\n"
    "  3   --sign: the package could not be signed; nothing was written\n"
    "  64  usage error\n"
    "  73  the package cannot be written\n";

// A manifest is read only up to 1 MiB (1048576 bytes).
constexpr std::uint64_t kMaxManifest = 1 << 20;

// Filled by CLI11 in main. Each empty string means the option was not given, and a non-empty
// SecretKey means --sign.
struct Options {
  std::string Manifest;
  std::string Output;
  std::string SecretKey;
  std::string PublicKey;
  std::string TrustedComment;
  bool DryRun = false;
};

// Returns `code`, so callers can report and exit in one `return Fail(...)`.
int Fail(int code, const std::string& what) {
  std::cerr << "lagunor-pack: " << what << '\n';
  return code;
}

// Whether `path` lies in `folder` itself.
bool Beside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return p.parent_path() == f;
}

// False when either file does not exist yet. equivalent() matches the same file under different
// names or through links.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// The stream's state is read after close, so a failure while flushing also counts as a failed
// write.
bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

// Renames over an existing file, where the system lets a rename replace one
// and where it does not.
bool MoveOver(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    fs::remove(to, ec);
    fs::rename(from, to, ec);
  }
  return !ec;
}

// The manifest's trusted_comment comes first. Example: code version "2.1" and product 7 give
// "Lagunor firmware 2.1, product 7". No code version and no product give "Lagunor package".
std::string DefaultComment(const Manifest& m) {
  if (!m.TrustedComment.empty()) return m.TrustedComment;
  const std::string code = CodeVersionOf(m);
  const std::string product = m.ProductId ? ", product " + std::to_string(*m.ProductId) : "";
  return code.empty() ? "Lagunor package" + product : "Lagunor firmware " + code + product;
}

// Steps in order: read and parse the manifest, check the output and key options, build and check
// the package, write it under a temporary name, sign that file, rename both into place, then print
// the summary. Every refusal before the renames leaves the existing package and signature as they
// were.
int Run(const Options& o) {
  std::string text;
  if (Done d = ReadFileWhole(o.Manifest, text, kMaxManifest); !d) return Fail(kRefused, "the manifest: " + d.Reason);
  // A bare manifest name gives an empty folder, so its relative paths are taken from the current
  // folder.
  const std::string folder = fs::path(o.Manifest).parent_path().string();
  ManifestRead read = ParseManifest(text, folder);
  if (!read.Result) return Fail(kRefused, o.Manifest + ": " + read.Result.Reason);
  const Manifest& m = read.Value;

  // -o wins over the manifest's "output".
  const std::string output = !o.Output.empty() ? o.Output : m.Output;
  if (output.empty() && !o.DryRun) return Fail(kUsage, "no package to write: give -o FILE, or \"output\" in the manifest");
  if (!output.empty()) {
    // Checked before building, so the package can never be written over the manifest or over any
    // section's image.
    if (SameFile(output, o.Manifest)) return Fail(kUsage, output + " is the manifest itself");
    for (const SectionSpec& s : m.Sections) {
      if (s.Image && SameFile(output, s.Image->Path))
        return Fail(kUsage, output + " is the image of " + SectionLabel(s));
    }
  }
  const bool sign = !o.SecretKey.empty();
  // Checked before any work, so a build without a way to start minisign fails at once.
  if (sign && !RunsMinisign()) {
    return Fail(kUsage, "--sign runs minisign, which this build does not start: make the package without --sign "
                        "and run the minisign command it prints");
  }
  if (sign && !o.DryRun) {
    std::error_code ec;
    if (!fs::is_regular_file(o.SecretKey, ec)) return Fail(kNotSigned, "no secret key file at " + o.SecretKey);
    // `output` is not empty here: without --dry-run an empty output has already returned.
    if (Beside(o.SecretKey, fs::absolute(output, ec).parent_path())) {
      return Fail(kNotSigned, "the secret key " + o.SecretKey + " lies beside the package, in the folder that is "
                              "shipped: keep it elsewhere");
    }
  }
  // The public key is read and parsed before building, so a bad key is a usage error before any
  // package is made.
  std::optional<package::PublicKey> public_key;
  if (!o.PublicKey.empty()) {
    std::string key_text;
    if (Done d = ReadFileWhole(o.PublicKey, key_text, package::kMaxKeyFileSize); !d)
      return Fail(kUsage, "the public key: " + d.Reason);
    package::ParsedKey parsed = package::ParsePublicKey(key_text);
    if (!parsed.Result) return Fail(kUsage, o.PublicKey + ": " + parsed.Result.Reason);
    public_key = parsed.Key;
  }

  // When Build refuses, Where is printed on a line of its own under the reason.
  const Built built = Build(m, DiskFiles());
  if (!built.Result) {
    std::cerr << "lagunor-pack: " << o.Manifest << ": refused: " << built.Result.Reason << '\n';
    if (!built.Where.empty()) std::cerr << built.Where << '\n';
    return kRefused;
  }

  // --trusted-comment wins over the manifest's trusted_comment, which wins over the default.
  const std::string comment = o.TrustedComment.empty() ? DefaultComment(m) : o.TrustedComment;
  // The file name the printed minisign command uses when nothing is written.
  const std::string shown = output.empty() ? std::string("PACKAGE") : output;
  std::string signature_line = "not signed";
  std::string after;
  if (!o.DryRun) {
    const std::string temporary = output + ".tmp";
    const std::string signature = package::SignaturePathFor(output);
    const std::string temporary_signature = signature + ".tmp";
    std::string old_bytes;
    // The size limit is the new package's length. An old file of a different size either fails to
    // read or cannot equal the new bytes, so only an identical old package passes the later
    // comparison.
    const bool replaced = ReadFileWhole(output, old_bytes, built.Text.size()).Ok;
    if (const fs::path parent = fs::path(output).parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);  // a folder that cannot be made shows as a file that cannot be written
    }
    // A partial temporary file is removed before the refusal.
    if (!WriteWhole(temporary, built.Text)) {
      std::error_code ec;
      fs::remove(temporary, ec);
      return Fail(kCannotWrite, "cannot write " + temporary);
    }
    // Removes both temporary files. Used on every failure after the temporary package exists.
    const auto discard = [&] {
      std::error_code ec;
      fs::remove(temporary, ec);
      fs::remove(temporary_signature, ec);
    };
    // The temporary file is signed before any rename, so a failed signing leaves the output
    // untouched.
    if (sign) {
      const std::vector<std::string> command =
          MinisignCommand({o.SecretKey, temporary, temporary_signature, comment});
      // The command goes to standard error because standard output carries the summary.
      std::cerr << "lagunor-pack: signing: " << CommandText(command) << '\n';
      if (Done d = RunCommand(command); !d) {
        discard();
        return Fail(kNotSigned, "not signed: " + d.Reason + "; nothing was written");
      }
      std::string sig_text;
      if (Done d = ReadFileWhole(temporary_signature, sig_text, package::kMaxSignatureFileSize); !d) {
        discard();
        return Fail(kNotSigned, "minisign wrote no signature: " + d.Reason + "; nothing was written");
      }
      // A failed check with no reason means the signature is well formed but made with a different
      // key ID.
      if (public_key) {
        const package::SignatureCheck check = package::CheckSignatureText(built.Text, sig_text, {*public_key});
        if (!check.Valid()) {
          discard();
          return Fail(kNotSigned, "the signature does not check against " + o.PublicKey + " (" +
                                      (check.Reason.empty() ? "key ID " + check.KeyId + " is another key's"
                                                            : check.Reason) +
                                      "); nothing was written");
        }
        signature_line = "signed by key " + check.KeyId + ", trusted comment: " + check.TrustedComment +
                         " (checked against " + o.PublicKey + ")";
      } else {
        // Without a public key the signature is only parsed, to report its key ID and trusted
        // comment.
        const package::ParsedSignature parsed = package::ParseSignature(sig_text);
        signature_line = parsed.Result ? "signed by key " + package::KeyIdText(parsed.Signature.Id) +
                                             ", trusted comment: " + parsed.Signature.TrustedComment +
                                             " (not checked: give --public-key to check it)"
                                       : "signed (its file does not read as a signature: " + parsed.Result.Reason + ")";
      }
    }
    // The package is renamed first. If the signature's rename then fails, the new package stays
    // written, as the message says.
    if (!MoveOver(temporary, output)) {
      discard();
      return Fail(kCannotWrite, "cannot write " + output);
    }
    if (sign) {
      if (!MoveOver(temporary_signature, signature)) {
        discard();
        return Fail(kCannotWrite, "the package is written, its signature cannot be: " + signature);
      }
    } else {
      // A signature beside the package is of the package this one replaces:
      // it stays only when the bytes are the same.
      std::error_code ec;
      // Only an old signature that no longer fits the new bytes is removed.
      if (fs::exists(signature, ec) && !(replaced && old_bytes == built.Text)) {
        fs::remove(signature, ec);
        // The remove's error decides between the warning and the notice.
        after += ec ? "Warning: " + signature + " signs the package this one replaced and could not be removed\n"
                    : "Removed " + signature + ": it signed the package this one replaced\n";
      } else if (fs::exists(signature, ec)) {
        signature_line = "as before (" + signature + " signs these very bytes)";
      }
    }
    std::cout << "Wrote " << output << " (" << built.Text.size() << " bytes)\n";
  }
  // Without --sign, the printed command names no -x path. It names no -s key unless one was given.
  if (!sign) after += "To sign it: " + CommandText(MinisignCommand({o.SecretKey, shown, "", comment})) + "\n";

  const package::Validation& checked = built.Checked;
  // ReviewPackage reads the checked package through the Checked pointer of the validation that
  // Build returned.
  const review::Review facts = review::ReviewPackage(*checked.Checked);
  review::SummaryInput in;
  in.Summary = &checked.Summary;
  in.Detail = &checked.Detail;
  in.Facts = &facts;
  in.Sha256 = package::Sha256Hex(built.Text);
  // A manifest below format version 8 has no product ID, so the summary says why none is shown.
  in.Product = checked.Detail.ProductId
                   ? std::to_string(*checked.Detail.ProductId)
                   : "none (format version " + std::to_string(checked.Summary.FormatVersion) +
                         " has no product ID line)";
  in.Signature = signature_line;
  // The summary comes first, then the notes gathered in `after` about removed signatures and how
  // to sign.
  std::cout << review::SummaryText(in) << after;
  return kWritten;
}

}  // namespace

// Parses the options with CLI11 and hands them to Run. Exceptions from Run end with code 70.
int main(int argc, char** argv) {
  CLI::App app{"Makes a Lagunor update package from a release's manifest and its image files (binary, Intel HEX, "
               "S-record), checks it as the update checks a package, writes it with CR LF line ends and prints "
               "what --check prints of it. The manifest's format: docs/package-format.md.",
               "lagunor-pack"};
  Options o;
  app.set_version_flag("--version", std::string("lagunor-pack ") + LAGUNOR_VERSION, "Print the program version and exit");
  app.footer(kExitHelp);
  app.add_option("manifest", o.Manifest, "The release's manifest (JSON, \"schema\": \"lagunor-pack/manifest/1\")")
      ->required()
      ->type_name("MANIFEST");
  app.add_option("-o,--output", o.Output,
                 "Write the package to FILE (default: the manifest's \"output\", taken from the manifest's folder); "
                 "written under FILE.tmp and renamed once it is checked")
      ->type_name("FILE");
  auto* sign = app.add_option("--sign", o.SecretKey,
                              "Sign the package with minisign and this secret key (minisign asks for its password); "
                              "writes FILE.minisig. The key is never copied, and one beside the package is refused. "
                              "Without --sign the minisign command is printed")
                   ->type_name("SECRET_KEY");
  app.add_option("--public-key", o.PublicKey,
                 "With --sign: the signing key's public key (minisign.pub); the signature is checked against it "
                 "before anything is written")
      ->type_name("PUB")
      ->needs(sign);
  app.add_option("--trusted-comment", o.TrustedComment,
                 "The signature's trusted comment (default: the manifest's \"trusted_comment\", else \"Lagunor "
                 "firmware <code version>, product <ID>\")")
      ->type_name("TEXT");
  app.add_flag("--dry-run", o.DryRun, "Make and check the package and print its summary; write nothing")
      ->excludes(sign);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the parse error. It returns 0 for help and version,
    // which then exit as kWritten.
    return app.exit(e) == 0 ? kWritten : kUsage;
  }
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::cerr << "lagunor-pack: internal error: " << e.what() << '\n';
    return 70;
  }
}
