/*
 * Builds the list of trusted-key folders, runs the signature check for one package and turns its
 * outcome into a refusal message or a one-line status. CheckOrigin loads the keys, checks the
 * ".minisig" beside the package path against the in-memory bytes and, on a valid signature, finds
 * the file whose key signed; OriginRefusal and OriginStatusText read only that result.
 */
#include "package/origin.h"

#include <algorithm>

namespace lagunor::package {

namespace {
constexpr const char* kErrorUpdating = "Error updating";
}

// Each entry is joined to the folder name directly, so it must already end in a separator; empty
// entries are skipped and a repeated folder appears once, in first-seen order.
std::vector<std::string> TrustedKeyFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& f : folders) {
    if (f.empty()) continue;
    std::string folder = f + kTrustedKeysFolder;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

OriginCheck CheckOrigin(const std::string& package_path, std::string_view package,
                        const std::vector<std::string>& key_folders) {
  OriginCheck out;
  const TrustedKeys keys = LoadTrustedKeys(key_folders);
  out.KeysInstalled = keys.Installed();
  out.BadKeyFile = keys.BadFile;
  out.BadKeyReason = keys.BadFileReason;
  out.BadKeyUnreadable = keys.BadFileUnreadable;
  out.Signature = CheckSignatureFile(package, SignaturePathFor(package_path), keys.Keys);
  out.KeyFolders = key_folders;
  out.KeyFiles = keys.Files;
  if (out.Signature.Valid()) {
    // LoadTrustedKeys fills Keys and Files in pairs, so index i names the file of key i; the first
    // file whose printed key ID equals the signer's is taken.
    for (std::size_t i = 0; i < keys.Keys.size() && i < keys.Files.size(); ++i) {
      if (KeyIdText(keys.Keys[i].Id) == out.Signature.KeyId) {
        out.SignerKeyFile = keys.Files[i];
        break;
      }
    }
  }
  return out;
}

PackageMessage OriginRefusal(const OriginCheck& origin) {
  const SignatureCheck& s = origin.Signature;
  // Unless the signature is valid, an unusable key file outranks the verdict, since that file may
  // hold the signer's key; a signature by an unknown key then reports the broken file.
  if (!origin.BadKeyFile.empty() && s.Verdict != SignatureVerdict::kValid) {
    const char* what = origin.BadKeyUnreadable ? "cannot be read" : "is not a usable public key";
    return {"Firmware update file cannot be checked: a trusted key file " + std::string(what) + ". (" +
                origin.BadKeyFile + ": " + origin.BadKeyReason + ")",
            kErrorUpdating, true};
  }
  switch (s.Verdict) {
    case SignatureVerdict::kValid:
      return {};
    case SignatureVerdict::kMissing:
      return {"Firmware update file is not signed. (No signature file " + s.SignaturePath + ")", kErrorUpdating,
              true};
    case SignatureVerdict::kUnknownKey:
      return {"Firmware update file is signed by an unknown key. (Key ID " + s.KeyId +
                  " is not one of the trusted keys)",
              kErrorUpdating, true};
    case SignatureVerdict::kBad:
      return {"Firmware update file does not match its signature. (" + s.Reason + ")", kErrorUpdating, true};
    case SignatureVerdict::kMalformed:
      return {"Firmware update file's signature file is malformed. (" + s.SignaturePath + ": " + s.Reason + ")",
              kErrorUpdating, true};
    case SignatureVerdict::kUnsupported:
      return {"Firmware update file's signature cannot be checked. (" + s.Reason + ")", kErrorUpdating, true};
  }
  return {};
}

std::string OriginStatusText(const OriginCheck& origin) {
  const SignatureCheck& s = origin.Signature;
  switch (s.Verdict) {
    case SignatureVerdict::kValid:
      return "Package signed by key " + s.KeyId + " (" + s.TrustedComment + ")";
    case SignatureVerdict::kMissing:
      return origin.KeysInstalled ? "Package not signed" : "";
    case SignatureVerdict::kUnknownKey:
      // Without installed keys the key list is empty, so every well-formed signature ends here;
      // the text then says it was not checked.
      return origin.KeysInstalled ? "Package signed by unknown key " + s.KeyId
                                  : "Package signed by key " + s.KeyId + ", not checked: no trusted key installed";
    case SignatureVerdict::kBad:
      return "Package signature by key " + s.KeyId + " does not match: " + s.Reason;
    case SignatureVerdict::kMalformed:
      return "Package signature file malformed: " + s.Reason;
    case SignatureVerdict::kUnsupported:
      return "Package signature by key " + s.KeyId + " cannot be checked: " + s.Reason;
  }
  return "";
}

}  // namespace lagunor::package
