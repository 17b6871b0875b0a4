#pragma once
// Signed packages. A package X.pkg may carry a detached signature
// X.pkg.minisig in minisign's format, made by its maker with the stock
// minisign tool; the maker's public keys (minisign *.pub files) are installed
// in a "trusted-keys" folder. Ed25519 is verified by package/ed25519.h, the
// hashes (BLAKE2b-512, SHA-512, SHA-256) come from libgcrypt.
//
// minisign's files are text lines:
//   public key:  "untrusted comment: ..." / base64("Ed" + key ID (8) + key (32))
//   signature:   "untrusted comment: ..." / base64(algorithm (2) + key ID (8) + signature (64))
//                "trusted comment: TEXT"  / base64(signature over (signature (64) + TEXT))
// Algorithm "ED" signs the BLAKE2b-512 hash of the file, "Ed" (legacy) the
// file itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/done.h"

namespace lagunor::package {

using KeyId = std::array<std::uint8_t, 8>;

// A key ID as minisign prints it (in the public key's comment line): the
// eight bytes read as a little-endian number, in upper-case hex without
// leading zeros.
std::string KeyIdText(const KeyId& id);

struct PublicKey {
  KeyId Id{};
  std::array<std::uint8_t, 32> Key{};
};

struct SignatureFile {
  bool Prehashed = true;  // "ED"; false for legacy "Ed"
  KeyId Id{};
  std::array<std::uint8_t, 64> Signature{};
  std::string TrustedComment;
  std::array<std::uint8_t, 64> GlobalSignature{};
};

// The largest key and signature files read, and trusted comment (as
// minisign's own); anything longer is malformed.
inline constexpr std::size_t kMaxKeyFileSize = 4096;
inline constexpr std::size_t kMaxSignatureFileSize = 65536;
inline constexpr std::size_t kMaxTrustedComment = 8192;
// Legacy (Ed) signatures sign the package itself; they are checked only for
// packages up to this size, prehashed (ED) ones for any package.
inline constexpr std::size_t kMaxSignedMessage = 60000;

// Parsers of the two file formats: not done, with a reason (a short phrase a
// user can act on), when the text is not such a file. A public key must be
// a canonically encoded point of the curve, not of small order.
struct ParsedKey {
  Done Result;
  PublicKey Key;
};
struct ParsedSignature {
  Done Result;
  SignatureFile Signature;
};
ParsedKey ParsePublicKey(std::string_view text);
ParsedSignature ParseSignature(std::string_view text);

// Ed25519 (pure) verification of `message` against `key`, strict as
// ed25519::Verify: false for a key that is not usable, a non-canonical s or
// R, or an R of small order.
bool VerifyEd25519(const std::array<std::uint8_t, 32>& key, std::string_view message,
                   const std::array<std::uint8_t, 64>& signature);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// Decodes standard base64 with padding; nothing on any other character, a
// wrong padding or a length that is not a multiple of four.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// The trusted keys: every *.pub file in the given folders (missing folders
// are skipped), in name order per folder.
struct TrustedKeys {
  std::vector<PublicKey> Keys;
  std::vector<std::string> Files;  // the file each key was read from
  // A key file that could not be read or is not a minisign public key:
  // its path and why. Trust is then meant but cannot be given.
  std::string BadFile;
  std::string BadFileReason;
  // That file (or folder) could not be read at all; otherwise it was read
  // and is not a minisign public key.
  bool BadFileUnreadable = false;
  // Whether any key file is installed (a bad one counts).
  bool Installed() const { return !Keys.empty() || !BadFile.empty(); }
};
TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders);

// The signature beside a package: `package_path` + ".minisig".
std::string SignaturePathFor(const std::string& package_path);

// What the signature beside a package says about it.
enum class SignatureVerdict {
  kValid,       // by one of the keys given
  kMissing,     // no signature file
  kMalformed,   // the signature file cannot be read or is not a minisign signature
  kUnknownKey,  // well formed, by a key not among those given
  kBad,         // by a key given, but the package or the trusted comment does not match
  kUnsupported, // by a key given, but a legacy signature of a package too large to check
};

struct SignatureCheck {
  SignatureVerdict Verdict = SignatureVerdict::kMissing;
  std::string SignaturePath;
  std::string KeyId;           // the signer's key ID (as printed) once the file is read
  std::string TrustedComment;  // signed with the signature; kValid only
  bool Prehashed = false;
  std::string Reason;          // kMalformed, kBad and kUnsupported: why
  bool Valid() const { return Verdict == SignatureVerdict::kValid; }
};

// Checks `signature_text` (the whole .minisig file) against `package`, the
// exact bytes that are checked and written, and `keys`.
SignatureCheck CheckSignatureText(std::string_view package, std::string_view signature_text,
                                  const std::vector<PublicKey>& keys);
// The same with the signature file read from `signature_path`; kMissing
// when nothing is there.
SignatureCheck CheckSignatureFile(std::string_view package, const std::string& signature_path,
                                  const std::vector<PublicKey>& keys);

namespace detail {
// Readies libgcrypt once (every use goes through it first).
void InitCrypto();
}  // namespace detail

}  // namespace lagunor::package
