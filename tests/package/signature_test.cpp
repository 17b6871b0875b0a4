// Signatures made by the stock minisign: verified, and every change or
// malformation refused with its own verdict and never a crash.
#include "package/signature.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/signing_fixtures.h"
#include "support/temp_dir.h"

namespace lagunor::package {
namespace {

using testing::Base64;
using testing::JoinLines;
using testing::SigningFixture;
using testing::SplitLines;
using detail::InitCrypto;

// ASSERT cannot be used in a function that returns a value, so a fixture that fails to parse is
// reported with EXPECT and parsed.Key is returned anyway.
PublicKey Key(const std::string& name) {
  const ParsedKey parsed = ParsePublicKey(SigningFixture(name));
  EXPECT_TRUE(parsed.Result) << name << ": " << parsed.Result.Reason;
  return parsed.Key;
}

// The key ID minisign wrote into the public key's untrusted comment.
std::string PrintedKeyId(const std::string& name) {
  // The key ID is the last space-separated word of the first line. Comparing with it checks the
  // program's own ID decoding and KeyIdText.
  const std::string first = SplitLines(SigningFixture(name))[0];
  return first.substr(first.rfind(' ') + 1);
}

// A signature file with one line replaced.
std::string WithLine(const std::string& sig, std::size_t index, const std::string& line) {
  // at() throws std::out_of_range for an index past the last line instead of writing beyond it.
  auto lines = SplitLines(sig);
  lines.at(index) = line;
  return JoinLines(lines);
}

// A signature file with one byte of a base64 line changed (bit 0 flipped),
// or its first two bytes replaced.
std::string WithByteFlipped(const std::string& sig, std::size_t line_index, std::size_t byte) {
  // A line that fails to decode gives an empty vector. The EXPECT reports it, and at() then
  // throws, so no byte that is not there gets flipped.
  std::vector<std::uint8_t> bytes = DecodeBase64(SplitLines(sig).at(line_index)).value_or(std::vector<std::uint8_t>{});
  EXPECT_FALSE(bytes.empty());
  bytes.at(byte) ^= 1;
  return WithLine(sig, line_index, Base64(bytes));
}
std::string WithAlgorithm(const std::string& sig, const char* algorithm) {
  // A signature line decodes to 74 bytes: two algorithm bytes, an 8-byte key ID and the 64-byte
  // signature, R then s. That is why the helpers below use offsets 2, 10 and 10 + 32. Only the two
  // algorithm bytes are overwritten here.
  std::vector<std::uint8_t> bytes = DecodeBase64(SplitLines(sig).at(1)).value_or(std::vector<std::uint8_t>(2));
  EXPECT_EQ(bytes.size(), 74u);
  bytes[0] = static_cast<std::uint8_t>(algorithm[0]);
  bytes[1] = static_cast<std::uint8_t>(algorithm[1]);
  return WithLine(sig, 1, Base64(bytes));
}

// Each test gets fresh copies of the signed package text and of two one-key trust lists. The
// maker's key signed the package fixtures; the stranger's key signed only stranger.pkg.minisig.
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
  // The prehashed file carries the algorithm bytes "ED" and signs the BLAKE2b-512 hash of the
  // package, while the legacy one, "Ed", signs the package bytes. Both must report the maker's key
  // ID and hand back their trusted comment.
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
  // legacy-60000 and legacy-60001 lie one byte apart on either side of the limit. The first
  // verifies, and the second is kUnsupported with the reason below but still reports its key ID.
  // large.pkg is prehashed and verifies.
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
  // Dropping the last byte changes the hash, so the prehashed signature of a large package is
  // refused as kBad rather than reported as unsupported.
  large.pop_back();
  EXPECT_EQ(CheckSignatureText(large, SigningFixture("large.pkg.minisig"), maker).Verdict, SignatureVerdict::kBad);
}

TEST_F(SignatureTest, OneChangedByteOfPackageSignatureOrCommentIsRefused) {
  std::string one_digit = package;  // one hex digit of the data line changed
  // The character ten bytes from the end is toggled between '0' and '1', so it stays a hex digit
  // and only the bytes differ, not their form.
  one_digit[one_digit.size() - 10] = one_digit[one_digit.size() - 10] == '0' ? '1' : '0';
  std::string first_byte = package;
  first_byte[0] ^= 1;
  // The signature covers the raw bytes, so even an appended blank line makes a different package.
  std::string extra_line = package + "\r\n";
  for (const char* name : {"package.pkg.minisig", "legacy.pkg.minisig"}) {
    const std::string sig = SigningFixture(name);
    // Index 2 is the trusted comment line, with its prefix included.
    const std::string comment = SplitLines(sig)[2];
    struct Case {
      const char* what;
      std::string package;
      std::string signature;
      SignatureVerdict verdict;
      const char* reason;
    };
    // The offsets index the decoded 74-byte line. Byte 2 is the first key-ID byte, so changing it
    // matches no key and gives kUnknownKey with an empty reason; bytes 10 and 73 are the first and
    // last signature bytes. "mode switched" asks the checker which mode the unaltered file uses
    // and writes the other, so the same signature is checked against the other form of the
    // message. "trusted comment letter" lowers only the first letter of the comment text, and
    // "comment's signature" flips a bit of the last line.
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
      // No trusted comment is handed out from a refused file, whichever of its two signatures
      // failed.
      EXPECT_TRUE(r.TrustedComment.empty());
    }
  }
}

