// libFuzzer target for the signature and public key parsers and the
// signature check, all over the input as a file's text, in memory. The input
// is read three ways:
// - as a signature file, checked against kPackage and the one key kPublicKey;
// - as a public key file: a key that parses checks kPackage's two genuine
//   signatures (kSignatures, one prehashed "ED", one legacy "Ed"), relabelled
//   with the key's ID, through the whole check;
// - as a public key file followed by a signature file (split where a line
//   "untrusted comment: " begins after the first line): the signature checked
//   against kPackage with that key.
//
// Besides crashes, hangs and sanitizer reports it checks that
// - the check's verdict follows from the parse: malformed exactly when the
//   parser refuses the text (with the same reason), otherwise by an unknown
//   key exactly when the key ID is not the one key given;
// - a valid verdict carries the parsed trusted comment, and nothing is ever
//   valid without a key;
// - a key that parses has a key ID that prints as minisign prints it;
// - nothing is valid but kPackage's genuine signatures (kSignatures, under
//   any key ID) with kPublicKey's point: nobody else holds a secret key the
//   corpus was signed with, and a signature cannot be changed and stay
//   valid, so any other valid verdict is a forgery (a key of small order,
//   s + L, ...);
// - kPackage's genuine signatures are valid with kPublicKey's point under any
//   key ID, and with no other point.
// The seeds (fuzz/corpus/signature/) include signatures of kPackage by
// kPublicKey made with the stock minisign, in both modes, and crafted keys
// and signatures: points with a small x (2, 6, 7, 10, 2^64), keys of small
// order with signatures forged for them, s replaced by s + L.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "package/signature.h"

namespace {

using namespace lagunor::package;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key BEBFD1F0DE2245F6\n"
    "RWT2RSLe8NG/vvFLZRosAJweqYnNbXgTWgEPPJdAbXEA1g4Mb8qmHyXu\n";
constexpr std::string_view kPackage =
    "10\r\n16\r\nTYPE=UPGRADE\r\nN\r\n30\r\nSerial\r\nFALSE\r\n1\r\n1\r\n2\r\n3\r\n4\r\n";
// kPackage signed with kPublicKey's secret key by minisign: prehashed, legacy.
constexpr std::string_view kSignatures[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUT2RSLe8NG/vi20mEorDMR/XUIrkPKHjGgrCDj/ESouJDaJvJr6yKPvWqA9tBXGNXmzplZVZLL/y3W1ad/wu8Cfmo/A5ADrEgY=\n"
    "trusted comment: fuzz seed\n"
    "LqW+Sg1T8ElIV59YXhmVmric3V4HFMB5j9IKVS1NTFrfRa/XU6eSaX0+7KWYaYLryrmZVlFHauHBhTlAOWaOBA==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWT2RSLe8NG/vhikocJfzebOm9QC5O0M11FfDNSMKVd75xpQxKrvxSeKw06Oztz6PdEsAwuMbcMe4KvuAtUNSK6KC19ps/fNtQU=\n"
    "trusted comment: fuzz seed (legacy)\n"
    "wbL/Z1RIogFKbdSWTURJlpV4Dvss2fs0CsAak+PuMB/p9DxnnnMV6KAL3aeenN+oxsJKPex+Zk1LGWB2XFhbAw==\n",
};

const PublicKey& TheKey() {
  static const PublicKey key = [] {
    const ParsedKey k = ParsePublicKey(kPublicKey);
    Check(static_cast<bool>(k.Result));
    Check(KeyIdText(k.Key.Id) == "BEBFD1F0DE2245F6");
    return k.Key;
  }();
  return key;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A genuine signature file with its key ID replaced (its second line is the
// algorithm, the key ID and the signature).
std::string Relabelled(std::string_view signature, const KeyId& id) {
  const std::size_t first = signature.find('\n') + 1;
  const std::size_t second = signature.find('\n', first);
  std::vector<std::uint8_t> bytes = DecodeBase64(signature.substr(first, second - first)).value();
  for (std::size_t i = 0; i < id.size(); ++i) bytes.at(2 + i) = id[i];
  return std::string(signature.substr(0, first)) + Base64(bytes) + std::string(signature.substr(second));
}

// Whether `s` signs what one of kSignatures signs, with its signatures (the
// key ID and the untrusted comment aside).
bool Genuine(const SignatureFile& s) {
  static const std::vector<SignatureFile> genuine = [] {
    std::vector<SignatureFile> out;
    for (const std::string_view text : kSignatures) {
      const ParsedSignature parsed = ParseSignature(text);
      Check(static_cast<bool>(parsed.Result));
      out.push_back(parsed.Signature);
    }
    return out;
  }();
  for (const SignatureFile& g : genuine) {
    if (g.Prehashed == s.Prehashed && g.Signature == s.Signature && g.TrustedComment == s.TrustedComment &&
        g.GlobalSignature == s.GlobalSignature) {
      return true;
    }
  }
  return false;
}

// The checks of a signature file against kPackage and `key`.
void CheckSignature(std::string_view text, const PublicKey& key) {
  const ParsedSignature signature = ParseSignature(text);
  const SignatureFile& parsed = signature.Signature;
  const SignatureCheck checked = CheckSignatureText(kPackage, text, {key});
  if (!signature.Result) {
    Check(checked.Verdict == SignatureVerdict::kMalformed && checked.Reason == signature.Result.Reason);
    return;
  }
  Check(checked.Verdict != SignatureVerdict::kMalformed);
  Check(checked.KeyId == KeyIdText(parsed.Id) && checked.Prehashed == parsed.Prehashed);
  Check((checked.Verdict == SignatureVerdict::kUnknownKey) == (parsed.Id != key.Id));
  if (checked.Valid()) {
    Check(checked.TrustedComment == parsed.TrustedComment);
    Check(key.Key == TheKey().Key && Genuine(parsed));
  } else {
    Check(checked.TrustedComment.empty());
  }
  Check(!CheckSignatureText(kPackage, text, {}).Valid());
}

// The checks of a public key file: the genuine signatures relabelled with
// its ID are valid exactly for kPublicKey's point.
void CheckKey(std::string_view text) {
  const ParsedKey key = ParsePublicKey(text);
  if (!key.Result) {
    Check(!key.Result.Reason.empty());
    return;
  }
  const std::string id = KeyIdText(key.Key.Id);
  Check(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0'));
  for (const std::string_view genuine : kSignatures) {
    const std::string relabelled = Relabelled(genuine, key.Key.Id);
    const SignatureCheck checked = CheckSignatureText(kPackage, relabelled, {key.Key});
    Check(checked.Verdict == (key.Key.Key == TheKey().Key ? SignatureVerdict::kValid : SignatureVerdict::kBad));
    CheckSignature(relabelled, key.Key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSignature(text, TheKey());
  CheckKey(text);

  // A key file, then a signature file.
  constexpr std::string_view kSecondFile = "\nuntrusted comment: ";
  const std::size_t split = text.find(kSecondFile);
  if (split != std::string_view::npos) {
    const ParsedKey key = ParsePublicKey(text.substr(0, split + 1));
    if (key.Result) CheckSignature(text.substr(split + 1), key.Key);
  }
  return 0;
}
