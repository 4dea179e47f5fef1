// Byte strings and the small helpers every protocol unit uses: hex, UTF-8,
// big-endian integers, and the secure random source.
//
// `Bytes` wipes its memory when it is freed or reallocated, so keys, seeds and
// plaintexts held in it do not linger on the heap; `SecretText` does the same
// for secrets held as text. Protocol layouts are big-endian throughout;
// little-endian appears only inside published algorithms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillet::protocol {

// An allocator that zeroes memory before giving it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

void secureWipe(void* p, std::size_t n) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  secureWipe(p, n * sizeof(T));
  std::allocator<T>{}.deallocate(p, n);
}

using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// A fixed-size byte array (keys, tags, digests) that is wiped when it goes away.
template <std::size_t N>
struct FixedBytes {
  std::uint8_t data_[N] = {};
  FixedBytes() = default;
  FixedBytes(const FixedBytes&) = default;
  FixedBytes& operator=(const FixedBytes&) = default;
  ~FixedBytes() { secureWipe(data_, N); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  operator ByteView() const { return ByteView(data_, N); }
  operator MutableByteView() { return MutableByteView(data_, N); }
  ByteView view() const { return ByteView(data_, N); }
  Bytes bytes() const { return Bytes(data_, data_ + N); }
  bool operator==(const FixedBytes& o) const;
};

template <std::size_t N>
bool FixedBytes<N>::operator==(const FixedBytes& o) const {
  for (std::size_t i = 0; i < N; ++i)
    if (data_[i] != o.data_[i]) return false;
  return true;
}

// Text that is a secret: a recovery phrase, a passcode, a secret key or
// token in hex. Its buffer is wiped whenever it is given back (destruction,
// growth, assignment of another value) and by clear(). It keeps its text in
// a buffer of its own, never inside the object: std::string holds short
// texts in a small buffer within itself that no allocator sees, so a short
// passcode would be left behind on the stack or in a moved-from string.
// Any text converts into it (that moves a secret into wiped memory), but
// nothing turns it back into a std::string implicitly, since that copies the
// secret into memory nobody wipes; view() reads it where it must be read.
class SecretText {
 public:
  SecretText() noexcept = default;
  template <class T>
  requires std::is_convertible_v<const T&, std::string_view> SecretText(const T& text) {
    assign(std::string_view(text));
  }
  SecretText(const SecretText& o) : SecretText(o.view()) {}
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(const SecretText& o);
  SecretText& operator=(SecretText&& o) noexcept;
  ~SecretText() { release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Replaces the text; `text` may be a part of this one.
  void assign(std::string_view text);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Room for n characters, so that appending up to there moves nothing.
  void reserve(std::size_t n);
  // Wipes the text; the buffer stays for reuse.
  void clear() noexcept;

  // Equal texts, compared in constant time for texts of the same length.
  bool operator==(const SecretText& o) const;

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Fills its argument with random bytes. Protocol functions take one so that
// tests can replay a run; callers in the engine use systemRandom().
using RandomSource = std::function<void(MutableByteView)>;

// The platform's cryptographically secure generator.
const RandomSource& systemRandom();

// n bytes from the given source.
Bytes randomBytes(std::size_t n, const RandomSource& rng = systemRandom());

inline ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The inputs one after another.
Bytes concatBytes(std::initializer_list<ByteView> parts);

// Lowercase hex, two digits per byte.
std::string toHex(ByteView b);
// The same for a secret: the digits go straight into wiped memory.
SecretText toHexSecret(ByteView b);
// Reads successive pairs of characters as bytes; a last single character is
// ignored and a pair that is not hex yields 0. Use parseHex to validate.
Bytes fromHex(std::string_view hex);
// Strict form for peer and service data: nothing unless every character is a
// hex digit (either case) and the length is even.
bool parseHex(std::string_view hex, Bytes& out);

// True when both have the same length and bytes. Not constant time.
bool bytesEqual(ByteView a, ByteView b);
// Constant-time comparison of equal-length secrets: true when equal. Every
// comparison of secrets goes through here or ctEqualMask. Its answer is
// meant to be acted on, so a CT-check build does not count it as secret.
bool ctEqual(ByteView a, ByteView b);
// Constant-time comparison whose outcome stays secret: 0xff when a and b
// hold the same bytes, 0 otherwise (0 for different lengths), with no branch
// on the bytes. For choices made with ctSelect.
std::uint8_t ctEqualMask(ByteView a, ByteView b);
// Constant-time choice: into[i] becomes from[i] where mask is 0xff and stays
// as it is where mask is 0, with no branch on the mask or the bytes. Throws
// std::invalid_argument when the sizes differ.
void ctSelect(MutableByteView into, ByteView from, std::uint8_t mask);

// UTF-8 bytes of a text (texts are held as UTF-8 already).
Bytes utf8(std::string_view text);
// Decodes UTF-8, replacing every invalid sequence with U+FFFD. Never fails.
std::string decodeUtf8(ByteView bytes);
// Length of the UTF-8 sequence at the start of `rest` (not empty) when it is
// well formed: no overlong forms, surrogates or code points above U+10FFFF.
// Otherwise 0, with `bad` set to the length of the maximal invalid prefix
// (what one U+FFFD replaces, as the WHATWG decoder counts it).
std::size_t utf8Sequence(ByteView rest, std::size_t& bad) noexcept;
// True when the whole text is well-formed UTF-8.
bool validUtf8(std::string_view text) noexcept;
// Characters (code points) of a UTF-8 text: the bytes that are not
// continuation bytes (10xxxxxx).
std::size_t utf8Length(std::string_view text) noexcept;
// The longest start of a UTF-8 text with at most maxChars characters,
// counted as utf8Length counts them; never ends inside a sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxChars) noexcept;
// The text with A-Z turned into a-z; every other byte (UTF-8 included) as it is.
std::string asciiLower(std::string_view text);
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Bytes u16be(std::uint16_t v);
Bytes u32be(std::uint32_t v);
Bytes u64be(std::uint64_t v);
void putU16be(std::uint8_t* out, std::uint16_t v);
void putU32be(std::uint8_t* out, std::uint32_t v);
void putU64be(std::uint8_t* out, std::uint64_t v);
// Big-endian decoding at the offset. The caller guarantees the bytes exist.
std::uint16_t readU16be(ByteView b, std::size_t offset);
std::uint32_t readU32be(ByteView b, std::size_t offset);
std::uint64_t readU64be(ByteView b, std::size_t offset);

}  // namespace quillet::protocol
