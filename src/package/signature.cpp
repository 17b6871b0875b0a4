/*
 * Reads minisign public keys and detached signatures and verifies a package against them, decoding
 * base64 and printing key IDs along the way. LoadTrustedKeys scans each folder for .pub files,
 * parses each into an ID and an Ed25519 point, and keeps the first file that fails.
 * CheckSignatureFile reads the .minisig beside a package under a size limit and passes it to
 * CheckSignatureText, which parses it, picks the key with the same ID, hashes the package with
 * BLAKE2b-512 when prehashed, and verifies the package signature before the signature over the
 * trusted comment. Every hash goes through InitCrypto first.
 */
#include "package/signature.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "package/ed25519.h"
#include "package/file_source.h"
#include "platform/file_path.h"

namespace lagunor::package {

namespace detail {

// libgcrypt is used for hashing only: no secret memory.
void InitCrypto() {
  // The function-local static runs the lambda once per process; when libgcrypt has already been
  // marked initialized, its setup is left as it is.
  static const bool ready = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // The version check comes first, then secure memory is turned off and initialization is
      // marked finished, in that order.
      gcry_check_version(GCRYPT_VERSION);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
}

}  // namespace detail

namespace {

using detail::InitCrypto;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A last line without a line feed is kept, and a final line feed adds no empty line: "a\nb\n"
  // gives two lines, "a\n\nb" three.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Returns -1 for any character outside the standard alphabet, '=' included; DecodeBase64 treats
// padding itself.
int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// A base64 line decoded, or why it is not one of the size wanted.
struct DecodedLine {
  Done Result;
  std::vector<std::uint8_t> Bytes;
};

// A base64 line that must decode to exactly `size` bytes.
DecodedLine DecodeExactly(std::string_view line, std::size_t size, const char* what) {
  std::optional<std::vector<std::uint8_t>> bytes = DecodeBase64(line);
  // The reason names the line by `what`, e.g. "the key line has 41 bytes instead of 42".
  if (!bytes) return {Done::No(std::string("the ") + what + " is not valid base64"), {}};
  if (bytes->size() != size) {
    return {Done::No(std::string("the ") + what + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                     std::to_string(size)),
            {}};
  }
  return {Done::Yes(), std::move(*bytes)};
}

// A small file's text, or why it could not be read.
struct SmallFile {
  Done Result;
  std::string Text;
  bool TooLong = false;  // read, and longer than the limit
};

// Reads at most `limit` bytes; not done, with the reason, when the file
// cannot be read or is longer.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit) {
  FileSource f;
  if (!f.Open(path)) return {Done::No(f.Error()), {}};
  // The buffer holds one byte beyond the limit, so a file over the limit is detected after reading
  // limit+1 bytes, without reading the rest.
  std::string text(limit + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const std::ptrdiff_t n = f.Read(text.data() + have, text.size() - have);
    if (n < 0) return {Done::No(f.Error()), {}};
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // TooLong lets LoadTrustedKeys report an oversized key file as not a public key rather than as
  // unreadable.
  if (have > limit) return {Done::No("longer than " + std::to_string(limit) + " bytes"), {}, true};
  text.resize(have);
  return {Done::Yes(), std::move(text)};
}

// FileSource's reasons speak of the package; these files are not packages.
std::string FileReason(std::string reason) {
  const std::string_view package = "the package file";
  const std::string_view package_cap = "Package file";
  const std::string_view package_path = "Package path";
  // Only the first occurrence of each phrase is replaced.
  for (const auto& [from, to] : {std::pair{package, std::string_view("the file")},
                                 std::pair{package_cap, std::string_view("File")},
                                 std::pair{package_path, std::string_view("Path")}}) {
    const std::size_t at = reason.find(from);
    if (at != std::string::npos) reason.replace(at, from.size(), to);
  }
  return reason;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are walked from last to first so the little-endian number prints most significant digit
  // first: bytes 01 00 00 00 00 00 00 00 give "0000000000000001", trimmed to "1".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 15];
  }
  // minisign prints the number without leading zeros.
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  // Decodes four characters at a time into 24 bits; '=' is taken only in the last group at
  // position 2 or 3, so "QQ==" yields one byte and "QUI=" two. An empty text yields no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = text[i + static_cast<std::size_t>(k)];
      if (ch == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Rejects a letter after '=', e.g. "QQ=Q".
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = Base64Value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // The bits that padding drops must be zero (one encoding per value).
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) return std::nullopt;
  }
  return out;
}

