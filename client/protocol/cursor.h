// Bounds-checked byte cursors: ByteReader takes peer and service bytes apart
// field by field, ByteWriter puts the same forms together. Every protocol
// decoder reads through a ByteReader, so no decoder indexes or slices a peer
// byte string itself and none can read past its end.
//
// Also here: DecodeError, the one way a decoder says why it gave nothing.
// What the fields mean, and which values are allowed, is the decoders' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "client/protocol/bytes.h"

namespace quillet::protocol {

// Why a decoder of peer or service bytes gave nothing. Decoders take an
// optional `DecodeError* why` as their last argument; when it is not null they
// store the first reason found there on failure, and None on success. The
// reason is for logs and tests: callers never branch on it to accept input.
enum class DecodeError : std::uint8_t {
  None,
  Truncated,      // the input ends inside a field
  TrailingBytes,  // bytes are left after the last field
  BadVersion,     // an unknown version or type byte
  BadValue,       // a field outside its allowed values
  BadPadding,     // padding that is not all zero
  BadKey,         // a key that is refused or does not decode
  BadSignature,   // a signature that does not verify
  UnknownTag,     // a tag that is not one we watch or expect
  DecryptFailed,  // authenticated decryption failed
  WrongSender,    // the sender, signer or prekey is not the one expected
  StateMismatch,  // well formed, but does not fit the state it is applied to
};

// A short lowercase name of the reason ("truncated", "trailing bytes", ...).
const char* decodeErrorName(DecodeError e);

// Stores None in *why when why is not null; decoders call it first.
inline void clearDecodeError(DecodeError* why) {
  if (why) *why = DecodeError::None;
}

// Stores `e` in *why when why is not null. Returns std::nullopt, so that a
// decoder can write `return decodeFailure(why, DecodeError::Truncated);`.
inline std::nullopt_t decodeFailure(DecodeError* why, DecodeError e) {
  if (why) *why = e;
  return std::nullopt;
}

// Reads fields from the front of a byte string it does not own (the bytes must
// outlive the reader and every view it returns). Each read checks the length
// left first: on success it advances past the field, on failure it returns
// false and neither advances nor touches its output, so a result must not be
// ignored. Integers are big-endian.
class ByteReader {
 public:
  ByteReader() = default;  // over nothing
  explicit ByteReader(ByteView bytes) : rest_(bytes) {}

  std::size_t remaining() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }

  [[nodiscard]] bool readU8(std::uint8_t& out);
  [[nodiscard]] bool readU16(std::uint16_t& out);
  [[nodiscard]] bool readU32(std::uint32_t& out);
  [[nodiscard]] bool readU64(std::uint64_t& out);
  // The next n bytes.
  [[nodiscard]] bool readSpan(std::size_t n, ByteView& out);
  // A field of n bytes given as a reader of its own (for a fixed-size record).
  [[nodiscard]] bool readReader(std::size_t n, ByteReader& out);
  // A one- or two-byte length, then that many bytes. On failure the length
  // is not consumed either.
  [[nodiscard]] bool readU8Prefixed(ByteView& out);
  [[nodiscard]] bool readU16Prefixed(ByteView& out);
  [[nodiscard]] bool skip(std::size_t n);
  // The last n bytes (a trailing signature, say); the reads from the front
  // then stop before them.
  [[nodiscard]] bool readSuffix(std::size_t n, ByteView& out);
  // Everything left; the reader is empty afterwards.
  [[nodiscard]] ByteView readRest();
  // Everything left, without consuming it.
  ByteView peekRest() const { return rest_; }

 private:
  ByteView rest_;
};

// Appends fields to a byte string it owns (wiped when freed, like all Bytes).
// Integers are big-endian. The prefixed forms throw std::length_error when the
// field does not fit its length prefix, before writing anything.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t capacity) { out_.reserve(capacity); }

  ByteWriter& writeU8(std::uint8_t v);
  ByteWriter& writeU16(std::uint16_t v);
  ByteWriter& writeU32(std::uint32_t v);
  ByteWriter& writeU64(std::uint64_t v);
  ByteWriter& writeSpan(ByteView b);
  ByteWriter& writeZeros(std::size_t n);
  ByteWriter& writeU8Prefixed(ByteView b);
  ByteWriter& writeU16Prefixed(ByteView b);

  std::size_t size() const { return out_.size(); }
  // What has been written so far, valid until the next write.
  ByteView written() const { return out_; }
  // The bytes written; the writer is left empty.
  Bytes take() {
    Bytes out = std::move(out_);
    out_.clear();
    return out;
  }

 private:
  Bytes out_;
};

}  // namespace quillet::protocol
