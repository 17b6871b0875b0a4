// Signatures made by the stock minisign: verified, and every change or
// malformation refused with its own verdict and never a crash.
#include "package/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/signing_fixtures.h"
#include "support/temp_dir.h"

namespace lagunor::package {
namespace {

using testing::Base64;
using testing::JoinLines;
using testing::SigningFixture;
using testing::SplitLines;

PublicKey Key(const std::string& name) {
  const ParsedKey parsed = ParsePublicKey(SigningFixture(name));
  EXPECT_TRUE(parsed.Result) << name << ": " << parsed.Result.Reason;
  return parsed.Key;
}

// The key ID minisign wrote into the public key's untrusted comment.
std::string PrintedKeyId(const std::string& name) {
  const std::string first = SplitLines(SigningFixture(name))[0];
  return first.substr(first.rfind(' ') + 1);
}

// A signature file with one line replaced.
std::string WithLine(const std::string& sig, std::size_t index, const std::string& line) {
  auto lines = SplitLines(sig);
  lines.at(index) = line;
  return JoinLines(lines);
}

// A signature file with one byte of a base64 line changed (bit 0 flipped),
// or its first two bytes replaced.
std::string WithByteFlipped(const std::string& sig, std::size_t line_index, std::size_t byte) {
  std::vector<std::uint8_t> bytes = DecodeBase64(SplitLines(sig).at(line_index)).value_or(std::vector<std::uint8_t>{});
  EXPECT_FALSE(bytes.empty());
  bytes.at(byte) ^= 1;
  return WithLine(sig, line_index, Base64(bytes));
}
std::string WithAlgorithm(const std::string& sig, const char* algorithm) {
  std::vector<std::uint8_t> bytes = DecodeBase64(SplitLines(sig).at(1)).value_or(std::vector<std::uint8_t>(2));
  EXPECT_EQ(bytes.size(), 74u);
  bytes[0] = static_cast<std::uint8_t>(algorithm[0]);
  bytes[1] = static_cast<std::uint8_t>(algorithm[1]);
  return WithLine(sig, 1, Base64(bytes));
}

class SignatureTest : public ::testing::Test {
 protected:
  const std::string package = SigningFixture("package.pkg");
  const std::vector<PublicKey> maker{Key("maker.pub")};
  const std::vector<PublicKey> stranger{Key("stranger.pub")};
};

TEST_F(SignatureTest, StockMinisignSignaturesVerifyInBothModes) {
  struct Case {
    const char* signature;
    bool prehashed;
    const char* comment;
  };
  for (const Case c : {Case{"package.pkg.minisig", true, "Brenvale release 1.02.03"},
                       Case{"legacy.pkg.minisig", false, "Brenvale release 1.02.03 (legacy)"}}) {
    SCOPED_TRACE(c.signature);
    const SignatureCheck r = CheckSignatureText(package, SigningFixture(c.signature), maker);
    EXPECT_EQ(r.Verdict, SignatureVerdict::kValid) << r.Reason;
    EXPECT_EQ(r.KeyId, PrintedKeyId("maker.pub"));
    EXPECT_EQ(r.TrustedComment, c.comment);
    EXPECT_EQ(r.Prehashed, c.prehashed);
  }
  // The stranger's signature is a real one: it verifies with the stranger's key.
  EXPECT_TRUE(CheckSignatureText(package, SigningFixture("stranger.pkg.minisig"), stranger).Valid());
}

// Legacy signatures sign the package itself, which libgcrypt takes whole
// only up to kMaxSignedMessage bytes; prehashed ones cover any size.
TEST_F(SignatureTest, LegacySignaturesOfLargePackagesAreUnsupportedPrehashedOnesAreNot) {
  struct Case {
    const char* package;
    SignatureVerdict verdict;
  };
  for (const Case c : {Case{"legacy-60000.pkg", SignatureVerdict::kValid},
                       Case{"legacy-60001.pkg", SignatureVerdict::kUnsupported},
                       Case{"large.pkg", SignatureVerdict::kValid}}) {
    SCOPED_TRACE(c.package);
    const std::string bytes = SigningFixture(c.package);
    const SignatureCheck r = CheckSignatureText(bytes, SigningFixture(std::string(c.package) + ".minisig"), maker);
    EXPECT_EQ(r.Verdict, c.verdict) << r.Reason;
    EXPECT_EQ(r.KeyId, PrintedKeyId("maker.pub"));
    if (c.verdict == SignatureVerdict::kUnsupported) {
      EXPECT_EQ(r.Reason, "a legacy (Ed) signature can be checked only for packages up to 60000 bytes; sign it in "
                          "minisign's default mode");
    }
  }
  // One byte more or less than was signed is refused however large.
  std::string large = SigningFixture("large.pkg");
  large.pop_back();
  EXPECT_EQ(CheckSignatureText(large, SigningFixture("large.pkg.minisig"), maker).Verdict, SignatureVerdict::kBad);
}

TEST_F(SignatureTest, OneChangedByteOfPackageSignatureOrCommentIsRefused) {
  std::string one_digit = package;  // one hex digit of the data line changed
  one_digit[one_digit.size() - 10] = one_digit[one_digit.size() - 10] == '0' ? '1' : '0';
  std::string first_byte = package;
  first_byte[0] ^= 1;
  std::string extra_line = package + "\r\n";
  for (const char* name : {"package.pkg.minisig", "legacy.pkg.minisig"}) {
    const std::string sig = SigningFixture(name);
    const std::string comment = SplitLines(sig)[2];
    struct Case {
      const char* what;
      std::string package;
      std::string signature;
      SignatureVerdict verdict;
      const char* reason;
    };
    const Case cases[] = {
        {"one hex digit", one_digit, sig, SignatureVerdict::kBad, "the package is not the one that was signed"},
        {"first byte", first_byte, sig, SignatureVerdict::kBad, "the package is not the one that was signed"},
        {"a blank line added", extra_line, sig, SignatureVerdict::kBad, "the package is not the one that was signed"},
        {"empty package", "", sig, SignatureVerdict::kBad, "the package is not the one that was signed"},
        {"signature byte", package, WithByteFlipped(sig, 1, 10), SignatureVerdict::kBad,
         "the package is not the one that was signed"},
        {"last signature byte", package, WithByteFlipped(sig, 1, 73), SignatureVerdict::kBad,
         "the package is not the one that was signed"},
        {"key ID byte", package, WithByteFlipped(sig, 1, 2), SignatureVerdict::kUnknownKey, ""},
        {"mode switched", package, WithAlgorithm(sig, CheckSignatureText(package, sig, maker).Prehashed ? "Ed" : "ED"),
         SignatureVerdict::kBad, "the package is not the one that was signed"},
        {"trusted comment", package, WithLine(sig, 2, comment + "4"), SignatureVerdict::kBad,
         "the trusted comment is not the one that was signed"},
        {"trusted comment letter", package, WithLine(sig, 2, "trusted comment: brenvale" + comment.substr(25)),
         SignatureVerdict::kBad, "the trusted comment is not the one that was signed"},
        {"comment's signature", package, WithByteFlipped(sig, 3, 0), SignatureVerdict::kBad,
         "the trusted comment is not the one that was signed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      const SignatureCheck r = CheckSignatureText(c.package, c.signature, maker);
      EXPECT_EQ(r.Verdict, c.verdict);
      EXPECT_EQ(r.Reason, c.reason);
      EXPECT_TRUE(r.TrustedComment.empty());
    }
  }
}

TEST_F(SignatureTest, ASignatureByAKeyNotGivenIsByAnUnknownKey) {
  const SignatureCheck r = CheckSignatureText(package, SigningFixture("stranger.pkg.minisig"), maker);
  EXPECT_EQ(r.Verdict, SignatureVerdict::kUnknownKey);
  EXPECT_EQ(r.KeyId, PrintedKeyId("stranger.pub"));
  // Without any key a good signature cannot be verified either.
  const SignatureCheck none = CheckSignatureText(package, SigningFixture("package.pkg.minisig"), {});
  EXPECT_EQ(none.Verdict, SignatureVerdict::kUnknownKey);
  EXPECT_EQ(none.KeyId, PrintedKeyId("maker.pub"));
}

TEST_F(SignatureTest, MalformedSignatureFilesSayWhy) {
  const std::string sig = SigningFixture("package.pkg.minisig");
  const auto lines = SplitLines(sig);
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "not a minisign signature (four lines expected)"},
      {"one line", lines[0] + "\n", "not a minisign signature (four lines expected)"},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
       "not a minisign signature (four lines expected)"},
      {"cut in the signature line", lines[0] + "\n" + lines[1].substr(0, 48) + "\n" + lines[2] + "\n" + lines[3],
       "the signature line has 36 bytes instead of 74"},
      {"cut in the last line", sig.substr(0, sig.size() - 10), "the trusted comment's signature is not valid base64"},
      {"bad base64", WithLine(sig, 1, "*" + lines[1].substr(1)), "the signature line is not valid base64"},
      {"base64 with a blank", WithLine(sig, 1, lines[1].substr(0, 20) + " " + lines[1].substr(21)),
       "the signature line is not valid base64"},
      {"key line instead", WithLine(sig, 1, SplitLines(SigningFixture("maker.pub"))[1]),
       "the signature line has 42 bytes instead of 74"},
      {"wrong algorithm", WithAlgorithm(sig, "Xd"), "unknown signature algorithm (neither ED nor Ed)"},
      {"algorithm lower case", WithAlgorithm(sig, "ed"), "unknown signature algorithm (neither ED nor Ed)"},
      {"no untrusted comment", WithLine(sig, 0, "comment: x"),
       "not a minisign signature (the first line must begin with \"untrusted comment: \")"},
      {"no trusted comment", WithLine(sig, 2, "Trusted comment: x"),
       "no trusted comment (the third line must begin with \"trusted comment: \")"},
      {"huge comment", WithLine(sig, 2, "trusted comment: " + std::string(70000, 'a')), "longer than 65536 bytes"},
      {"long comment", WithLine(sig, 2, "trusted comment: " + std::string(8193, 'a')),
       "the trusted comment is longer than 8192 bytes"},
      {"huge line, no line feed", std::string(1 << 20, 'R'), "longer than 65536 bytes"},
      {"binary", std::string("\0\xff\n\x01\n\n\n", 7),
       "not a minisign signature (the first line must begin with \"untrusted comment: \")"},
      {"public key file", SigningFixture("maker.pub"), "not a minisign signature (four lines expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SignatureCheck r = CheckSignatureText(package, c.text, maker);
    EXPECT_EQ(r.Verdict, SignatureVerdict::kMalformed);
    EXPECT_EQ(r.Reason, c.reason);
  }
  // Line ends written on Windows are line ends.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(CheckSignatureText(package, crlf, maker).Valid());
}

TEST(PublicKeyFiles, MalformedKeysSayWhy) {
  const std::string pub = SigningFixture("maker.pub");
  const auto lines = SplitLines(pub);
  const std::optional<std::vector<std::uint8_t>> decoded = DecodeBase64(lines[1]);
  ASSERT_TRUE(decoded);
  const std::vector<std::uint8_t>& bytes = *decoded;
  auto other_algorithm = bytes;
  other_algorithm[1] = 'D';
  // Keys libgcrypt cannot take without aborting: y below 2^192, y = p - 1.
  auto small_y = bytes;
  std::fill(small_y.begin() + 10 + 24, small_y.end(), std::uint8_t{0});
  auto small_y_signed = small_y;
  small_y_signed.back() = 0x80;
  auto minus_one = bytes;
  std::fill(minus_one.begin() + 10, minus_one.end(), std::uint8_t{0xFF});
  minus_one[10] = 0xEC;
  minus_one.back() = 0x7F;
  auto y_is_2_to_192 = small_y;
  y_is_2_to_192[10 + 24] = 1;
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // nullptr: a good key
  };
  const Case cases[] = {
      {"as written", pub, nullptr},
      {"with CRLF", lines[0] + "\r\n" + lines[1] + "\r\n", nullptr},
      {"no final line feed", lines[0] + "\n" + lines[1], nullptr},
      {"empty", "", "not a minisign public key (two lines expected)"},
      {"comment only", lines[0] + "\n", "not a minisign public key (two lines expected)"},
      {"key only", lines[1] + "\n", "not a minisign public key (two lines expected)"},
      {"no comment", "x\n" + lines[1] + "\n",
       "not a minisign public key (the first line must begin with \"untrusted comment: \")"},
      {"truncated key", lines[0] + "\n" + lines[1].substr(0, 40) + "\n", "the key line has 30 bytes instead of 42"},
      {"bad base64", lines[0] + "\n" + lines[1].substr(0, 55) + "!\n", "the key line is not valid base64"},
      {"signature instead", lines[0] + "\n" + SplitLines(SigningFixture("package.pkg.minisig"))[1] + "\n",
       "the key line has 74 bytes instead of 42"},
      {"wrong algorithm", lines[0] + "\n" + Base64(other_algorithm) + "\n", "unknown key algorithm (not Ed25519)"},
      {"huge", lines[0] + std::string(5000, ' ') + "\n" + lines[1] + "\n", "longer than 4096 bytes"},
      {"y below 2^192", lines[0] + "\n" + Base64(small_y) + "\n", "not a usable Ed25519 public key"},
      {"y below 2^192, x negative", lines[0] + "\n" + Base64(small_y_signed) + "\n", "not a usable Ed25519 public key"},
      {"y = p - 1", lines[0] + "\n" + Base64(minus_one) + "\n", "not a usable Ed25519 public key"},
  };
  // A key just above those is taken, and verification then says no.
  const ParsedKey above = ParsePublicKey(lines[0] + "\n" + Base64(y_is_2_to_192) + "\n");
  ASSERT_TRUE(above.Result) << above.Result.Reason;
  EXPECT_FALSE(VerifyEd25519(above.Key.Key, "message", {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedKey parsed = ParsePublicKey(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(parsed.Result) << parsed.Result.Reason;
      EXPECT_EQ(KeyIdText(parsed.Key.Id), PrintedKeyId("maker.pub"));
    } else {
      EXPECT_FALSE(parsed.Result);
      EXPECT_EQ(parsed.Result.Reason, c.reason);
    }
  }
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(DecodeBase64("TWFu"), (Bytes{'M', 'a', 'n'}));
  EXPECT_EQ(DecodeBase64("TWE="), (Bytes{'M', 'a'}));
  EXPECT_EQ(DecodeBase64("TQ=="), (Bytes{'M'}));
  EXPECT_EQ(DecodeBase64(""), Bytes{});
  for (const char* bad : {"TWF", "TQ=", "T===", "TQ=a", "=QQQ", "TWF\n", "TR==", "TWF=TWFu"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBase64(bad), std::nullopt);
  }
}

TEST(TrustedKeyFolders, EveryPubFileIsAKeyAndABadOneIsNamed) {
  testing::TempDir dir;
  const auto keys = dir.path() / "keys";
  const auto more = dir.path() / "more";
  dir.Write("keys/maker.pub", SigningFixture("maker.pub"));
  dir.Write("keys/README.txt", "not a key");
  dir.Write("more/stranger.PUB", SigningFixture("stranger.pub"));
  TrustedKeys loaded = LoadTrustedKeys({keys.string(), (dir.path() / "absent").string(), more.string()});
  ASSERT_EQ(loaded.Keys.size(), 2u);
  EXPECT_EQ(KeyIdText(loaded.Keys[0].Id), PrintedKeyId("maker.pub"));
  EXPECT_EQ(KeyIdText(loaded.Keys[1].Id), PrintedKeyId("stranger.pub"));
  EXPECT_TRUE(loaded.BadFile.empty());
  EXPECT_TRUE(loaded.Installed());

  dir.Write("more/broken.pub", "untrusted comment: x\nRWQ\n");
  std::filesystem::create_directory(keys / "folder.pub");
  loaded = LoadTrustedKeys({keys.string(), more.string()});
  EXPECT_EQ(loaded.Keys.size(), 2u);
  EXPECT_EQ(loaded.BadFile, (keys / "folder.pub").string());
  EXPECT_EQ(loaded.BadFileReason, "Path is a folder, not a file");

  const TrustedKeys none = LoadTrustedKeys({(dir.path() / "absent").string(), ""});
  EXPECT_FALSE(none.Installed());
  const TrustedKeys only_bad = LoadTrustedKeys({more.string() + "/../more"});
  EXPECT_TRUE(only_bad.Installed());
  EXPECT_EQ(std::filesystem::path(only_bad.BadFile).filename(), "broken.pub");
  EXPECT_EQ(only_bad.BadFileReason, "the key line is not valid base64");
}

TEST(SignatureFiles, MissingOrUnreadableBesideThePackage) {
  testing::TempDir dir;
  const std::string package = SigningFixture("package.pkg");
  EXPECT_EQ(SignaturePathFor("a/b.pkg"), "a/b.pkg.minisig");
  const SignatureCheck missing = CheckSignatureFile(package, (dir.path() / "none.minisig").string(), {});
  EXPECT_EQ(missing.Verdict, SignatureVerdict::kMissing);
  std::filesystem::create_directory(dir.path() / "folder.minisig");
  const SignatureCheck folder = CheckSignatureFile(package, (dir.path() / "folder.minisig").string(), {});
  EXPECT_EQ(folder.Verdict, SignatureVerdict::kMalformed);
  EXPECT_EQ(folder.Reason, "Path is a folder, not a file");
  const SignatureCheck good =
      CheckSignatureFile(package, testing::SigningFixturePath("package.pkg.minisig"), {Key("maker.pub")});
  EXPECT_TRUE(good.Valid());
  EXPECT_EQ(good.SignaturePath, testing::SigningFixturePath("package.pkg.minisig"));
}

TEST(Sha256, IsTheStandardHash) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lagunor::package