ParsedKey ParsePublicKey(std::string_view text) {
  const auto refused = [](std::string reason) { return ParsedKey{Done::No(std::move(reason)), {}}; };
  PublicKey key;
  // Lines past the second are ignored; only the comment prefix of the first line is checked.
  if (text.size() > kMaxKeyFileSize) {
    return refused("longer than " + std::to_string(kMaxKeyFileSize) + " bytes");
  }
  const auto lines = Lines(text);
  if (lines.size() < 2) {
    return refused("not a minisign public key (two lines expected)");
  }
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return refused("not a minisign public key (the first line must begin with \"untrusted comment: \")");
  }
  // 42 bytes are 2 for the algorithm, 8 for the ID and 32 for the key; the exact size makes the
  // fixed offsets below stay in range.
  const DecodedLine line = DecodeExactly(lines[1], 42, "key line");
  if (!line.Result) return refused(line.Result.Reason);
  const std::vector<std::uint8_t>& bytes = line.Bytes;
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    return refused("unknown key algorithm (not Ed25519)");
  }
  std::copy_n(bytes.begin() + 2, 8, key.Id.begin());
  std::copy_n(bytes.begin() + 10, 32, key.Key.begin());
  // The point is checked when the key is loaded, so a weak key is reported as a bad key file
  // rather than later as a failed signature.
  switch (ed25519::CheckPoint(key.Key)) {
    case ed25519::PointDefect::kNone:
      break;
    case ed25519::PointDefect::kNotCanonical:
      return refused("not a usable Ed25519 public key (not canonically encoded)");
    case ed25519::PointDefect::kNotOnCurve:
      return refused("not a usable Ed25519 public key (not a point of the curve)");
    case ed25519::PointDefect::kSmallOrder:
      return refused("not a usable Ed25519 public key (a point of small order)");
  }
  return {Done::Yes(), key};
}

ParsedSignature ParseSignature(std::string_view text) {
  const auto refused = [](std::string reason) { return ParsedSignature{Done::No(std::move(reason)), {}}; };
  SignatureFile signature;
  if (text.size() > kMaxSignatureFileSize) {
    return refused("longer than " + std::to_string(kMaxSignatureFileSize) + " bytes");
  }
  const auto lines = Lines(text);
  // Lines past the fourth are ignored.
  if (lines.size() < 4) {
    return refused("not a minisign signature (four lines expected)");
  }
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return refused("not a minisign signature (the first line must begin with \"untrusted comment: \")");
  }
  // 74 bytes are 2 for the algorithm, 8 for the ID and 64 for the signature.
  const DecodedLine line = DecodeExactly(lines[1], 74, "signature line");
  if (!line.Result) return refused(line.Result.Reason);
  const std::vector<std::uint8_t>& bytes = line.Bytes;
  // Case decides the mode: "ED" is prehashed, "Ed" legacy.
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.Prehashed = true;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.Prehashed = false;
  } else {
    return refused("unknown signature algorithm (neither ED nor Ed)");
  }
  std::copy_n(bytes.begin() + 2, 8, signature.Id.begin());
  std::copy_n(bytes.begin() + 10, 64, signature.Signature.begin());
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return refused("no trusted comment (the third line must begin with \"trusted comment: \")");
  }
  // The comment is the rest of the third line, without its line end; these exact bytes are what
  // the global signature covers.
  signature.TrustedComment.assign(lines[2].substr(kTrusted.size()));
  if (signature.TrustedComment.size() > kMaxTrustedComment) {
    return refused("the trusted comment is longer than " + std::to_string(kMaxTrustedComment) + " bytes");
  }
  const DecodedLine global = DecodeExactly(lines[3], 64, "trusted comment's signature");
  if (!global.Result) return refused(global.Result.Reason);
  std::copy_n(global.Bytes.begin(), 64, signature.GlobalSignature.begin());
  return {Done::Yes(), std::move(signature)};
}

bool VerifyEd25519(const std::array<std::uint8_t, 32>& key, std::string_view message,
                   const std::array<std::uint8_t, 64>& signature) {
  return ed25519::Verify(key, message, signature);
}

