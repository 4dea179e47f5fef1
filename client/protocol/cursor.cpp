/*
 * Implements the byte cursors. Each ByteReader read is a length check followed by narrowing its
 * view, from the front or, for readSuffix, from the back. Each ByteWriter write appends to the
 * writer's own buffer and returns the writer, so that calls chain. The integer forms share two
 * templates for big-endian encoding and decoding, and decodeErrorName gives each DecodeError the
 * name used in logs.
 */
#include "client/protocol/cursor.h"

#include <stdexcept>

namespace quillet::protocol {

const char* decodeErrorName(DecodeError e) {
  switch (e) {
    case DecodeError::None: return "none";
    case DecodeError::Truncated: return "truncated";
    case DecodeError::TrailingBytes: return "trailing bytes";
    case DecodeError::BadVersion: return "bad version";
    case DecodeError::BadValue: return "bad value";
    case DecodeError::BadPadding: return "bad padding";
    case DecodeError::BadKey: return "bad key";
    case DecodeError::BadSignature: return "bad signature";
    case DecodeError::UnknownTag: return "unknown tag";
    case DecodeError::DecryptFailed: return "decryption failed";
    case DecodeError::WrongSender: return "wrong sender";
    case DecodeError::StateMismatch: return "state mismatch";
  }
  // Reached only for a value cast into the enum that names no member, since every member returns
  // above.
  return "unknown";
}

namespace {
template <class T>
bool readBigEndian(ByteView& rest, T& out) {
  // The check comes before any read or advance, so on short input both out and rest stay
  // untouched.
  if (rest.size() < sizeof(T)) return false;
  T v = 0;
  // Shifts in one byte at a time, most significant first: bytes 01 02 read as a u16 give 0x0102.
  // For a one-byte T the cast drops the shifted zero and keeps just the byte.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | rest[i]);
  out = v;
  rest = rest.subspan(sizeof(T));
  return true;
}

template <class T>
void writeBigEndian(Bytes& out, T v) {
  // Counts i down from sizeof(T) - 1 to 0 so that the highest byte goes first: the u16 0x0102
  // appends 01 and then 02.
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

bool ByteReader::readU8(std::uint8_t& out) { return readBigEndian(rest_, out); }
bool ByteReader::readU16(std::uint16_t& out) { return readBigEndian(rest_, out); }
bool ByteReader::readU32(std::uint32_t& out) { return readBigEndian(rest_, out); }
bool ByteReader::readU64(std::uint64_t& out) { return readBigEndian(rest_, out); }

bool ByteReader::readSpan(std::size_t n, ByteView& out) {
  if (rest_.size() < n) return false;
  out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return true;
}

bool ByteReader::readReader(std::size_t n, ByteReader& out) {
  ByteView field;
  if (!readSpan(n, field)) return false;
  // The new reader covers only the field, and this reader has already moved past it.
  out = ByteReader(field);
  return true;
}

bool ByteReader::readU8Prefixed(ByteView& out) {
  // Reads through a copy and commits it only when both the length and the field succeed, so a
  // length that promises more than remains leaves the prefix unread.
  ByteReader r = *this;
  std::uint8_t n = 0;
  if (!r.readU8(n) || !r.readSpan(n, out)) return false;
  *this = r;
  return true;
}

bool ByteReader::readU16Prefixed(ByteView& out) {
  ByteReader r = *this;
  std::uint16_t n = 0;
  if (!r.readU16(n) || !r.readSpan(n, out)) return false;
  *this = r;
  return true;
}

bool ByteReader::skip(std::size_t n) {
  ByteView ignored;
  return readSpan(n, ignored);
}

bool ByteReader::readSuffix(std::size_t n, ByteView& out) {
  if (rest_.size() < n) return false;
  // Takes bytes from the end and shrinks the view, so that later reads from the front stop before
  // the suffix.
  out = rest_.last(n);
  rest_ = rest_.first(rest_.size() - n);
  return true;
}

ByteView ByteReader::readRest() {
  ByteView out = rest_;
  // Leaves an empty view at the end of the old range rather than a default one.
  rest_ = rest_.subspan(rest_.size());
  return out;
}

ByteWriter& ByteWriter::writeU8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
ByteWriter& ByteWriter::writeU16(std::uint16_t v) {
  writeBigEndian(out_, v);
  return *this;
}
ByteWriter& ByteWriter::writeU32(std::uint32_t v) {
  writeBigEndian(out_, v);
  return *this;
}
ByteWriter& ByteWriter::writeU64(std::uint64_t v) {
  writeBigEndian(out_, v);
  return *this;
}

ByteWriter& ByteWriter::writeSpan(ByteView b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

ByteWriter& ByteWriter::writeZeros(std::size_t n) {
  out_.resize(out_.size() + n, 0);
  return *this;
}

ByteWriter& ByteWriter::writeU8Prefixed(ByteView b) {
  // The check comes before any write, so a field that is too long leaves the buffer unchanged.
  if (b.size() > 0xff) throw std::length_error("field longer than its one-byte length");
  return writeU8(static_cast<std::uint8_t>(b.size())).writeSpan(b);
}

ByteWriter& ByteWriter::writeU16Prefixed(ByteView b) {
  // The same rule with the two-byte limit of 65535.
  if (b.size() > 0xffff) throw std::length_error("field longer than its two-byte length");
  return writeU16(static_cast<std::uint16_t>(b.size())).writeSpan(b);
}

}  // namespace quillet::protocol