TEST_F(SignatureTest, ASignatureByAKeyNotGivenIsByAnUnknownKey) {
  // The key ID is read from the signature line, so it is reported even though no given key
  // matches. With an empty key list a good signature is kUnknownKey, not kMalformed.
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
  // The cases show the order of the checks. A 1 MiB line with no line feed fails the 65536-byte
  // line limit before any line count. A public key file's two lines fail the count of four. The
  // binary text passes the count and fails the first-line prefix. 48 base64 characters decode to
  // 36 bytes and a key line to 42, and both are reported as lengths. A 70000-byte comment hits the
  // line limit first, and an 8193-byte one only the comment limit. The algorithm bytes are
  // compared with case, so "ed" is refused.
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
  // A CR before each line feed must end up neither in the base64 nor in the trusted comment, whose
  // signature would then fail, so the rebuilt file must still verify.
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(CheckSignatureText(package, crlf, maker).Valid());
}

TEST(PublicKeyFiles, MalformedKeysSayWhy) {
  const std::string pub = SigningFixture("maker.pub");
  const auto lines = SplitLines(pub);
  // A key line decodes to 42 bytes: "Ed", an 8-byte ID and the 32-byte point. Setting byte 1 to
  // 'D' gives "ED", which is refused as a key algorithm.
  const std::optional<std::vector<std::uint8_t>> decoded = DecodeBase64(lines[1]);
  ASSERT_TRUE(decoded);
  const std::vector<std::uint8_t>& bytes = *decoded;
  auto other_algorithm = bytes;
  other_algorithm[1] = 'D';
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // nullptr: a good key
  };
  // 40 base64 characters decode to 30 bytes, and a signature line in place of the key line decodes
  // to 74. The 5000 blanks put the first line past the key file's 4096-byte limit, which is
  // smaller than the signature file's. CRLF ends and a missing final line feed are both taken.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedKey parsed = ParsePublicKey(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(parsed.Result) << parsed.Result.Reason;
      // A good key must give the very ID that minisign printed.
      EXPECT_EQ(KeyIdText(parsed.Key.Id), PrintedKeyId("maker.pub"));
    } else {
      EXPECT_FALSE(parsed.Result);
      EXPECT_EQ(parsed.Result.Reason, c.reason);
    }
  }
}

// ---------------------------------------------------------------------------
// Keys and signatures no key maker writes. They are made here with
// libgcrypt's big integers and hashes, apart from the program's own curve
// arithmetic.

