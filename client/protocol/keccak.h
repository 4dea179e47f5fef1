// Keccak-f[1600] and the FIPS 202 functions ML-KEM needs: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256.
//
// Private to the ML-KEM code (mlkem768.cpp) and its tests. It exists because
// ML-KEM squeezes SHAKE128 a block at a time while sampling its matrix, which
// the system OpenSSL 3.0 cannot do, and because running four of its many
// short SHAKE instances side by side in SIMD lanes (Sponge4) roughly halves
// its time. Other units hash through OpenSSL or libsodium.
//
// Everything here runs in constant time with respect to the data: the
// permutations have no data-dependent branch or index, and absorb/squeeze
// branch only on lengths. The four-way code path is chosen from the processor
// type, never from data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "client/protocol/bytes.h"

namespace quillet::protocol::keccak {

// Applies the 24-round Keccak-f[1600] permutation to the state in place.
// Lane i is A[x, y] with i = x + 5y, as in FIPS 202.
void permute(std::uint64_t state[25]) noexcept;

// Four independent states permuted together: state[l][i] is lane l of
// instance i. Uses AVX-512 or AVX2 when the processor has them (checked once),
// otherwise portable vector code; all give the same result.
void permute4(std::uint64_t state[25][4]) noexcept;

// For tests: runs one particular implementation of permute4, or returns false
// when this processor cannot run it.
enum class Permute4Impl { kPortable, kAvx2, kAvx512 };
bool permute4Using(Permute4Impl impl, std::uint64_t state[25][4]) noexcept;

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// A Keccak sponge with a byte-aligned rate and the FIPS 202 domain bits
// (0x06 for SHA-3, 0x1F for SHAKE). Absorb any number of pieces, then squeeze
// any number of bytes over any number of calls; the output does not depend on
// how input or output were split. Absorbing after the first squeeze is a
// programming error and is ignored. The state is wiped on destruction.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(ByteView data) noexcept;
  void squeeze(MutableByteView out) noexcept;

  static Sponge shake128() noexcept { return Sponge(kShake128Rate, 0x1F); }
  static Sponge shake256() noexcept { return Sponge(kShake256Rate, 0x1F); }

 private:
  void pad() noexcept;

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte offset into the rate part of the state
  std::uint8_t domain_;
  bool squeezing_ = false;
};

// Four sponges with the same rate (at most kShake128Rate) run side by side:
// instance i absorbs inputs[i] with padding domains[i], then each squeeze
// yields the next `rate` bytes of every instance. The inputs must take the
// same number of blocks: size / rate must be equal for all four. ML-KEM
// samples its matrix and noise this way. The state is wiped on destruction.
class Sponge4 {
 public:
  Sponge4(std::size_t rate, const std::array<ByteView, 4>& inputs, const std::array<std::uint8_t, 4>& domains) noexcept;
  Sponge4(std::size_t rate, std::uint8_t domain, const std::array<ByteView, 4>& inputs) noexcept
      : Sponge4(rate, inputs, {domain, domain, domain, domain}) {}
  ~Sponge4();
  Sponge4(const Sponge4&) = delete;
  Sponge4& operator=(const Sponge4&) = delete;

  // Writes the next block (`rate` bytes) of instance i to out[i].
  void squeezeBlocks(const std::array<std::uint8_t*, 4>& out) noexcept;

 private:
  alignas(32) std::uint64_t state_[25][4] = {};
  std::size_t rate_;
  bool fresh_ = true;  // the block left by absorbing has not been squeezed yet
};

// One-shot forms over the concatenation of the parts.
void sha3_256(std::initializer_list<ByteView> parts, std::uint8_t out[32]) noexcept;
void sha3_512(std::initializer_list<ByteView> parts, std::uint8_t out[64]) noexcept;
void shake128(std::initializer_list<ByteView> parts, MutableByteView out) noexcept;
void shake256(std::initializer_list<ByteView> parts, MutableByteView out) noexcept;

}  // namespace quillet::protocol::keccak
