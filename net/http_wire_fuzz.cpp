// Feeds arbitrary bytes to the request framing: a head, its framing, a
// chunked body under a small cap, and its query. Whatever is accepted must
// keep the bounds the server relies on.
#include <cstdlib>
#include <string_view>

#include "net/http_wire.h"
#include "tests/fuzz/fuzz_target.h"

using namespace quillet::net;

std::vector<std::string> quilletFuzzSeeds() {
  return {
      "GET /api/index/v1/buckets?b=1,2&since=0 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
      "POST /bridge/call?token=ab%20c HTTP/1.1\r\nHost: localhost:1\r\nOrigin: http://localhost:1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\nGET / HTTP/1.0\r\n\r\n",
      "POST /api/relay/v1/send HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Not a head: still a query and a chunked body.
    parseQuery(input);
  } else {
    auto head = parseRequestHead(input.substr(0, end + 4));
    if (head) {
      if (head->path.find('\0') != std::string::npos || head->headers.size() > kMaxHeaderCount) std::abort();
      if (head->target.empty() || head->target.front() != '/' || head->target.size() > kMaxTargetBytes) std::abort();
      for (const auto& [name, value] : head->headers) {
        if (name.empty()) std::abort();
        for (char c : name)
          if (c >= 'A' && c <= 'Z') std::abort();
        if (value.find_first_of("\r\n") != std::string::npos) std::abort();
      }
      FramingResult f = bodyFraming(*head);
      if (f.framing.has_value() == (f.status != 0)) std::abort();
      head->keepAlive();
      parseQuery(head->query);
    }
    input.remove_prefix(end + 4);
  }
  // The rest as a chunked body, fed in two pieces, under a 64-byte cap.
  ChunkedDecoder decoder(64);
  std::string body;
  std::size_t split = size ? data[0] % (input.size() + 1) : 0;
  std::size_t used = 0;
  auto status = decoder.feed(input.substr(0, split), body, used);
  if (used > split) std::abort();
  if (status == ChunkedDecoder::Status::NeedMore) {
    if (used != split) std::abort();
    decoder.feed(input.substr(split), body, used);
  }
  if (body.size() > 64) std::abort();
  return 0;
}
