// ML-KEM-768 (FIPS 203). Polynomials hold int16_t coefficients modulo
// q = 3329; products go through Montgomery reduction with R = 2^16, and the
// NTT uses precomputed powers of zeta = 17 in Montgomery form. All tables are
// computed at compile time from their definitions in FIPS 203. The many short
// SHAKE instances (matrix, noise, and the two hashes of decapsulation) run four
// at a time in SIMD lanes (keccak::Sponge4); the polynomial loops are written
// so that the compiler vectorises them.
//
// Constant time: arithmetic on secrets uses only additions, multiplications
// and shifts (Barrett and Montgomery reductions, multiply-shift compression);
// no branch or table index depends on a secret. The only data-dependent
// branches are the rejection sampling of the matrix (driven by the public
// seed rho) and the input checks on public data.

#include "client/protocol/mlkem768.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "client/protocol/ct_check.h"
#include "client/protocol/keccak.h"

namespace quillet::protocol::mlkem768 {
namespace {

constexpr unsigned kK = 3;
constexpr unsigned kN = 256;
constexpr std::int32_t kQ = 3329;
constexpr unsigned kEta = 2;  // eta1 = eta2 for ML-KEM-768
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;

constexpr std::size_t kPolyBytes = 384;                 // ByteEncode12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152, also |dk_pke|
constexpr std::size_t kPolyCompressedBytes = kN * kDu / 8;
constexpr std::size_t kC1Bytes = kK * kPolyCompressedBytes;  // 960
constexpr std::size_t kPrfBytes = 64 * kEta;
static_assert(kPublicKeyBytes == kPolyVecBytes + 32);
static_assert(kCiphertextBytes == kC1Bytes + kN * kDv / 8);

// dk = dk_pke || ek || H(ek) || z
constexpr std::size_t kDkEkOffset = kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kPublicKeyBytes;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;
static_assert(kSecretKeyBytes == kDkZOffset + 32);

// Keeps a secret intermediate and wipes it when it goes out of scope, on every path.
template <class T>
struct Wiped : T {
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secureWipe(static_cast<T*>(this), sizeof(T)); }
};

template <std::size_t N>
using Buf = std::array<std::uint8_t, N>;

// ---------------------------------------------------------------------------
// Arithmetic modulo q

constexpr std::int32_t kR = (1 << 16) % kQ;  // Montgomery R = 2^16, mod q
constexpr std::int32_t kR2 = kR * kR % kQ;
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed value
static_assert(((kQ * kQInv) & 0xFFFF) == 1);

// a * R^-1 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t montgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a * b * R^-1 mod q, in (-q, q), for |a * b| < q * 2^15.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) { return montgomeryReduce(std::int32_t{a} * b); }

// The same for a constant b with bQInv = b * q^-1 mod 2^16 precomputed, written
// with 16-bit high/low products so that the compiler can vectorise the loops
// using it. The low halves of a*b and t*q agree, so the difference of the high
// halves is exactly (a*b - t*q) / 2^16.
constexpr std::int16_t mulhi(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
}
constexpr std::int16_t fqmulConst(std::int16_t a, std::int16_t b, std::int16_t bQInv) {
  const auto t = static_cast<std::int16_t>(a * bQInv);
  return static_cast<std::int16_t>(mulhi(a, b) - mulhi(t, static_cast<std::int16_t>(kQ)));
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2], for every int16_t.
constexpr std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// The representative of a mod q in [0, q), for every int16_t.
constexpr std::int16_t canonical(std::int16_t a) {
  a = barrettReduce(a);
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// a mod q for a in [0, 2q).
constexpr std::int16_t reduceOnce(std::int32_t a) {
  a -= kQ;
  return static_cast<std::int16_t>(a + ((a >> 31) & kQ));
}

constexpr bool barrettCentered(std::int32_t from, std::int32_t to) {
  for (std::int32_t a = from; a < to; ++a) {
    const std::int32_t r = barrettReduce(static_cast<std::int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
  }
  return true;
}
// Checked over all of int16_t, in slices to stay within compilers' constexpr step limits.
static_assert(barrettCentered(-32768, -16384) && barrettCentered(-16384, 0));
static_assert(barrettCentered(0, 16384) && barrettCentered(16384, 32768));

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q). Multiplies by
// ceil(2^40 / q) and shifts instead of dividing, so the time does not depend on x.
template <unsigned D>
constexpr std::uint32_t compress(std::int16_t x) {
  constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  const std::uint64_t n = (std::uint64_t{static_cast<std::uint16_t>(x)} << D) + kQ / 2;
  return static_cast<std::uint32_t>((n * kMagic) >> 40) & ((1u << D) - 1);
}

// Decompress_d(y) = round(q * y / 2^d).
template <unsigned D>
constexpr std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

template <unsigned D>
constexpr bool compressIsExact() {
  for (std::int32_t x = 0; x < kQ; ++x) {
    const auto exact = static_cast<std::uint32_t>(((std::int64_t{x} << (D + 1)) + kQ) / (2 * kQ));
    if (compress<D>(static_cast<std::int16_t>(x)) != (exact & ((1u << D) - 1))) return false;
  }
  return true;
}
static_assert(compressIsExact<1>() && compressIsExact<kDu>() && compressIsExact<kDv>());

// ---------------------------------------------------------------------------
// NTT tables: zeta = 17 is a primitive 256th root of unity mod q.

constexpr std::int32_t powMod(std::int64_t base, unsigned e) {
  std::int64_t r = 1;
  for (base %= kQ; e != 0; e >>= 1, base = base * base % kQ)
    if (e & 1) r = r * base % kQ;
  return static_cast<std::int32_t>(r);
}
static_assert(powMod(17, 128) == kQ - 1);

constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x * R mod q, centered.
constexpr std::int16_t toMontgomeryCentered(std::int32_t x) {
  const auto m = static_cast<std::int32_t>(std::int64_t{x} * kR % kQ);
  return static_cast<std::int16_t>(m > kQ / 2 ? m - kQ : m);
}

// zeta^BitRev7(i), used by NTT and NTT^-1 (FIPS 203 Algorithms 9 and 10).
constexpr auto kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = toMontgomeryCentered(powMod(17, bitRev7(i)));
  return z;
}();

constexpr auto kZetasQInv = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<std::int16_t>(kZetas[i] * kQInv);
  return z;
}();

