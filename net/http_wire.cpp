/*
 * Turns raw request bytes into checked values. parseRequestHead splits a head into a RequestHead
 * whose header names are lowered and values trimmed. bodyFraming reads that head's
 * Transfer-Encoding and Content-Length to choose how the body is delimited, or the status to
 * refuse it with. ChunkedDecoder then consumes a chunked body in pieces over several feed calls,
 * keeping the partial line, the running total and the chunk's remaining bytes in its members
 * between calls. percentDecode and parseQuery decode the target's path and query, and malformed
 * input comes back as an empty optional, a refusal status or a decoder Status.
 */
#include "net/http_wire.h"

#include <algorithm>

namespace quillet::net {

namespace {

// Letters, digits and the fifteen listed symbols are token characters; bytes above 0x7f match
// neither check and are refused.
bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is refused.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// ASCII-only lowering that does not consult the C locale; other bytes pass through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Sizes are compared first, then each byte after ASCII lowering; used for list items such as
// "close" and "chunked".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only space and tab count as blanks; CR, LF and other controls are left for the callers' checks.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated items of a header value, trimmed, empty ones skipped.
std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = value.find(',');
    // substr(0, npos) takes the remainder, so the last item after the final comma goes through the
    // same step; "a, ,b" yields "a" and "b".
    std::string_view item = trimBlanks(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Linear scan in the order sent; names are stored lowered, so a mixed-case `name` never matches.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::size_t RequestHead::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

// Scans every Connection header and each comma item in it; "close" anywhere overrides
// "keep-alive", so "keep-alive, Close" gives false.
bool RequestHead::keepAlive() const {
  bool close = false, keep = false;
  for (const auto& [k, v] : headers) {
    if (k != "connection") continue;
    for (std::string_view item : listItems(v)) {
      if (equalsIgnoringCase(item, "close")) close = true;
      if (equalsIgnoringCase(item, "keep-alive")) keep = true;
    }
  }
  if (close) return false;
  // Without close, HTTP/1.1 stays open by default while HTTP/1.0 needs an explicit keep-alive.
  return minorVersion == 1 || keep;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The escape needs two more bytes: for "a%4" (size 3, i 1), i + 2 is 3, not below the size,
      // so decoding fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // hi is the high nibble: "%41" gives 4 << 4 | 1, which is 0x41.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // The rest is advanced past the '&' before the empty check, so "a=1&&b=2" just skips the empty
    // middle item.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    auto key = percentDecode(item.substr(0, eq), true);
    // A parameter without '=' decodes an empty view, giving key "c" with value "".
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    // If either half fails to decode, the whole pair is dropped; repeated keys are all kept by the
    // multimap.
    if (key && value) out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<RequestHead> parseRequestHead(std::string_view text) {
  // The head must end in the blank line; anything shorter than CRLFCRLF or cut off is refused.
  if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n") return std::nullopt;
  text.remove_suffix(2);  // each line below, the last included, ends in CRLF
  RequestHead head;

  // After the trim the text still ends in CRLF, so this find always succeeds and the request line
  // excludes its terminator.
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol + 2);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are required: "GET  / HTTP/1.1" and "GET / x HTTP/1.1" both have a third
  // space and are refused here.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!isToken(method) || method.size() > 32) return std::nullopt;
  if (target.empty() || target.size() > kMaxTargetBytes || target.front() != '/') return std::nullopt;
  // Raw target bytes must be visible ASCII: space, controls, DEL and any byte of 0x80 or above are
  // refused before decoding.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  if (version == "HTTP/1.1") {
    head.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    head.minorVersion = 0;
  } else {
    return std::nullopt;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  // The path stops at the first '?' or '#'; with neither, find_first_of returns npos and the whole
  // target is the path.
  std::string_view pathPart = target.substr(0, target.find_first_of("?#"));
  auto path = percentDecode(pathPart, false);
  // In the path '+' stays literal; a decoded NUL from "%00" is refused.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  head.path = std::move(*path);
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    // The query keeps its escapes and loses any fragment after '#'.
    head.query = std::string(query.substr(0, query.find('#')));
  }

  while (!text.empty()) {
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    // Checked before each append, so at most kMaxHeaderCount headers are stored; Host plus 100
    // more lines is refused on the 101st.
    if (head.headers.size() >= kMaxHeaderCount) return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return std::nullopt;  // also refuses blanks before the colon and folded lines
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Tab is the only control allowed in a value; a bare LF or CR inside a line lands here
      // because only CRLF splits lines.
      if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
    }
    // header() and headerCount() rely on these lowered names and trimmed values.
    head.headers.emplace_back(lowered(name), std::string(trimBlanks(value)));
  }
  // HTTP/1.1 needs exactly one Host; the next check lets HTTP/1.0 omit it but not repeat it.
  if (head.minorVersion == 1 && head.headerCount("host") != 1) return std::nullopt;
  if (head.headerCount("host") > 1) return std::nullopt;
  return head;
}

// On return exactly one of framing and status is set, since each branch fills one and returns.
FramingResult bodyFraming(const RequestHead& head) {
  FramingResult r;
  const bool hasTe = head.headerCount("transfer-encoding") > 0;
  const bool hasLength = head.headerCount("content-length") > 0;
  if (hasTe) {
    // Both framings at once is how requests are smuggled past a proxy.
    if (hasLength || head.minorVersion == 0) {
      r.status = 400;
      return r;
    }
    // Items are gathered across all Transfer-Encoding headers, so "gzip" and "chunked" on separate
    // lines count as two codings.
    std::vector<std::string_view> codings;
    for (const auto& [k, v] : head.headers)
      if (k == "transfer-encoding")
        for (std::string_view item : listItems(v)) codings.push_back(item);
    // Only a lone "chunked", in any case, is supported; "gzip, chunked" or "identity" get 501.
    if (codings.size() != 1 || !equalsIgnoringCase(codings[0], "chunked")) {
      r.status = 501;
      return r;
    }
    r.framing = BodyFraming{BodyFraming::Chunked, 0};
    return r;
  }
  if (!hasLength) {
    // With neither header the framing is None with length 0.
    r.framing = BodyFraming{};
    return r;
  }
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : head.headers) {
    if (k != "content-length") continue;
    // Digits only and at most 18 of them, so stoull cannot throw or overflow, since 18 nines are
    // below 2^64; signs, blanks and a 20-digit value get 400.
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
      r.status = 400;
      return r;
    }
    std::uint64_t n = std::stoull(v);
    // Repeated identical lengths are accepted; differing ones are refused.
    if (length && *length != n) {
      r.status = 400;
      return r;
    }
    length = n;
  }
  // length is set here: hasLength guaranteed at least one header, and every header was either
  // stored or caused an early return.
  r.framing = BodyFraming{BodyFraming::Length, *length};
  return r;
}

