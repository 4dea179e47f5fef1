// The decoders of content payloads: group states and texts, settings, notices,
// name announcements and the content frame. Whatever decodes must encode back
// to the same bytes where the format has one encoding, and a decoder gives a
// reason exactly when it gives nothing.
#include <cstdlib>

#include "client/protocol/content.h"
#include "client/protocol/fuzz_support.h"
#include "client/protocol/group.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  const auto& w = fuzzing::world();

  DecodeError why = DecodeError::None;
  auto reasonMatches = [&](bool decoded) {
    if (decoded != (why == DecodeError::None)) std::abort();
  };
  reasonMatches(parseGroupState(in, &why).has_value());
  GroupMap groups;
  reasonMatches(applyGroupState(groups, w.bob.id.ownerPub, w.alice.id.ownerPub, in, &why).has_value());
  auto text = openGroupText(groups, w.bob.id.ownerPub, w.alice.id.ownerPub, in, &why);
  reasonMatches(text.status != GroupTextStatus::Rejected);

  auto s = decodeSettings(in, &why);
  reasonMatches(s.has_value());
  if (s && !bytesEqual(encodeSettings(*s), in)) std::abort();
  auto n = decodeNotice(in, &why);
  reasonMatches(n.has_value());
  if (n && !bytesEqual(encodeNotice(*n), in)) std::abort();
  auto name = decodeNameAnnouncement(in, &why);
  reasonMatches(name.has_value());
  if (name && !bytesEqual(encodeNameAnnouncement(*name), in)) std::abort();
  auto c = unframeContent(in, &why);
  reasonMatches(c.has_value());
  if (c && !bytesEqual(frameContent(c->kind, c->content, size), in)) std::abort();
  (void)chunkText(std::string_view(reinterpret_cast<const char*>(data), size), 1 + size % 40);
  return 0;
}