// gamma_i = zeta^(2 BitRev7(i) + 1), the roots of the quadratic factors
// X^2 - gamma_i used by MultiplyNTTs (FIPS 203 Algorithm 11).
constexpr auto kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = toMontgomeryCentered(powMod(17, 2 * bitRev7(i) + 1));
  return g;
}();

// R^2 / 128 mod q: undoes the 1/128 of NTT^-1 and the R^-1 left by multiplyAccumulate.
constexpr std::int16_t kInvNttScale = static_cast<std::int16_t>(std::int64_t{kR2} * powMod(128, kQ - 2) % kQ);

// ---------------------------------------------------------------------------
// Polynomials

struct Poly {
  std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// One layer of NTT butterflies on blocks of 2 * Len coefficients. Len is a
// template parameter so that the inner loop has a fixed trip count and vectorises.
template <unsigned Len>
void nttLayer(std::int16_t* f, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len, ++k) {
    const std::int16_t zeta = kZetas[k], zetaQInv = kZetasQInv[k];
    std::int16_t* lo = f + start;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = fqmulConst(hi[j], zeta, zetaQInv);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

template <unsigned Len>
void invNttLayer(std::int16_t* f, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len, --k) {
    const std::int16_t zeta = kZetas[k], zetaQInv = kZetasQInv[k];
    std::int16_t* lo = f + start;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrettReduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmulConst(static_cast<std::int16_t>(hi[j] - t), zeta, zetaQInv);
    }
  }
}