// Hashes with libgcrypt and prints each byte as two hex digits, high nibble first.
std::string Sha256Hex(std::string_view bytes) {
  InitCrypto();
  unsigned char hash[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, hash, bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  TrustedKeys out;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::error_code ec;
    // A missing path, a plain file or an error from the check skips the folder without noting a
    // bad file.
    if (!fs::is_directory(FilePath(folder), ec)) continue;
    std::vector<fs::path> files;
    // Listing stops at the first error; files found before it are still read. The extension is
    // lower-cased in ASCII, so "KEY.PUB" counts.
    for (fs::directory_iterator it(FilePath(folder), ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = PathText(it->path().extension());
      std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      if (ext == ".pub") files.push_back(it->path());
    }
    // Only the first problem of the whole load is kept; a listing error marks the folder
    // unreadable.
    if (ec && out.BadFile.empty()) {
      out.BadFile = folder;
      out.BadFileReason = "the folder cannot be listed: " + ec.message();
      out.BadFileUnreadable = true;
    }
    // Sorting gives name order within a folder; since the first key with a matching ID is used
    // later, folder order and then name order decide between duplicate IDs.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const SmallFile read = ReadSmallFile(PathText(file), kMaxKeyFileSize);
      std::string reason;
      if (!read.Result) {
        reason = FileReason(read.Result.Reason);
      } else if (ParsedKey parsed = ParsePublicKey(read.Text); parsed.Result) {
        out.Keys.push_back(parsed.Key);
        out.Files.push_back(file.string());
        continue;
      } else {
        reason = std::move(parsed.Result.Reason);
      }
      if (out.BadFile.empty()) {
        out.BadFile = PathText(file);
        out.BadFileReason = reason;
        // Unreadable only when reading failed for a reason other than size; an oversized file or a
        // parse failure counts as not a public key.
        out.BadFileUnreadable = !read.Result && !read.TooLong;
      }
    }
  }
  return out;
}

std::string SignaturePathFor(const std::string& package_path) { return package_path + ".minisig"; }

SignatureCheck CheckSignatureText(std::string_view package, std::string_view signature_text,
                                  const std::vector<PublicKey>& keys) {
  SignatureCheck out;
  ParsedSignature parsed = ParseSignature(signature_text);
  if (!parsed.Result) {
    out.Verdict = SignatureVerdict::kMalformed;
    out.Reason = std::move(parsed.Result.Reason);
    return out;
  }
  const SignatureFile& sig = parsed.Signature;
  out.KeyId = KeyIdText(sig.Id);
  out.Prehashed = sig.Prehashed;
  // Only the first key with the signature's ID is tried.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.Id == sig.Id; });
  if (key == keys.end()) {
    out.Verdict = SignatureVerdict::kUnknownKey;
    return out;
  }
  // A legacy signature covers the raw package, so one over 60000 bytes is refused before any
  // verification.
  if (!sig.Prehashed && package.size() > kMaxSignedMessage) {
    out.Verdict = SignatureVerdict::kUnsupported;
    out.Reason = "a legacy (Ed) signature can be checked only for packages up to " +
                 std::to_string(kMaxSignedMessage) + " bytes; sign it in minisign's default mode";
    return out;
  }
  std::string_view message = package;
  unsigned char hash[64];
  // Prehashed mode verifies the 64-byte BLAKE2b-512 digest instead of the package; `message` then
  // points into `hash`, which lives to the end of the function.
  if (sig.Prehashed) {
    InitCrypto();
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, hash, package.data(), package.size());
    message = std::string_view(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (!VerifyEd25519(key->Key, message, sig.Signature)) {
    out.Verdict = SignatureVerdict::kBad;
    out.Reason = "the package is not the one that was signed";
    return out;
  }
  // The global signature covers the 64 signature bytes followed by the comment text, so an altered
  // comment fails even when the package matches.
  std::string global(reinterpret_cast<const char*>(sig.Signature.data()), sig.Signature.size());
  global += sig.TrustedComment;
  if (!VerifyEd25519(key->Key, global, sig.GlobalSignature)) {
    out.Verdict = SignatureVerdict::kBad;
    out.Reason = "the trusted comment is not the one that was signed";
    return out;
  }
  out.Verdict = SignatureVerdict::kValid;
  out.TrustedComment = sig.TrustedComment;
  return out;
}

SignatureCheck CheckSignatureFile(std::string_view package, const std::string& signature_path,
                                  const std::vector<PublicKey>& keys) {
  SignatureCheck out;
  out.SignaturePath = signature_path;
  std::error_code ec;
  // An error from exists() also counts as no file, giving kMissing.
  if (!std::filesystem::exists(FilePath(signature_path), ec)) {
    out.Verdict = SignatureVerdict::kMissing;
    return out;
  }
  const SmallFile read = ReadSmallFile(signature_path, kMaxSignatureFileSize);
  // A signature file that exists but cannot be read, or exceeds 65536 bytes, is reported as
  // kMalformed.
  if (!read.Result) {
    out.Reason = FileReason(read.Result.Reason);
    out.Verdict = SignatureVerdict::kMalformed;
    return out;
  }
  // CheckSignatureText builds a fresh result without the path, so the path is set again after it.
  out = CheckSignatureText(package, read.Text, keys);
  out.SignaturePath = signature_path;
  return out;
}

}  // namespace lagunor::package
