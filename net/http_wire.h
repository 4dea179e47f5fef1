// HTTP/1.1 request framing for our servers: the request head, the body's
// framing, a chunked body decoder with a size cap, and query decoding.
//
// Pure functions and a small state machine over bytes; no I/O, callable from
// any thread. Everything here reads bytes from whoever connected, so every
// length is bounded and a malformed input yields an error, never a throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::net {

inline constexpr std::size_t kMaxHeaderCount = 100;
inline constexpr std::size_t kMaxTargetBytes = 8192;

struct RequestHead {
  std::string method;    // as sent (a token, case-sensitive)
  std::string target;    // as sent; always begins with "/"
  std::string path;      // the target's path, percent-decoded
  std::string query;     // the target's query after "?", still encoded
  int minorVersion = 1;  // HTTP/1.minorVersion, 0 or 1
  // In the order sent; names in lower case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (`name` in lower case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
  bool keepAlive() const;
};

// Parses a request head: the request line and the header lines, each ending
// in CRLF, through the empty line that ends the head (which `text` must end
// with). Returns nothing for anything malformed: a request line that is not
// "METHOD SP /target SP HTTP/1.0|1.1", a bad percent escape or NUL in the
// path, a header without a name, blanks before the colon, a folded line,
// control characters, more than kMaxHeaderCount headers, or an HTTP/1.1
// request without exactly one Host.
std::optional<RequestHead> parseRequestHead(std::string_view text);

// How a request's body is framed, from its head.
struct BodyFraming {
  enum Kind { None, Length, Chunked } kind = None;
  std::uint64_t length = 0;  // for Length
};
// The framing, or the status to refuse with: 400 for conflicting or
// malformed lengths (Content-Length beside Transfer-Encoding, two different
// lengths, a length that is not decimal digits), 501 for a transfer coding
// other than "chunked".
struct FramingResult {
  std::optional<BodyFraming> framing;
  int status = 0;
};
FramingResult bodyFraming(const RequestHead& head);

// Decodes a chunked body as it arrives, never holding more than `maxBody`
// bytes of it: the declared size of each chunk is checked against the cap
// before any of its data is taken. Chunk extensions are skipped; trailer
// lines are read (at most kMaxTrailerBytes) and dropped.
class ChunkedDecoder {
 public:
  static constexpr std::size_t kMaxLineBytes = 1024;
  static constexpr std::size_t kMaxTrailerBytes = 8192;
  enum class Status { NeedMore, Done, TooLarge, Malformed };

  explicit ChunkedDecoder(std::size_t maxBody) : maxBody_(maxBody) {}

  // Consumes bytes from the front of `in`, appending body data to `out`, and
  // sets `used` to the number consumed. After Done, the bytes past the body
  // (a next request) are left unconsumed. TooLarge and Malformed are final.
  Status feed(std::string_view in, std::string& out, std::size_t& used);

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  State state_ = State::Size;
  std::size_t maxBody_;
  std::uint64_t total_ = 0;
  std::uint64_t remaining_ = 0;
  std::string line_;
  std::size_t trailerBytes_ = 0;
  Status fail(Status s);
};

// Percent-decodes `text` ("+" stays "+" unless `plusIsSpace`). Nothing for a
// "%" that is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The decoded parameters of a query ("a=1&b=x+y&c"): "+" is a space, a
// parameter without "=" has an empty value, parameters with bad escapes are
// left out.
std::multimap<std::string, std::string> parseQuery(std::string_view query);

// The standard reason phrase of a status ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

}  // namespace quillet::net