// A big integer of libgcrypt's.
class Big {
 public:
  // Each Big owns one gcry_mpi_t. Copy construction and assignment make deep copies with
  // gcry_mpi_copy, and the destructor releases the value, so temporaries in the curve arithmetic
  // never share one.
  Big() : v_(gcry_mpi_new(0)) {}
  Big(unsigned long n) : v_(gcry_mpi_set_ui(nullptr, n)) {}  // NOLINT: numbers read as numbers
  Big(const Big& o) : v_(gcry_mpi_copy(o.v_)) {}
  Big& operator=(const Big& o) {
    if (this != &o) {
      gcry_mpi_release(v_);
      v_ = gcry_mpi_copy(o.v_);
    }
    return *this;
  }
  ~Big() { gcry_mpi_release(v_); }

  static Big Hex(const char* hex) {
    Big b;
    // gcry_mpi_scan allocates its own result, so the value made by the default constructor is
    // released first and the pointer cleared.
    gcry_mpi_release(b.v_);
    b.v_ = nullptr;
    EXPECT_EQ(gcry_mpi_scan(&b.v_, GCRYMPI_FMT_HEX, hex, 0, nullptr), 0u) << hex;
    return b;
  }
  static Big LittleEndian(const std::uint8_t* bytes, std::size_t n) {
    std::vector<std::uint8_t> big_endian(bytes, bytes + n);
    // Ed25519 stores numbers little-endian, while GCRYMPI_FMT_USG reads big-endian, hence the
    // reverse.
    std::reverse(big_endian.begin(), big_endian.end());
    Big b;
    gcry_mpi_release(b.v_);
    b.v_ = nullptr;
    EXPECT_EQ(gcry_mpi_scan(&b.v_, GCRYMPI_FMT_USG, big_endian.data(), n, nullptr), 0u);
    return b;
  }
  // The low 256 bits, little-endian.
  std::array<std::uint8_t, 32> Bytes32() const {
    // Only bits 0 to 255 are read, with zeros above a short value. This is how every encoding is
    // made, including non-canonical ones such as p + 1.
    std::array<std::uint8_t, 32> out{};
    for (unsigned i = 0; i < 256; ++i) {
      if (gcry_mpi_test_bit(v_, i)) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return out;
  }
  bool Bit(unsigned i) const { return gcry_mpi_test_bit(v_, i) != 0; }
  gcry_mpi_t get() const { return v_; }
  bool operator==(const Big& o) const { return gcry_mpi_cmp(v_, o.v_) == 0; }

 private:
  gcry_mpi_t v_;
};

// Plus is plain addition with no reduction, so it can build values at or above p, such as p + 1 or
// s + L. Mul, Sub, Pow and Inverse all reduce mod p.
Big Plus(const Big& a, const Big& b) {
  Big r;
  gcry_mpi_add(r.get(), a.get(), b.get());
  return r;
}
Big Shifted(const Big& a, int bits) {  // a * 2^bits, or a / 2^-bits
  Big r;
  if (bits >= 0) gcry_mpi_lshift(r.get(), a.get(), static_cast<unsigned>(bits));
  else gcry_mpi_rshift(r.get(), a.get(), static_cast<unsigned>(-bits));
  return r;
}

// The field and the group order.
const Big& FieldP() {
  // p = 2^255 - 19, built on the first call and kept from then on.
  static const Big p = [] {
    Big r = Shifted(Big(1), 255);
    gcry_mpi_sub_ui(r.get(), r.get(), 19);
    return r;
  }();
  return p;
}
const Big& GroupL() {
  static const Big l = Big::Hex("1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
  return l;
}
Big Mul(const Big& a, const Big& b) {
  Big r;
  gcry_mpi_mulm(r.get(), a.get(), b.get(), FieldP().get());
  return r;
}
Big Sub(const Big& a, const Big& b) {
  Big r;
  gcry_mpi_subm(r.get(), a.get(), b.get(), FieldP().get());
  return r;
}
Big Pow(const Big& a, const Big& e) {
  Big r;
  gcry_mpi_powm(r.get(), a.get(), e.get(), FieldP().get());
  return r;
}
Big Inverse(const Big& a) {
  Big r;
  gcry_mpi_invm(r.get(), a.get(), FieldP().get());
  return r;
}
// Gives -n mod p, since Sub reduces 0 - n into the range 0 to p - 1.
Big Minus(unsigned long n) { return Sub(Big(0), Big(n)); }
// d of the curve -x^2 + y^2 = 1 + d x^2 y^2.
Big CurveD() { return Mul(Minus(121665), Inverse(Big(121666))); }
// (p + 3) / 8 and (p - 1) / 4.
Big RootExponent() { return Shifted(Plus(FieldP(), Big(3)), -3); }
// 2^((p-1)/4) squares to -1 mod p, because 2 is not a square mod p.
Big MinusOneRoot() { return Pow(Big(2), Shifted(Sub(FieldP(), Big(1)), -2)); }

// The encoding of the curve's point with this x, y chosen as its square root
// gives it (an x the curve has: the caller says so).
std::array<std::uint8_t, 32> PointWithX(const Big& x) {
  // Solving the curve equation for y gives y^2 = (1 + x^2) / (1 - d x^2). The candidate
  // y2^((p+3)/8) squares to either y2 or -y2; in the second case multiplying by the root of -1
  // corrects it. The parity of x goes into the top bit of byte 31.
  const Big x2 = Mul(x, x);
  const Big y2 = Mul(Plus(Big(1), x2), Inverse(Sub(Big(1), Mul(CurveD(), x2))));
  Big y = Pow(y2, RootExponent());
  if (!(Mul(y, y) == y2)) y = Mul(y, MinusOneRoot());
  EXPECT_TRUE(Mul(y, y) == y2) << "no point has this x";
  std::array<std::uint8_t, 32> out = y.Bytes32();
  if (x.Bit(0)) out[31] |= 0x80;
  return out;
}

// Whether some x makes (x, y) a point: (y^2 - 1) / (d y^2 + 1) is a square.
bool YOnCurve(unsigned long y) {
  // Solved for x, the curve gives x^2 = (y^2 - 1) / (d y^2 + 1). A nonzero w is a square exactly
  // when w^((p-1)/2) is 1, and w = 0 means x = 0.
  const Big y2 = Mul(Big(y), Big(y));
  const Big w = Mul(Sub(y2, Big(1)), Inverse(Plus(Mul(CurveD(), y2), Big(1))));
  return w == Big(0) || Pow(w, Shifted(Sub(FieldP(), Big(1)), -1)) == Big(1);
}

// Writes y as given, with no reduction mod p, which is how the non-canonical encodings y = p and y
// = p + 1 are made.
std::array<std::uint8_t, 32> Encoding(const Big& y, bool x_odd = false) {
  std::array<std::uint8_t, 32> out = y.Bytes32();
  if (x_odd) out[31] |= 0x80;
  return out;
}

// The output length comes from the algorithm, so the same helper gives both SHA-512 and
// BLAKE2b-512 digests.
std::string Hash(int algorithm, std::string_view data) {
  std::string out(gcry_md_get_algo_dlen(algorithm), '\0');
  gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
  return out;
}

// A signature that no secret key made: R = B, s = 1. It holds for a key A of
// order 8 whenever h = SHA-512(R || A || message) is a multiple of 8, before
// and after its reduction mod L: then [h]A is the identity and [s]B - [h]A =
// B = R. One message in 64 does it.
constexpr std::array<std::uint8_t, 32> kBaseEncoding = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// Hashes R, the key and the message as Ed25519 verification does, reads the 64 digest bytes as a
// little-endian integer, and tests the low three bits of both h and h mod L. If any of them is
// set, there is no forgery and the caller retries with another message. Otherwise the signature is
// R's encoding followed by s = 1 in little-endian.
std::optional<std::array<std::uint8_t, 64>> Forged(const std::array<std::uint8_t, 32>& key, std::string_view message) {
  const std::string r(kBaseEncoding.begin(), kBaseEncoding.end());
  const std::string digest = Hash(GCRY_MD_SHA512, r + std::string(key.begin(), key.end()) + std::string(message));
  const Big h = Big::LittleEndian(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  Big reduced;
  gcry_mpi_mod(reduced.get(), h.get(), GroupL().get());
  for (unsigned bit = 0; bit < 3; ++bit) {
    if (h.Bit(bit) || reduced.Bit(bit)) return std::nullopt;
  }
  std::array<std::uint8_t, 64> signature{};
  std::copy(kBaseEncoding.begin(), kBaseEncoding.end(), signature.begin());
  signature[32] = 1;
  return signature;
}

// Builds a two-line public key file: an untrusted comment, then "Ed", the 8-byte ID and the
// 32-byte point in base64.
std::string KeyFile(const KeyId& id, const std::array<std::uint8_t, 32>& point) {
  std::vector<std::uint8_t> bytes{'E', 'd'};
  bytes.insert(bytes.end(), id.begin(), id.end());
  bytes.insert(bytes.end(), point.begin(), point.end());
  return "untrusted comment: crafted key\n" + Base64(bytes) + "\n";
}

// Writes the four lines in order: the untrusted comment, "ED" or "Ed" with the ID and signature,
// the trusted comment, and the 64-byte signature over the signature and comment together.
std::string SignatureFileText(bool prehashed, const KeyId& id, const std::array<std::uint8_t, 64>& signature,
                              const std::string& comment, const std::array<std::uint8_t, 64>& global) {
  std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), id.begin(), id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  return "untrusted comment: crafted signature\n" + Base64(line) + "\ntrusted comment: " + comment + "\n" +
         Base64(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n";
}

// A package and its signature forged for the key, in either mode: the
// package is `base` with blanks added until the forgery holds, the trusted
// comment numbered likewise.
struct Forgery {
  std::string Package;
  std::string Signature;
};
// The package is signed as its BLAKE2b-512 hash when prehashed and as its bytes otherwise, so each
// mode needs its own padding. With one try in 64 succeeding, 4096 paddings and 4096 numbered
// comments make running out vanishingly unlikely. The comment's signature covers the package
// signature followed by the comment text.
Forgery Forge(const KeyId& id, const std::array<std::uint8_t, 32>& key, const std::string& base, bool prehashed) {
  Forgery out;
  std::optional<std::array<std::uint8_t, 64>> signature;
  for (std::size_t n = 0; !signature && n < 4096; ++n) {
    out.Package = base + std::string(n, ' ');
    signature = Forged(key, prehashed ? Hash(GCRY_MD_BLAKE2B_512, out.Package) : out.Package);
  }
  std::optional<std::array<std::uint8_t, 64>> global;
  std::string comment;
  for (int n = 0; !global && n < 4096; ++n) {
    comment = "forged without a secret key " + std::to_string(n);
    global = Forged(key, std::string(signature->begin(), signature->end()) + comment);
  }
  EXPECT_TRUE(signature && global);
  out.Signature = SignatureFileText(prehashed, id, *signature, comment, *global);
  return out;
}

// A signature file with the 32 bytes at `at` of a base64 line replaced.
std::string WithBytes(const std::string& sig, std::size_t line_index, std::size_t at,
                      const std::array<std::uint8_t, 32>& bytes) {
  // Overwrites 32 decoded bytes in place, to replace R or s with a chosen value.
  std::vector<std::uint8_t> decoded = DecodeBase64(SplitLines(sig).at(line_index)).value_or(std::vector<std::uint8_t>{});
  EXPECT_GE(decoded.size(), at + 32);
  std::copy(bytes.begin(), bytes.end(), decoded.begin() + static_cast<std::ptrdiff_t>(at));
  return WithLine(sig, line_index, Base64(decoded));
}
// The same signature with s replaced by s + L: the same point [s]B.
std::string WithSPlusL(const std::string& sig, std::size_t line_index, std::size_t s_at) {
  // s + L stays below 2^256 and fits the 32 bytes, and [s + L]B equals [s]B. The test expects such
  // an s, one not below L, to be refused. value() throws if the line does not decode.
  const std::vector<std::uint8_t> decoded = DecodeBase64(SplitLines(sig).at(line_index)).value();
  const Big s = Big::LittleEndian(decoded.data() + s_at, 32);
  return WithBytes(sig, line_index, s_at, Plus(s, GroupL()).Bytes32());
}

// Points of small order as libsodium's verifier lists them (a y of order 8,
// -y, and the points of order 4, 2 and 1), and encodings that are not
// canonical.
const Big& Order8Y() {
  // Built once from hex on the first call.
  static const Big y = Big::Hex("05FC536D880238B13933C6D305ACDFD5F098EFF289F4C345B027B2C28F95E826");
  return y;
}

TEST(HostileKeysAndSignatures, AreRefusedByStrictVerificationAndNeverEndTheProgram) {
  // The helpers below call libgcrypt directly, so InitCrypto runs before the first case is built.
  InitCrypto();
  const std::string package = SigningFixture("package.pkg");
  const std::string prehashed_sig = SigningFixture("package.pkg.minisig");
  const std::string legacy_sig = SigningFixture("legacy.pkg.minisig");
  const PublicKey maker = Key("maker.pub");
  std::string altered = package;  // one hex digit changed
  // The forged signatures are made for this altered package, which the maker never signed.
  altered[altered.size() - 10] = altered[altered.size() - 10] == '0' ? '1' : '0';

  constexpr const char* kPackageNotSigned = "the package is not the one that was signed";
  constexpr const char* kCommentNotSigned = "the trusted comment is not the one that was signed";
  constexpr const char* kSmallOrder = "not a usable Ed25519 public key (a point of small order)";
  constexpr const char* kNotCanonical = "not a usable Ed25519 public key (not canonically encoded)";
  struct Case {
    std::string what;
    std::array<std::uint8_t, 32> key;
    const char* key_refusal;  // nullptr: the key file is taken
    std::string package;
    std::string signature;
    const char* reason;  // why the signature is bad (checked with the key even if its file is refused)
  };
  std::vector<Case> cases;
  // Points with a small x: libgcrypt's Ed25519 ended the program on them
  // ("mulm_25519: different sizes"). They are keys like any other, and the
  // maker's signature is not theirs.
  for (const auto& [name, x] : {std::pair{"x = 2", Big(2)}, std::pair{"x = 6", Big(6)}, std::pair{"x = 7", Big(7)},
                                std::pair{"x = 10", Big(10)}, std::pair{"x = 2^64", Shifted(Big(1), 64)}}) {
    for (const std::string* sig : {&prehashed_sig, &legacy_sig}) {
      cases.push_back({std::string(name) + (sig == &legacy_sig ? ", legacy" : ""), PointWithX(x), nullptr, package,
                       *sig, kPackageNotSigned});
    }
  }
  // Keys of small order: a signature forged without any secret key for an
  // altered package holds for them.
  const std::array<std::uint8_t, 32> order8 = Encoding(Order8Y());
  // ParsePublicKey refuses small-order keys, but the check below builds the PublicKey directly, so
  // verification must refuse them on its own. For every one of these points [h]A is the identity,
  // so the forged signatures hold under the plain equation.
  for (const auto& [name, point] :
       {std::pair{"order 8", order8}, std::pair{"order 8, x odd", Encoding(Order8Y(), true)},
        std::pair{"order 8, -y", Encoding(Sub(Big(0), Order8Y()))}, std::pair{"order 4", Encoding(Big(0))},
        std::pair{"order 2", Encoding(Minus(1))}, std::pair{"order 1", Encoding(Big(1))}}) {
    for (const bool prehashed : {true, false}) {
      Forgery forged = Forge(maker.Id, point, altered, prehashed);
      cases.push_back({std::string(name) + (prehashed ? "" : ", legacy") + ", forged signature", point, kSmallOrder,
                       forged.Package, forged.Signature, kPackageNotSigned});
    }
  }
  // Encodings that are not canonical (y = p, y = p + 1: order 4 and 1 again;
  // x = 0 given as negative) and a y no point has.
  const Big p = FieldP();
  // Confirms that y = 2 has no x, so that key really lies off the curve.
  ASSERT_FALSE(YOnCurve(2));
  // y = p and y = p + 1 are refused as not canonical rather than as small order, so the encoding
  // is judged before the order.
  for (const auto& [name, point, refusal] :
       {std::tuple{"y = p", Encoding(p), kNotCanonical}, std::tuple{"y = p + 1", Encoding(Plus(p, Big(1))), kNotCanonical},
        std::tuple{"y = 1, x negative zero", Encoding(Big(1), true), kNotCanonical},
        std::tuple{"y = 2, not on the curve", Encoding(Big(2)),
                   "not a usable Ed25519 public key (not a point of the curve)"}}) {
    cases.push_back({name, point, refusal, package, prehashed_sig, kPackageNotSigned});
  }
  // The maker's own signatures with s replaced by s + L, or with an R of
  // small order or not canonical.
  for (const std::string* sig : {&prehashed_sig, &legacy_sig}) {
    const std::string mode = sig == &legacy_sig ? ", legacy" : "";
    // s starts at byte 42 of the signature line, after the algorithm bytes, the ID and R, and at
    // byte 32 of the comment's 64-byte line. Each altered R is checked with the maker's genuine
    // key.
    cases.push_back({"s + L" + mode, maker.Key, nullptr, package, WithSPlusL(*sig, 1, 10 + 32), kPackageNotSigned});
    cases.push_back({"s + L of the trusted comment's signature" + mode, maker.Key, nullptr, package,
                     WithSPlusL(*sig, 3, 32), kCommentNotSigned});
    cases.push_back({"R of order 8" + mode, maker.Key, nullptr, package, WithBytes(*sig, 1, 10, order8),
                     kPackageNotSigned});
    cases.push_back({"R = p + 1" + mode, maker.Key, nullptr, package,
                     WithBytes(*sig, 1, 10, Encoding(Plus(p, Big(1)))), kPackageNotSigned});
  }

  // Each case judges the key file and the signature separately, so a refused key file still has
  // its signature checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedKey parsed = ParsePublicKey(KeyFile(maker.Id, c.key));
    if (c.key_refusal == nullptr) {
      EXPECT_TRUE(parsed.Result) << parsed.Result.Reason;
    } else {
      EXPECT_FALSE(parsed.Result);
      EXPECT_EQ(parsed.Result.Reason, c.key_refusal);
    }
    // PublicKey is built straight from the bytes, bypassing ParsePublicKey, so these verdicts come
    // from the verifier alone.
    const SignatureCheck r = CheckSignatureText(c.package, c.signature, {PublicKey{maker.Id, c.key}});
    EXPECT_EQ(r.Verdict, SignatureVerdict::kBad);
    EXPECT_EQ(r.Reason, c.reason);
  }
  // The maker's signatures stay good beside them.
  EXPECT_TRUE(CheckSignatureText(package, prehashed_sig, {maker}).Valid());
  EXPECT_TRUE(CheckSignatureText(package, legacy_sig, {maker}).Valid());
}

// RFC 8032's test vectors 1 to 3, and signatures libgcrypt makes with keys of
// its own: they verify, and no longer with any one bit changed.
TEST(Ed25519, VerifiesWhatOtherImplementationsSignAndNothingChanged) {
  InitCrypto();
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  // Turns a hex string, two digits per byte, into raw bytes. The messages are hex too, and the
  // first one is empty.
  const auto bytes = [](const char* hex) {
    std::string out;
    for (std::size_t i = 0; hex[i] != '\0'; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
  };
  struct Signed {
    std::array<std::uint8_t, 32> key;
    std::string message;
    std::array<std::uint8_t, 64> signature;
  };
  std::vector<Signed> all;
  for (const Vector& v : vectors) {
    Signed s;
    const std::string key = bytes(v.key);
    const std::string signature = bytes(v.signature);
    std::copy(key.begin(), key.end(), s.key.begin());
    std::copy(signature.begin(), signature.end(), s.signature.begin());
    s.message = bytes(v.message);
    all.push_back(s);
  }
  // Eight fresh libgcrypt key pairs sign messages of 0, 37, 74 and so on up to 259 bytes of one
  // repeated letter, so keys and lengths beyond the fixtures are tried.
  for (int i = 0; i < 8; ++i) {
    gcry_sexp_t spec = nullptr, pair = nullptr, data = nullptr, sig = nullptr;
    ASSERT_EQ(gcry_sexp_build(&spec, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))"), 0u);
    ASSERT_EQ(gcry_pk_genkey(&pair, spec), 0u);
    Signed s;
    s.message = std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i));
    ASSERT_EQ(gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                              static_cast<int>(s.message.size()), s.message.data()),
              0u);
    ASSERT_EQ(gcry_pk_sign(&sig, data, pair), 0u);
    // Takes the data of the named sub-expression: q is the public point, and r and s are the
    // signature halves, laid out as R then s.
    const auto take = [](gcry_sexp_t from, const char* token, std::uint8_t* to) {
      gcry_sexp_t part = gcry_sexp_find_token(from, token, 0);
      std::size_t n = 0;
      const char* d = part ? gcry_sexp_nth_data(part, 1, &n) : nullptr;
      EXPECT_TRUE(d != nullptr && (n == 32 || n == 33)) << token;
      if (d != nullptr) std::memcpy(to, d + (n == 33 ? 1 : 0), 32);  // q may carry a 0x40 prefix
      gcry_sexp_release(part);
    };
    take(pair, "q", s.key.data());
    take(sig, "r", s.signature.data());
    take(sig, "s", s.signature.data() + 32);
    for (gcry_sexp_t x : {spec, pair, data, sig}) gcry_sexp_release(x);
    all.push_back(s);
  }
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(n);
    const Signed& s = all[n];
    EXPECT_TRUE(ParsePublicKey(KeyFile(KeyId{}, s.key)).Result);
    EXPECT_TRUE(VerifyEd25519(s.key, s.message, s.signature));
    // Every 23rd of the 512 signature bits, reaching both R and s, and every 19th of the 256 key
    // bits is flipped. Each single change must make verification fail.
    for (std::size_t bit = 0; bit < 512; bit += 23) {
      auto changed = s.signature;
      changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(VerifyEd25519(s.key, s.message, changed)) << "signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < 256; bit += 19) {
      auto key = s.key;
      key[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(VerifyEd25519(key, s.message, s.signature)) << "key bit " << bit;
    }
    // One byte appended to the message must also fail.
    EXPECT_FALSE(VerifyEd25519(s.key, s.message + "x", s.signature));
  }
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(DecodeBase64("TWFu"), (Bytes{'M', 'a', 'n'}));
  EXPECT_EQ(DecodeBase64("TWE="), (Bytes{'M', 'a'}));
  EXPECT_EQ(DecodeBase64("TQ=="), (Bytes{'M'}));
  EXPECT_EQ(DecodeBase64(""), Bytes{});
  // Unpadded text, padding in the middle, a line feed and "TR==" are all refused. In "TR==" the
  // last character leaves nonzero bits that no byte uses, so each byte string has exactly one
  // accepted encoding.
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
  // Files ending in .pub in any letter case are read as keys and others are skipped. A folder that
  // does not exist is passed over, and keys come back in the order of the folders listed.
  TrustedKeys loaded = LoadTrustedKeys({keys.string(), (dir.path() / "absent").string(), more.string()});
  ASSERT_EQ(loaded.Keys.size(), 2u);
  EXPECT_EQ(KeyIdText(loaded.Keys[0].Id), PrintedKeyId("maker.pub"));
  EXPECT_EQ(KeyIdText(loaded.Keys[1].Id), PrintedKeyId("stranger.pub"));
  EXPECT_TRUE(loaded.BadFile.empty());
  EXPECT_TRUE(loaded.Installed());

  dir.Write("more/broken.pub", "untrusted comment: x\nRWQ\n");
  std::filesystem::create_directory(keys / "folder.pub");
  // With folder.pub in keys and broken.pub in more, only one bad file is named: the one from the
  // earlier folder. The two good keys still load.
  loaded = LoadTrustedKeys({keys.string(), more.string()});
  EXPECT_EQ(loaded.Keys.size(), 2u);
  EXPECT_EQ(loaded.BadFile, (keys / "folder.pub").string());
  EXPECT_EQ(loaded.BadFileReason, "Path is a folder, not a file");

  // Installed is false when no listed folder exists, an empty path included. It is true for a
  // folder holding a bad key, and a path through .. still names that folder.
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
  // The signature is looked for beside the package, with .minisig appended. No file gives
  // kMissing, a folder gives kMalformed with the file reader's reason, and the path checked is
  // returned in SignaturePath.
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
  // These are the standard SHA-256 digests of "abc" and of the empty string, in lowercase hex.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lagunor::package
