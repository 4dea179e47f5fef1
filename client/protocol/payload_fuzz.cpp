// The decoders of content payloads: group states and texts, settings, notices,
// name announcements and the content frame. Whatever decodes must encode back
// to the same bytes where the format has one encoding.
#include <cstdlib>

#include "client/protocol/content.h"
#include "client/protocol/fuzz_support.h"
#include "client/protocol/group.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  const auto& w = fuzzing::world();

  (void)parseGroupState(in);
  GroupMap groups;
  (void)applyGroupState(groups, w.bob.id.ownerPub, w.alice.id.ownerPub, in);
  (void)openGroupText(groups, w.bob.id.ownerPub, w.alice.id.ownerPub, in);

  if (auto s = decodeSettings(in); s && !bytesEqual(encodeSettings(*s), in)) std::abort();
  if (auto n = decodeNotice(in); n && !bytesEqual(encodeNotice(*n), in)) std::abort();
  if (auto name = decodeNameAnnouncement(in); name && !bytesEqual(encodeNameAnnouncement(*name), in)) std::abort();
  if (auto c = unframeContent(in); c && !bytesEqual(frameContent(c->kind, c->content, size), in)) std::abort();
  (void)chunkText(std::string_view(reinterpret_cast<const char*>(data), size), 1 + size % 40);
  return 0;
}