// FIPS 203 Algorithm 9, in place. Input |f| < q; output reduced to
// [-(q-1)/2, (q-1)/2]. Each layer adds less than q to the bound, so 7 layers
// stay below 8q < 2^15.
void ntt(Poly& p) {
  unsigned k = 1;
  nttLayer<128>(p.c, k);
  nttLayer<64>(p.c, k);
  nttLayer<32>(p.c, k);
  nttLayer<16>(p.c, k);
  nttLayer<8>(p.c, k);
  nttLayer<4>(p.c, k);
  nttLayer<2>(p.c, k);
  for (auto& x : p.c) x = barrettReduce(x);
}

// FIPS 203 Algorithm 10, in place, for an input from multiplyAccumulate
// (|f| < q, carrying a factor R^-1). Output is the plain polynomial, |f| < q.
void invNttFromMontgomery(Poly& p) {
  constexpr auto kScaleQInv = static_cast<std::int16_t>(kInvNttScale * kQInv);
  unsigned k = 127;
  invNttLayer<2>(p.c, k);
  invNttLayer<4>(p.c, k);
  invNttLayer<8>(p.c, k);
  invNttLayer<16>(p.c, k);
  invNttLayer<32>(p.c, k);
  invNttLayer<64>(p.c, k);
  invNttLayer<128>(p.c, k);
  for (auto& x : p.c) x = fqmulConst(x, kInvNttScale, kScaleQInv);
}

// The right operand of multiplyAccumulate: a vector in the NTT domain plus, for
// each polynomial, b[2i+1] * gamma_i * R^-1, computed once and reused for every
// row the vector is multiplied with.
struct NttOperand {
  PolyVec v;
  std::array<std::array<std::int16_t, kN / 2>, kK> oddTimesGamma;

  void prepare() {
    for (unsigned j = 0; j < kK; ++j)
      for (unsigned i = 0; i < kN / 2; ++i) oddTimesGamma[j][i] = fqmul(v[j].c[2 * i + 1], kGammas[i]);
  }
};

// r = R^-1 * sum_j a[j] * b[j] in the NTT domain (FIPS 203 Algorithms 11 and 12):
// on each pair, (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma. Products accumulate in
// 32 bits with one Montgomery reduction per coefficient. Inputs |a|, |b| < q;
// output |r| < q.
void multiplyAccumulate(Poly& __restrict r, const PolyVec& __restrict a, const NttOperand& __restrict b) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    std::int32_t c0 = 0, c1 = 0;
#pragma GCC unroll 3
    for (unsigned j = 0; j < kK; ++j) {
      const std::int32_t a0 = a[j].c[2 * i], a1 = a[j].c[2 * i + 1];
      const std::int32_t b0 = b.v[j].c[2 * i], b1 = b.v[j].c[2 * i + 1];
      c0 += a0 * b0 + a1 * b.oddTimesGamma[j][i];
      c1 += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = montgomeryReduce(c0);
    r.c[2 * i + 1] = montgomeryReduce(c1);
  }
}

