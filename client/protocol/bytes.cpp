/*
 * Implements the byte, secret-text, hex, constant-time, UTF-8 and big-endian helpers. SecretText
 * manages its own buffer through WipingAllocator, and each way a buffer is given up (destruction,
 * growth in reserve, assign and append, move assignment) ends in release, which wipes the whole
 * capacity. ctEqual builds on ctEqualMask, and both validUtf8 and decodeUtf8 step through text
 * with utf8Sequence. libsodium is initialised by a namespace-scope object during static
 * initialisation.
 */
#include "client/protocol/bytes.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "client/protocol/ct_check.h"

namespace quillet::protocol {

// A null pointer or a zero length does nothing.
void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

namespace {
struct SodiumInit {
  // A throw here happens during static initialisation, where no handler can catch it, so the
  // program ends through std::terminate.
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
// libsodium picks its fastest implementations at initialisation; do it before main.
const SodiumInit kSodiumInit;
}  // namespace

const RandomSource& systemRandom() {
  // A function-local static, so it is built once and thread-safely on first call.
  static const RandomSource source = [](MutableByteView out) { randombytes_buf(out.data(), out.size()); };
  return source;
}

// The source is left with no buffer, so its destructor frees and wipes nothing.
SecretText::SecretText(SecretText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

SecretText& SecretText::operator=(const SecretText& o) {
  assign(o.view());
  return *this;
}

// The self check keeps release from freeing the buffer that is about to be taken.
SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void SecretText::release() noexcept {
  // Deallocation wipes all capacity_ bytes, not just the size_ in use.
  if (data_) WipingAllocator<char>{}.deallocate(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretText::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // Growth is at least double and at least 32: from capacity 0 with n = 5 gives 32, from 32 with n
  // = 33 gives 64.
  std::size_t capacity = std::max<std::size_t>({n, 2 * capacity_, 32});
  char* fresh = WipingAllocator<char>{}.allocate(capacity);
  // The old text is copied and size_ saved before release, since release wipes the old buffer and
  // zeroes size_.
  if (size_) std::memcpy(fresh, data_, size_);
  std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretText::assign(std::string_view text) {
  // The fresh buffer is filled before the move assignment releases the old one, so text may lie in
  // this buffer.
  if (text.size() > capacity_) {
    SecretText fresh;
    fresh.reserve(text.size());
    std::memcpy(fresh.data_, text.data(), text.size());
    fresh.size_ = text.size();
    *this = std::move(fresh);
    return;
  }
  if (!text.empty()) std::memmove(data_, text.data(), text.size());
  // Wipes the tail of a longer old value: replacing an 8-character text with a 3-character one
  // zeroes bytes 3 to 7.
  if (text.size() < size_) secureWipe(data_ + text.size(), size_ - text.size());
  size_ = text.size();
}

void SecretText::append(std::string_view text) {
  if (text.empty()) return;
  if (size_ + text.size() > capacity_) {
    // text may lie in the old buffer: the new one is filled before the old
    // one goes.
    SecretText grown;
    grown.reserve(std::max(size_ + text.size(), 2 * capacity_));
    if (size_) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, text.data(), text.size());
    grown.size_ = size_ + text.size();
    *this = std::move(grown);
    return;
  }
  std::memmove(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

// Only the size_ bytes in use are wiped; the buffer and its capacity stay.
void SecretText::clear() noexcept {
  secureWipe(data_, size_);
  size_ = 0;
}

bool SecretText::operator==(const SecretText& o) const {
  // The size check reveals only whether the lengths match; the bytes are compared in constant
  // time.
  return size_ == o.size_ && ctEqual(protocol::view(view()), protocol::view(o.view()));
}

Bytes randomBytes(std::size_t n, const RandomSource& rng) {
  Bytes out(n);
  rng(out);
  return out;
}

Bytes concatBytes(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  // The total is reserved first, so the output is allocated once.
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {
// Writes 2 * b.size() lowercase hex digits to out.
void writeHex(ByteView b, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // High nibble first: 0xA7 becomes "a7".
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
}
}  // namespace

std::string toHex(ByteView b) {
  std::string s(b.size() * 2, '0');
  writeHex(b, s.data());
  return s;
}

// The hex goes through a two-character stack buffer one byte at a time and the buffer is wiped
// afterwards, so the full secret never sits in an unwiped std::string.
SecretText toHexSecret(ByteView b) {
  SecretText s;
  s.reserve(2 * b.size());
  char pair[2];
  for (std::size_t i = 0; i < b.size(); ++i) {
    writeHex(b.subspan(i, 1), pair);
    s.append(std::string_view(pair, 2));
  }
  secureWipe(pair, sizeof pair);
  return s;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// "ab1" gives {0xab}, since the odd last digit is dropped; "zz" gives {0x00}.
Bytes fromHex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    out[i] = (hi < 0 || lo < 0) ? 0 : static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool parseHex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  // The result is built apart from out, so out stays untouched on failure.
  Bytes result(hex.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = std::move(result);
  return true;
}

bool bytesEqual(ByteView a, ByteView b) {
  // The empty check avoids calling memcmp with pointers that may be null, which is undefined even
  // for zero length.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

namespace {
// Hides a value from the optimiser so that mask arithmetic is not turned back
// into a branch.
inline std::uint8_t valueBarrier(std::uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  // The empty asm with a "+r" operand makes the compiler treat v as read and changed by an unknown
  // instruction; other compilers get a plain return.
  __asm__("" : "+r"(v));
#endif
  return v;
}
}  // namespace

std::uint8_t ctEqualMask(ByteView a, ByteView b) {
  if (a.size() != b.size()) return 0;
  std::uint8_t diff = 0;
  // diff ends at 0 only if every pair matched. For diff 0: 0 - 1 = 0xFFFFFFFF, shifted right by 8
  // and cut to 8 bits gives 0xFF; for diff 5: 4 >> 8 = 0.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  // diff - 1 borrows into bit 8 only when diff is 0.
  return valueBarrier(static_cast<std::uint8_t>((std::uint32_t{diff} - 1) >> 8));
}

bool ctEqual(ByteView a, ByteView b) {
  std::uint8_t same = ctEqualMask(a, b);
  // The single result byte is passed to ctPublic before it is branched on, so the CT-check build
  // counts only the answer as public.
  ctPublic(&same, 1);
  return same != 0;
}

void ctSelect(MutableByteView into, ByteView from, std::uint8_t mask) {
  if (into.size() != from.size()) throw std::invalid_argument("ctSelect: sizes differ");
  for (std::size_t i = 0; i < into.size(); ++i)
    into[i] = static_cast<std::uint8_t>(into[i] ^ (mask & (into[i] ^ from[i])));
}

Bytes utf8(std::string_view text) { return Bytes(text.begin(), text.end()); }

// rest must not be empty, since rest[0] is read unchecked.
std::size_t utf8Sequence(ByteView rest, std::size_t& bad) noexcept {
  const std::uint8_t c = rest[0];
  if (c < 0x80) return 1;
  // Length and the allowed range of the second byte (excludes overlongs,
  // surrogates and code points above U+10FFFF).
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 with a second byte below A0 would be an overlong form; ED above 9F would encode a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // F0 below 90 is overlong; F4 above 8F passes U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF can never start a sequence; each is one invalid byte on its own.
    bad = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j < len && j < rest.size(); ++j) {
    std::uint8_t cc = rest[j];
    if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) break;
  }
  if (j == len) return len;
  // bad counts the lead byte and the valid continuation bytes before the break: E2 82 41 gives bad
  // 2, and 41 is read next as its own character.
  bad = j;
  return 0;
}

bool validUtf8(std::string_view text) noexcept {
  ByteView b = view(text);
  std::size_t bad = 0;
  for (std::size_t i = 0, len = 0; i < b.size(); i += len)
    if ((len = utf8Sequence(b.subspan(i), bad)) == 0) return false;
  return true;
}

std::string decodeUtf8(ByteView b) {
  std::string out;
  out.reserve(b.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    // C3 28 gives U+FFFD and then "(", because the failed sequence consumes only C3.
    if (std::size_t len = utf8Sequence(b.subspan(i), bad)) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
      i += len;
    } else {
      // A maximal invalid prefix becomes one replacement character.
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

std::size_t utf8Length(std::string_view text) noexcept {
  std::size_t n = 0;
  // Not validated: a stray lead byte counts as a character, a stray continuation byte as nothing.
  // "é" (C3 A9) counts 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxChars) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls at the lead byte of character maxChars + 1: for "aéb" and 2 it returns "aé",
      // three bytes.
      if (chars == maxChars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Most significant byte first: 0x0102 is written as 01 02.
void putU16be(std::uint8_t* o, std::uint16_t v) {
  o[0] = static_cast<std::uint8_t>(v >> 8);
  o[1] = static_cast<std::uint8_t>(v);
}
void putU32be(std::uint8_t* o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putU64be(std::uint8_t* o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
Bytes u16be(std::uint16_t v) {
  Bytes b(2);
  putU16be(b.data(), v);
  return b;
}
Bytes u32be(std::uint32_t v) {
  Bytes b(4);
  putU32be(b.data(), v);
  return b;
}
Bytes u64be(std::uint64_t v) {
  Bytes b(8);
  putU64be(b.data(), v);
  return b;
}
// No bounds check; b[o] is promoted to int before the shift, so the high byte is kept.
std::uint16_t readU16be(ByteView b, std::size_t o) { return static_cast<std::uint16_t>(b[o] << 8 | b[o + 1]); }
std::uint32_t readU32be(ByteView b, std::size_t o) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | b[o + i];
  return v;
}
std::uint64_t readU64be(ByteView b, std::size_t o) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[o + i];
  return v;
}

}  // namespace quillet::protocol
