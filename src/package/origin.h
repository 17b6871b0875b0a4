#pragma once
// Where a package comes from: with a trusted key installed, only a package
// signed by one of them is written; without, a signature beside the package
// is checked and reported, and an unsigned package goes ahead as ever.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/first_items.h"
#include "package/signature.h"

namespace lagunor::package {

// The folder of trusted keys inside a folder (the data folder, the program's
// folder); `folder` ends in a separator or is empty.
inline constexpr const char* kTrustedKeysFolder = "trusted-keys";
std::vector<std::string> TrustedKeyFolders(const std::vector<std::string>& folders);

// What the origin check found.
struct OriginCheck {
  // Where trusted keys were looked for, the key files read there (in the
  // order they were read) and the one whose key made the signature valid.
  std::vector<std::string> KeyFolders;
  std::vector<std::string> KeyFiles;
  std::string SignerKeyFile;
  bool KeysInstalled = false;
  std::string BadKeyFile;  // a trusted key file that cannot be used, and why
  std::string BadKeyReason;
  bool BadKeyUnreadable = false;  // it cannot be read (else it is no public key)
  SignatureCheck Signature;
  // Refused: only with trusted keys installed, when the package has no
  // valid signature by one of them. A key file that cannot be used is named
  // then: it may be the signer's.
  bool Refused() const { return KeysInstalled && !Signature.Valid(); }
};

// Checks the signature beside `package_path` against `package` (the bytes
// that are checked and written) and the keys in `key_folders`.
OriginCheck CheckOrigin(const std::string& package_path, std::string_view package,
                        const std::vector<std::string>& key_folders);

// The message box for a refused package (Refused() true).
PackageMessage OriginRefusal(const OriginCheck& origin);

// One line on the signature for a status line, a plan or a log: empty when
// the package has none and no key is installed.
std::string OriginStatusText(const OriginCheck& origin);

}  // namespace lagunor::package