void addTo(Poly& r, const Poly& a) {
  for (unsigned i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

// ---------------------------------------------------------------------------
// Sampling

// Appends to `a`, which holds n coefficients, the candidates of one SHAKE128
// block that are below q (FIPS 203 Algorithm 7), and returns the new count.
// Runs in variable time: the block derives from the public rho only. While two
// free slots remain, each candidate is stored and kept by advancing n, which
// avoids a hard-to-predict branch per candidate.
unsigned rejectionSample(Poly& a, unsigned n, const std::uint8_t* block) {
  std::size_t k = 0;
  for (; k < keccak::kShake128Rate && n + 2 <= kN; k += 3) {
    const auto d1 = static_cast<std::int16_t>(block[k] | ((block[k + 1] & 0x0F) << 8));
    const auto d2 = static_cast<std::int16_t>((block[k + 1] >> 4) | (block[k + 2] << 4));
    a.c[n] = d1;
    n += d1 < kQ;
    a.c[n] = d2;
    n += d2 < kQ;
  }
  for (; k < keccak::kShake128Rate && n < kN; k += 3) {
    const auto d1 = static_cast<std::int16_t>(block[k] | ((block[k + 1] & 0x0F) << 8));
    const auto d2 = static_cast<std::int16_t>((block[k + 1] >> 4) | (block[k + 2] << 4));
    if (d1 < kQ) a.c[n++] = d1;
    if (d2 < kQ && n < kN) a.c[n++] = d2;
  }
  return n;
}

// A[i][j] = SampleNTT(rho || j || i), or the transpose when `transposed`. The
// nine SHAKE128 streams run four at a time; the last batch fills its three
// spare lanes with copies of its one stream and discards their output.
void generateMatrix(Matrix& a, const std::uint8_t* rho, bool transposed) {
  constexpr unsigned kEntries = kK * kK;
  Poly spare;
  for (unsigned first = 0; first < kEntries; first += 4) {
    std::array<Buf<34>, 4> xofInput;
    std::array<Poly*, 4> out;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned entry = std::min(first + lane, kEntries - 1);
      const unsigned i = entry / kK, j = entry % kK;
      std::memcpy(xofInput[lane].data(), rho, 32);
      xofInput[lane][32] = static_cast<std::uint8_t>(transposed ? i : j);
      xofInput[lane][33] = static_cast<std::uint8_t>(transposed ? j : i);
      out[lane] = first + lane < kEntries ? &a[i][j] : &spare;
    }
    keccak::Sponge4 xof(keccak::kShake128Rate, 0x1F, {xofInput[0], xofInput[1], xofInput[2], xofInput[3]});
    std::uint8_t blocks[4][keccak::kShake128Rate];
    unsigned n[4] = {0, 0, 0, 0};
    while (*std::min_element(n, n + 4) < kN) {
      xof.squeezeBlocks({blocks[0], blocks[1], blocks[2], blocks[3]});
      for (unsigned lane = 0; lane < 4; ++lane) n[lane] = rejectionSample(*out[lane], n[lane], blocks[lane]);
    }
  }
}

// SamplePolyCBD_2 (FIPS 203 Algorithm 8) of 128 PRF bytes. Each coefficient is
// the bit count of two bits minus that of the next two, computed with masks,
// so nothing branches on the secret bits.
void cbdFromBytes(Poly& p, const std::uint8_t* bytes) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    const unsigned b = bytes[i];
    const unsigned pairs = (b & 0x55) + ((b >> 1) & 0x55);  // four sums of two bits
    p.c[2 * i] = static_cast<std::int16_t>(static_cast<int>(pairs & 3) - static_cast<int>((pairs >> 2) & 3));
    p.c[2 * i + 1] = static_cast<std::int16_t>(static_cast<int>((pairs >> 4) & 3) - static_cast<int>(pairs >> 6));
  }
}

// *polys[k] = SamplePolyCBD_2(PRF_2(seed, firstNonce + k)) with PRF = SHAKE256,
// four PRF streams at a time (spare lanes repeat the last stream and are
// discarded).
void sampleNoise(std::span<Poly* const> polys, const std::uint8_t* seed, std::uint8_t firstNonce) {
  static_assert(kPrfBytes <= keccak::kShake256Rate);
  for (std::size_t first = 0; first < polys.size(); first += 4) {
    Wiped<std::array<Buf<33>, 4>> prfInput;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::memcpy(prfInput[lane].data(), seed, 32);
      prfInput[lane][32] = static_cast<std::uint8_t>(firstNonce + std::min(first + lane, polys.size() - 1));
    }
    keccak::Sponge4 prf(keccak::kShake256Rate, 0x1F, {prfInput[0], prfInput[1], prfInput[2], prfInput[3]});
    Wiped<std::array<Buf<keccak::kShake256Rate>, 4>> bytes;
    prf.squeezeBlocks({bytes[0].data(), bytes[1].data(), bytes[2].data(), bytes[3].data()});
    for (std::size_t lane = 0; lane < 4 && first + lane < polys.size(); ++lane)
      cbdFromBytes(*polys[first + lane], bytes[lane].data());
  }
}