// Every error moves the decoder to Failed, so later feed calls report Malformed, even after a
// TooLarge.
ChunkedDecoder::Status ChunkedDecoder::fail(Status s) {
  state_ = State::Failed;
  return s;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::string& out, std::size_t& used) {
  // used counts only this call's bytes.
  used = 0;
  while (used < in.size()) {
    switch (state_) {
      // Reached when Done was set earlier in this call and bytes remain; they belong to the next
      // message and stay unconsumed.
      case State::Done: return Status::Done;
      case State::Failed: return Status::Malformed;
      case State::Data: {
        // Takes whatever data is available, up to the chunk's remaining size; the CRLF after the
        // data is read in DataEnd.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
        out.append(in.data() + used, n);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::Size:
      case State::DataEnd:
      case State::Trailer: {
        // Collect one line up to its LF.
        std::size_t lf = in.find('\n', used);
        // take runs through the LF when one is present, otherwise to the end of input, and the
        // partial line waits in line_ for the next call.
        std::size_t take = (lf == std::string_view::npos ? in.size() : lf + 1) - used;
        // Bounds the buffered line before appending, across calls too; a size line of 2000 '0'
        // digits fails here.
        if (line_.size() + take > kMaxLineBytes) return fail(Status::Malformed);
        line_.append(in.data() + used, take);
        used += take;
        if (lf == std::string_view::npos) return Status::NeedMore;
        // A line must end in CRLF; a bare LF as in "5\nhello" is malformed.
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(Status::Malformed);
        std::string_view text(line_.data(), line_.size() - 2);
        if (state_ == State::DataEnd) {
          // The data must be followed directly by CRLF; "helloX" leaves "X" here.
          if (!text.empty()) return fail(Status::Malformed);
          state_ = State::Size;
        } else if (state_ == State::Trailer) {
          // Trailer bytes include each CRLF and the final empty line, capped at kMaxTrailerBytes
          // in total.
          trailerBytes_ += line_.size();
          if (trailerBytes_ > kMaxTrailerBytes) return fail(Status::Malformed);
          if (text.empty()) state_ = State::Done;
        } else {
          std::size_t digits = 0;
          std::uint64_t size = 0;
          while (digits < text.size() && hexValue(text[digits]) >= 0) {
            // A sixteenth digit is refused, so size stays below 2^60 and the shift never
            // overflows.
            if (digits == 15) return fail(Status::Malformed);
            size = size << 4 | static_cast<std::uint64_t>(hexValue(text[digits]));
            ++digits;
          }
          if (digits == 0) return fail(Status::Malformed);
          std::string_view rest = trimBlanks(text.substr(digits));
          // After the hex digits only blanks and an extension beginning with ';' may follow; "5
          // junk" fails.
          if (!rest.empty() && rest.front() != ';') return fail(Status::Malformed);
          for (char c : rest)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return fail(Status::Malformed);
          // Checked before any of the chunk's data: with cap 12 and 5 bytes taken the room is 7,
          // so a size of 8 is TooLarge; the min keeps the subtraction from wrapping.
          if (size > maxBody_ - std::min<std::uint64_t>(total_, maxBody_)) return fail(Status::TooLarge);
          total_ += size;
          remaining_ = size;
          // A zero-size chunk ends the data and starts the trailer section.
          state_ = size == 0 ? State::Trailer : State::Data;
        }
        line_.clear();
        break;
      }
    }
  }
  // Reached when input runs out; the last byte may have set Done or Failed.
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Failed) return Status::Malformed;
  return Status::NeedMore;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Unlisted statuses get a generic phrase by class: 502 gives "Error", 422 "Refused", and
    // anything below 400 "OK".
    default: return status >= 500 ? "Error" : status >= 400 ? "Refused" : "OK";
  }
}

}  // namespace quillet::net
