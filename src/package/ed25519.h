#pragma once
// Ed25519 signature verification (RFC 8032), done here on the curve's own
// arithmetic rather than by libgcrypt: libgcrypt's Ed25519 (1.10) aborts the
// program on some points (a coordinate below 2^192, and what its recovery of
// x computes from them), and it takes keys of small order and a scalar s
// beyond the group order. Nothing that comes from a key or signature file
// reaches it any more; libgcrypt only hashes (SHA-512).
//
// Verification is strict, as libsodium's crypto_sign_verify_detached: s must
// be below the group order L; the key A and the signature's R must be
// canonical encodings (y below p = 2^255 - 19) of points of the curve that
// are not of small order; and [s]B must equal R + [h]A exactly, h being
// SHA-512(R || A || message) reduced mod L. Signatures are public data:
// nothing here needs to run in constant time.
#include <array>
#include <cstdint>
#include <string_view>

namespace lagunor::package::ed25519 {

using Point32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// What keeps an encoded point from being a key (or a signature's R).
enum class PointDefect {
  kNone,
  kNotCanonical,  // y is not below p, or x is 0 with its sign bit set
  kNotOnCurve,    // no x makes (x, y) a point of the curve
  kSmallOrder,    // a point whose order divides 8 (the curve's cofactor)
};
PointDefect CheckPoint(const Point32& encoded);

// Whether `signature` (R, then s, little-endian) is `key`'s signature of
// `message`, under the rules above.
bool Verify(const Point32& key, std::string_view message, const Signature64& signature);

}  // namespace lagunor::package::ed25519