// ---------------------------------------------------------------------------
// Encodings (FIPS 203 Algorithms 5 and 6, with Compress/Decompress)

// ByteEncode12 of a polynomial; reduces the coefficients to [0, q) first.
void encode12(std::uint8_t* out, const Poly& p) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(canonical(p.c[2 * i]));
    const auto b = static_cast<std::uint16_t>(canonical(p.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// ByteDecode12: coefficients mod q, in [0, q). Branch-free, as it decodes dk's
// secret vector too.
void decode12(Poly& p, const std::uint8_t* in) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = reduceOnce(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    p.c[2 * i + 1] = reduceOnce((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// ByteEncode10(Compress10(p)): four coefficients in five bytes.
void compressEncode10(std::uint8_t* out, const Poly& p) {
  for (unsigned i = 0; i < kN / 4; ++i, out += 5) {
    std::uint32_t t[4];
    for (unsigned k = 0; k < 4; ++k) t[k] = compress<10>(canonical(p.c[4 * i + k]));
    out[0] = static_cast<std::uint8_t>(t[0]);
    out[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

// Decompress10(ByteDecode10(in)).
void decodeDecompress10(Poly& p, const std::uint8_t* in) {
  for (unsigned i = 0; i < kN / 4; ++i, in += 5) {
    p.c[4 * i] = decompress<10>(in[0] | ((in[1] & 0x03u) << 8));
    p.c[4 * i + 1] = decompress<10>((in[1] >> 2) | ((in[2] & 0x0Fu) << 6));
    p.c[4 * i + 2] = decompress<10>((in[2] >> 4) | ((in[3] & 0x3Fu) << 4));
    p.c[4 * i + 3] = decompress<10>((in[3] >> 6) | (std::uint32_t{in[4]} << 2));
  }
}

// ByteEncode4(Compress4(p)).
void compressEncode4(std::uint8_t* out, const Poly& p) {
  for (unsigned i = 0; i < kN / 2; ++i)
    out[i] =
        static_cast<std::uint8_t>(compress<4>(canonical(p.c[2 * i])) | (compress<4>(canonical(p.c[2 * i + 1])) << 4));
}

// Decompress4(ByteDecode4(in)).
void decodeDecompress4(Poly& p, const std::uint8_t* in) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = decompress<4>(in[i] & 0x0Fu);
    p.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// Decompress1(ByteDecode1(m)): each bit becomes 0 or (q+1)/2, through a mask.
void messageToPoly(Poly& p, const std::uint8_t* m) {
  for (unsigned i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    p.c[i] = static_cast<std::int16_t>(-bit & decompress<1>(1));
  }
}

// ByteEncode1(Compress1(p)).
void polyToMessage(std::uint8_t* m, const Poly& p) {
  for (unsigned i = 0; i < kN / 8; ++i) {
    std::uint32_t byte = 0;
    for (unsigned j = 0; j < 8; ++j) byte |= compress<1>(canonical(p.c[8 * i + j])) << j;
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

// ---------------------------------------------------------------------------
// K-PKE (FIPS 203 section 5)

// K-PKE.Encrypt(ek, m, r) into c (kCiphertextBytes). ek's coefficients are
// taken mod q, as ByteDecode12 defines; callers check the modulus where FIPS
// 203 requires it.
void pkeEncrypt(std::uint8_t* c, const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r) {
  PolyVec tHat;
  for (unsigned i = 0; i < kK; ++i) decode12(tHat[i], ek + i * kPolyBytes);
  Matrix aT;
  generateMatrix(aT, ek + kPolyVecBytes, /*transposed=*/true);

  Wiped<NttOperand> y;
  Wiped<PolyVec> e1, u;
  Wiped<Poly> e2, v, mu;
  Poly* const noise[] = {&y.v[0], &y.v[1], &y.v[2], &e1[0], &e1[1], &e1[2], &e2};
  sampleNoise(noise, r, 0);
  for (auto& p : y.v) ntt(p);
  y.prepare();

  for (unsigned i = 0; i < kK; ++i) {
    multiplyAccumulate(u[i], aT[i], y);
    invNttFromMontgomery(u[i]);
    addTo(u[i], e1[i]);
    compressEncode10(c + i * kPolyCompressedBytes, u[i]);
  }
  multiplyAccumulate(v, tHat, y);
  invNttFromMontgomery(v);
  messageToPoly(mu, m);
  addTo(v, e2);
  addTo(v, mu);
  compressEncode4(c + kC1Bytes, v);
}

// K-PKE.Decrypt(dk_pke, c) into m (32 bytes).
void pkeDecrypt(std::uint8_t* m, const std::uint8_t* dkPke, const std::uint8_t* c) {
  NttOperand u;  // from the public ciphertext
  for (unsigned i = 0; i < kK; ++i) {
    decodeDecompress10(u.v[i], c + i * kPolyCompressedBytes);
    ntt(u.v[i]);
  }
  u.prepare();
  Wiped<PolyVec> s;
  for (unsigned i = 0; i < kK; ++i) decode12(s[i], dkPke + i * kPolyBytes);
  Wiped<Poly> w, v;
  multiplyAccumulate(w, s, u);
  invNttFromMontgomery(w);
  decodeDecompress4(v, c + kC1Bytes);
  for (unsigned i = 0; i < kN; ++i) w.c[i] = static_cast<std::int16_t>(v.c[i] - w.c[i]);
  polyToMessage(m, w);
}

}  // namespace

KeyPair keyGen(ByteView seed) {
  if (seed.size() != kSeedBytes) throw std::invalid_argument("seed must be 64 bytes");
  const std::uint8_t* d = seed.data();
  const std::uint8_t* z = seed.data() + 32;

  // (rho, sigma) = G(d || k)
  Wiped<Buf<64>> rhoSigma;
  const std::uint8_t k = kK;
  keccak::sha3_512({ByteView(d, 32), ByteView(&k, 1)}, rhoSigma.data());
  const std::uint8_t* rho = rhoSigma.data();
  const std::uint8_t* sigma = rhoSigma.data() + 32;
  ctPublic(rho, 32);  // published in ek; the matrix is sampled from it

  Matrix a;
  generateMatrix(a, rho, /*transposed=*/false);
  Wiped<NttOperand> s;
  Wiped<PolyVec> e;
  Poly* const noise[] = {&s.v[0], &s.v[1], &s.v[2], &e[0], &e[1], &e[2]};
  sampleNoise(noise, sigma, 0);
  for (auto& p : s.v) ntt(p);
  for (auto& p : e) ntt(p);
  s.prepare();

  KeyPair kp;
  kp.publicKey.resize(kPublicKeyBytes);
  kp.secretKey.resize(kSecretKeyBytes);
  std::uint8_t* ek = kp.publicKey.data();
  std::uint8_t* dk = kp.secretKey.data();

  // t = A s + e. multiplyAccumulate leaves R^-1; multiplying by R^2 in
  // Montgomery form cancels it.
  for (unsigned i = 0; i < kK; ++i) {
    Poly t;
    multiplyAccumulate(t, a[i], s);
    for (unsigned n = 0; n < kN; ++n)
      t.c[n] = static_cast<std::int16_t>(fqmul(t.c[n], static_cast<std::int16_t>(kR2)) + e[i].c[n]);
    encode12(ek + i * kPolyBytes, t);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);

  for (unsigned i = 0; i < kK; ++i) encode12(dk + i * kPolyBytes, s.v[i]);
  std::memcpy(dk + kDkEkOffset, ek, kPublicKeyBytes);
  keccak::sha3_256({ByteView(ek, kPublicKeyBytes)}, dk + kDkHashOffset);
  std::memcpy(dk + kDkZOffset, z, 32);
  return kp;
}

bool checkPublicKey(ByteView publicKey) {
  if (publicKey.size() != kPublicKeyBytes) return false;
  const std::uint8_t* p = publicKey.data();
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    const int a = p[i] | ((p[i + 1] & 0x0F) << 8);
    const int b = (p[i + 1] >> 4) | (p[i + 2] << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

std::optional<Encapsulation> encapsulate(ByteView publicKey, ByteView message) {
  if (message.size() != kMessageBytes || !checkPublicKey(publicKey)) return std::nullopt;
  // (K, r) = G(m || H(ek))
  std::uint8_t h[32];
  keccak::sha3_256({publicKey}, h);
  Wiped<Buf<64>> kr;
  keccak::sha3_512({message, ByteView(h, 32)}, kr.data());

  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes);
  pkeEncrypt(out.ciphertext.data(), publicKey.data(), message.data(), kr.data() + 32);
  out.sharedSecret.assign(kr.begin(), kr.begin() + kSharedSecretBytes);
  return out;
}

std::optional<Bytes> decapsulate(ByteView secretKey, ByteView ciphertext) {
  if (secretKey.size() != kSecretKeyBytes || ciphertext.size() != kCiphertextBytes) return std::nullopt;
  const std::uint8_t* dk = secretKey.data();
  const std::uint8_t* ek = dk + kDkEkOffset;
  const ByteView h(dk + kDkHashOffset, 32);
  const ByteView z(dk + kDkZOffset, 32);

  // H(ek) for the input check and the implicit-rejection secret K-bar = J(z || c)
  // take nine blocks each; they run as two lanes of one four-way sponge.
  Wiped<Buf<32 + kCiphertextBytes>> zc;
  std::memcpy(zc.data(), z.data(), 32);
  std::memcpy(zc.data() + 32, ciphertext.data(), kCiphertextBytes);
  const ByteView ekView(ek, kPublicKeyBytes);
  static_assert(kPublicKeyBytes / keccak::kSha3_256Rate == (32 + kCiphertextBytes) / keccak::kShake256Rate);
  static_assert(keccak::kSha3_256Rate == keccak::kShake256Rate);
  Wiped<std::array<Buf<keccak::kShake256Rate>, 4>> digests;
  {
    keccak::Sponge4 hashes(keccak::kShake256Rate, {ekView, zc, ekView, zc}, {0x06, 0x1F, 0x06, 0x1F});
    hashes.squeezeBlocks({digests[0].data(), digests[1].data(), digests[2].data(), digests[3].data()});
  }
  if (!ctEqual(ByteView(digests[0].data(), 32), h)) return std::nullopt;

  Wiped<Buf<32>> mPrime;
  pkeDecrypt(mPrime.data(), dk, ciphertext.data());
  // (K', r') = G(m' || h)
  Wiped<Buf<64>> kr;
  keccak::sha3_512({ByteView(mPrime.data(), 32), h}, kr.data());
  Bytes key(digests[1].begin(), digests[1].begin() + kSharedSecretBytes);  // K-bar

  Wiped<Buf<kCiphertextBytes>> cPrime;
  pkeEncrypt(cPrime.data(), ek, mPrime.data(), kr.data() + 32);

  // Compare all of c with c' and pick K' or K-bar through a mask: no early
  // exit and no branch on the outcome.
  const std::uint8_t keepKPrime = ctEqualMask(ciphertext, ByteView(cPrime.data(), kCiphertextBytes));
  ctSelect(key, ByteView(kr.data(), kSharedSecretBytes), keepKPrime);
  return key;
}

}  // namespace quillet::protocol::mlkem768
