// libFuzzer target for the signature and public key parsers and the
// signature check, all over the input as a file's text, in memory.
//
// Besides crashes, hangs and sanitizer reports it checks that
// - the check's verdict follows from the parse: malformed exactly when the
//   parser refuses the text (with the same reason), otherwise by an unknown
//   key exactly when the key ID is not the one key given;
// - a valid verdict carries the parsed trusted comment, and nothing is ever
//   valid without a key;
// - a key that parses has a key ID that prints as minisign prints it, and
//   verification with it returns (libgcrypt aborts on some points that the
//   parser must refuse).
// The seeds (fuzz/corpus/signature/) include signatures of kPackage by
// kPublicKey made with the stock minisign, in both modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

const PublicKey& TheKey() {
  static const PublicKey key = [] {
    const ParsedKey k = ParsePublicKey(kPublicKey);
    Check(static_cast<bool>(k.Result));
    Check(KeyIdText(k.Key.Id) == "BEBFD1F0DE2245F6");
    return k.Key;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ParsedKey key = ParsePublicKey(text);
  if (key.Result) {
    const std::string id = KeyIdText(key.Key.Id);
    Check(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0'));
    // Any key the parser takes can be used without bringing libgcrypt down.
    Check(!VerifyEd25519(key.Key.Key, text, {}));
  } else {
    Check(!key.Result.Reason.empty());
  }

  const ParsedSignature signature = ParseSignature(text);
  const SignatureFile& parsed = signature.Signature;
  const SignatureCheck checked = CheckSignatureText(kPackage, text, {TheKey()});
  if (!signature.Result) {
    Check(checked.Verdict == SignatureVerdict::kMalformed && checked.Reason == signature.Result.Reason);
    return 0;
  }
  Check(checked.Verdict != SignatureVerdict::kMalformed);
  Check(checked.KeyId == KeyIdText(parsed.Id) && checked.Prehashed == parsed.Prehashed);
  Check((checked.Verdict == SignatureVerdict::kUnknownKey) == (parsed.Id != TheKey().Id));
  if (checked.Valid()) Check(checked.TrustedComment == parsed.TrustedComment);
  else Check(checked.TrustedComment.empty());
  Check(!CheckSignatureText(kPackage, text, {}).Valid());
  return 0;
}
