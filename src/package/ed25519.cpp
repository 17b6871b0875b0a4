#include "package/ed25519.h"

#include <gcrypt.h>

#include "package/signature.h"

namespace lagunor::package::ed25519 {

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // GCC and Clang on 64-bit targets

// ---------------------------------------------------------------------------
// The field GF(p), p = 2^255 - 19: five limbs of 51 bits, little-endian.
// Every operation returns limbs below 2^52, which every operation takes.

constexpr u64 kMask51 = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

Fe Carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);  // 2^255 = 19 (mod p)
  a.v[4] &= kMask51;
  return a;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

// a - b computed as a + 2p - b, so that no limb goes below zero.
Fe Sub(const Fe& a, const Fe& b) {
  static constexpr u64 kTwoP[5] = {0xFFFFFFFFFFFDA, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE,
                                   0xFFFFFFFFFFFFE};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + kTwoP[i] - b.v[i];
  return Carry(r);
}

Fe Neg(const Fe& a) { return Sub(kZero, a); }

Fe Mul(const Fe& a, const Fe& b) {
  const u64 b19[5] = {0, b.v[1] * 19, b.v[2] * 19, b.v[3] * 19, b.v[4] * 19};
  const auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  u128 t[5];
  t[0] = m(a.v[0], b.v[0]) + m(a.v[1], b19[4]) + m(a.v[2], b19[3]) + m(a.v[3], b19[2]) + m(a.v[4], b19[1]);
  t[1] = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b19[4]) + m(a.v[3], b19[3]) + m(a.v[4], b19[2]);
  t[2] = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b19[4]) + m(a.v[4], b19[3]);
  t[3] = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b19[4]);
  t[4] = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask51;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = static_cast<u64>(t[i]);
  return r;
}

Fe Square(const Fe& a) { return Mul(a, a); }

// a^e, e given little-endian.
Fe Pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    r = Square(r);
    if ((e[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = Mul(r, a);
  }
  return r;
}

// 2^255 - 21 = p - 2 (the inverse), 2^252 - 3 = (p - 5) / 8 (the square
// root's exponent) and 2^253 - 5 = (p - 1) / 4 (2 to it is a root of -1).
constexpr std::array<std::uint8_t, 32> Exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  e[0] = low;
  for (std::size_t i = 1; i < 31; ++i) e[i] = 0xFF;
  e[31] = high;
  return e;
}
constexpr auto kPMinus2 = Exponent(0xEB, 0x7F);
constexpr auto kPMinus5Over8 = Exponent(0xFD, 0x0F);
constexpr auto kPMinus1Over4 = Exponent(0xFB, 0x1F);

Fe Invert(const Fe& a) { return Pow(a, kPMinus2); }

Fe Small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

// The value as 32 bytes, fully reduced (below p).
Point32 ToBytes(const Fe& a) {
  const Fe c = Carry(Carry(a));  // limbs below 2^52: a value below 2^256
  u64 w[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t shift = 51 * i;
    u128 add = static_cast<u128>(c.v[i]) << (shift % 64);
    for (std::size_t k = shift / 64; k < 5 && add != 0; ++k) {
      const u128 sum = static_cast<u128>(w[k]) + static_cast<u64>(add);
      w[k] = static_cast<u64>(sum);
      add = (add >> 64) + (sum >> 64);
    }
  }
  static constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFED, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
  for (int round = 0; round < 2; ++round) {
    bool below = false;  // w < p?
    for (int i = 3; i >= 0; --i) {
      if (w[i] != kP[i]) {
        below = w[i] < kP[i];
        break;
      }
    }
    if (below) break;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 d = static_cast<u128>(w[i]) - kP[i] - borrow;
      w[i] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
  }
  Point32 out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

// The low 255 bits of 32 little-endian bytes (the top bit is the sign of x).
Fe FromBytes(const Point32& s) {
  const auto load = [&](std::size_t at) {
    u64 r = 0;
    for (std::size_t k = 0; k < 8; ++k) r |= static_cast<u64>(s[at + k]) << (8 * k);
    return r;
  };
  return Fe{{load(0) & kMask51, (load(6) >> 3) & kMask51, (load(12) >> 6) & kMask51, (load(19) >> 1) & kMask51,
             (load(24) >> 12) & kMask51}};
}

bool Equal(const Fe& a, const Fe& b) { return ToBytes(a) == ToBytes(b); }
bool IsZero(const Fe& a) { return Equal(a, kZero); }
bool IsOdd(const Fe& a) { return (ToBytes(a)[0] & 1) != 0; }

// ---------------------------------------------------------------------------
// The curve -x^2 + y^2 = 1 + d x^2 y^2, points in extended coordinates
// (X : Y : Z : T) with x = X/Z, y = Y/Z, x y = T/Z.

struct Constants {
  Fe D;       // -121665 / 121666
  Fe D2;      // 2 d
  Fe SqrtM1;  // a square root of -1
};

const Constants& Curve() {
  static const Constants c = [] {
    Constants k;
    k.D = Mul(Neg(Small(121665)), Invert(Small(121666)));
    k.D2 = Add(k.D, k.D);
    k.SqrtM1 = Pow(Small(2), kPMinus1Over4);
    return k;
  }();
  return c;
}

struct Point {
  Fe X, Y, Z, T;
};

const Point kIdentity{kZero, kOne, kOne, kZero};

// The unified addition of RFC 8032 (5.1.4): complete on this curve, so it
// doubles as well.
Point AddPoints(const Point& p, const Point& q) {
  const Fe a = Mul(Sub(p.Y, p.X), Sub(q.Y, q.X));
  const Fe b = Mul(Add(p.Y, p.X), Add(q.Y, q.X));
  const Fe c = Mul(Mul(p.T, Curve().D2), q.T);
  const Fe d = Mul(Add(p.Z, p.Z), q.Z);
  const Fe e = Sub(b, a);
  const Fe f = Sub(d, c);
  const Fe g = Add(d, c);
  const Fe h = Add(b, a);
  return {Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

Point Negate(const Point& p) { return {Neg(p.X), p.Y, p.Z, Neg(p.T)}; }

bool IsIdentity(const Point& p) { return IsZero(p.X) && Equal(p.Y, p.Z); }

Point32 Encode(const Point& p) {
  const Fe z = Invert(p.Z);
  Point32 out = ToBytes(Mul(p.Y, z));
  if (IsOdd(Mul(p.X, z))) out[31] |= 0x80;
  return out;
}

// y below p, read from the encoding without its sign bit.
bool CanonicalY(const Point32& s) {
  if ((s[31] & 0x7F) != 0x7F) return true;
  for (std::size_t i = 30; i >= 1; --i) {
    if (s[i] != 0xFF) return true;
  }
  return s[0] < 0xED;
}

struct Decoded {
  PointDefect Defect = PointDefect::kNone;
  Point P{};
};

// RFC 8032 5.1.3, refusing what is not canonical.
Decoded Decode(const Point32& s) {
  if (!CanonicalY(s)) return {PointDefect::kNotCanonical, {}};
  const bool sign = (s[31] & 0x80) != 0;
  const Fe y = FromBytes(s);
  const Fe y2 = Square(y);
  const Fe u = Sub(y2, kOne);
  const Fe v = Add(Mul(Curve().D, y2), kOne);
  const Fe v3 = Mul(Square(v), v);
  const Fe v7 = Mul(Square(v3), v);
  Fe x = Mul(Mul(u, v3), Pow(Mul(u, v7), kPMinus5Over8));
  const Fe vx2 = Mul(v, Square(x));
  if (!Equal(vx2, u)) {
    if (!Equal(vx2, Neg(u))) return {PointDefect::kNotOnCurve, {}};
    x = Mul(x, Curve().SqrtM1);
  }
  if (IsZero(x) && sign) return {PointDefect::kNotCanonical, {}};
  if (IsOdd(x) != sign) x = Neg(x);
  return {PointDefect::kNone, {x, y, kOne, Mul(x, y)}};
}

// Whether [8]P is the identity: P lies in the curve's small torsion.
bool HasSmallOrder(const Point& p) {
  Point q = p;
  for (int i = 0; i < 3; ++i) q = AddPoints(q, q);
  return IsIdentity(q);
}

const Point& BasePoint() {
  static const Point b = [] {
    Point32 encoded{};
    encoded.fill(0x66);
    encoded[0] = 0x58;  // y = 4/5, x even
    return Decode(encoded).P;
  }();
  return b;
}

// ---------------------------------------------------------------------------
// Scalars mod L = 2^252 + 27742317777372353535851937790883648493, as four
// little-endian 64-bit words.

using Scalar = std::array<u64, 4>;
constexpr Scalar kL = {0x5812631A5CF5D3ED, 0x14DEF9DEA2F79CD6, 0, 0x1000000000000000};

bool Below(const Scalar& a, const Scalar& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[static_cast<std::size_t>(i)] != b[static_cast<std::size_t>(i)]) {
      return a[static_cast<std::size_t>(i)] < b[static_cast<std::size_t>(i)];
    }
  }
  return false;
}

void SubtractL(Scalar& a) {
  u64 borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - kL[i] - borrow;
    a[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
}

// `bytes` little-endian, reduced mod L bit by bit from the top: the running
// value stays below L < 2^253, so doubling it never leaves four words.
template <std::size_t N>
Scalar ReduceModL(const std::array<std::uint8_t, N>& bytes) {
  Scalar r{};
  for (std::size_t bit = N * 8; bit-- > 0;) {
    for (std::size_t i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((bytes[bit / 8] >> (bit % 8)) & 1u);
    if (!Below(r, kL)) SubtractL(r);
  }
  return r;
}

bool Bit(const Scalar& s, std::size_t i) { return ((s[i / 64] >> (i % 64)) & 1) != 0; }

}  // namespace

PointDefect CheckPoint(const Point32& encoded) {
  const Decoded d = Decode(encoded);
  if (d.Defect != PointDefect::kNone) return d.Defect;
  return HasSmallOrder(d.P) ? PointDefect::kSmallOrder : PointDefect::kNone;
}

bool Verify(const Point32& key, std::string_view message, const Signature64& signature) {
  Point32 r_bytes{};
  std::array<std::uint8_t, 32> s_bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    r_bytes[i] = signature[i];
    s_bytes[i] = signature[32 + i];
  }
  Scalar s{};
  for (std::size_t i = 0; i < 32; ++i) s[i / 8] |= static_cast<u64>(s_bytes[i]) << (8 * (i % 8));
  if (!Below(s, kL)) return false;
  if (CheckPoint(r_bytes) != PointDefect::kNone) return false;
  const Decoded a = Decode(key);
  if (a.Defect != PointDefect::kNone || HasSmallOrder(a.P)) return false;

  detail::InitCrypto();
  gcry_buffer_t parts[3] = {};
  parts[0].data = r_bytes.data();
  parts[0].len = r_bytes.size();
  parts[1].data = const_cast<std::uint8_t*>(key.data());
  parts[1].len = key.size();
  parts[2].data = const_cast<char*>(message.data());
  parts[2].len = message.size();
  std::array<std::uint8_t, 64> digest{};
  if (gcry_md_hash_buffers(GCRY_MD_SHA512, 0, digest.data(), parts, 3) != 0) return false;
  const Scalar h = ReduceModL(digest);

  // [s]B - [h]A, one doubling per bit of both scalars (both below 2^253).
  const Point minus_a = Negate(a.P);
  Point q = kIdentity;
  for (std::size_t i = 253; i-- > 0;) {
    q = AddPoints(q, q);
    if (Bit(s, i)) q = AddPoints(q, BasePoint());
    if (Bit(h, i)) q = AddPoints(q, minus_a);
  }
  return Encode(q) == r_bytes;
}

}  // namespace lagunor::package::ed25519
