/*
 * Builds and opens first-contact slots, which start a ratchet session from a published bundle. The
 * sender combines three X25519 agreements and an ML-KEM encapsulation into a master secret. From
 * it the sender derives the first ratchet step and seals an inner message inside an outer layer
 * whose key needs only the recipient's identity key and the KEM secret. The receiver checks the
 * tag, tries each candidate prekey on the outer layer, and checks the claimed sender through the
 * caller's resolver before rebuilding the same session with directions swapped. Further helpers
 * guard replays, settle crossing first contacts, and split oversized content into a second ratchet
 * slot.
 */
#include "client/protocol/first_contact.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "client/protocol/crypto.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/slot.h"

namespace quillet::protocol {

namespace {

// The ML-KEM ciphertext is written at kCtOffset and the outer ciphertext at kOuterOffset.
// kInnerBytes is the sealed inner frame: 245 bytes of frame plus the 16 bytes the seal adds, the
// same difference as 383 to 399 for the outer layer. The assertion ties the outer offset to the
// end of the KEM ciphertext in the body, and makes the two ciphertexts fill the body exactly.
constexpr std::size_t kCtOffset = 49, kOuterOffset = 1137, kOuterCiphertextBytes = 399, kInnerBytes = 261;
static_assert(kSlotBodyOffset + mlkem768::kCiphertextBytes == kOuterOffset &&
              mlkem768::kCiphertextBytes + kOuterCiphertextBytes == kSlotBodyBytes);

// The tag depends only on dh2 and the recipient's identity key. A receiver can therefore recompute
// it from its identity secret and the slot's ephemeral key, before any prekey is tried.
Bytes firstContactTag(ByteView dh2, ByteView recipientIdXPub) {
  return stampBucket(domainDigest("fc-tag", dh2, kTagBytes), inboxBucket(recipientIdXPub));
}

// Both sides must concatenate in this exact order, 32 bytes of 0xff then dh1, dh2, dh3 and the KEM
// secret, or the masters differ.
Bytes masterSecret(ByteView dh1, ByteView dh2, ByteView dh3, ByteView ss) {
  static constexpr std::array<std::uint8_t, 32> kFf = [] {
    std::array<std::uint8_t, 32> a{};
    a.fill(0xff);
    return a;
  }();
  return deriveKey(concatBytes({kFf, dh1, dh2, dh3, ss}), "pqxdh");
}

// The outer key uses only dh2 and the KEM secret. The prekey's X25519 key, which feeds dh1 and
// dh3, is not needed until after the outer layer opens.
Bytes outerKey(ByteView dh2, ByteView ss) { return deriveKey(concatBytes({dh2, ss}), "fc-outer"); }

// Only the associated data and the time of the post-quantum step are set here; each caller fills
// the ratchet fields for its own role.
Session newSession(Bytes ad, std::int64_t nowMs) {
  Session s;
  s.ad = std::move(ad);
  s.pqAt = nowMs;
  return s;
}

}  // namespace

// Example for "bob": a length byte 03, then b o b, then 21 - 1 - 3 = 17 zero bytes. The length
// check keeps the fill count from going negative.
Bytes nameField(std::string_view name) {
  if (name.empty() || name.size() > 20) throw std::invalid_argument("bad name");
  ByteWriter w(kNameFieldBytes);
  w.writeU8Prefixed(view(name)).writeZeros(kNameFieldBytes - 1 - name.size());
  return w.take();
}

std::optional<std::string> readNameField(ByteReader& r, DecodeError* why) {
  clearDecodeError(why);
  ByteReader field;
  std::uint8_t len = 0;
  ByteView name;
  // Taking the whole 21-byte field as a sub-reader moves `r` past the fill even when the name is
  // shorter.
  if (!r.readReader(kNameFieldBytes, field)) return decodeFailure(why, DecodeError::Truncated);
  if (!field.readU8(len) || len < 1 || len > 20 || !field.readSpan(len, name))
    return decodeFailure(why, DecodeError::BadValue);
  return decodeUtf8(name);
}

// Everything that can be refused (kind, name, content size) is checked first. The keys and
// agreements follow, then the inner message as ratchet number 0, the outer plaintext, and the
// slot. The session returned matches what openFirstContact rebuilds, directions swapped.
StartedFirstContact startFirstContact(const Identity& me, std::string_view myName, const VerifiedBundle& bundle,
                                      ByteView content, std::int64_t nowMs, std::uint8_t kind,
                                      const RandomSource& rng) {
  if (!firstContactKind(kind)) throw std::invalid_argument("kind not allowed in a first contact");
  Bytes name = nameField(myName);
  // Checked before any key is made, so a refused call leaves nothing behind.
  Bytes frame = frameContent(kind, content, kFirstContactFrameBytes);

  KeyPair ek = newKeyPair(rng);
  // dh1 pairs our identity with their signed prekey, dh2 our ephemeral with their identity, and
  // dh3 our ephemeral with their prekey. The receiver computes the same three from its own side.
  Bytes dh1 = dh(me.idXSk, bundle.spkXPub);
  Bytes dh2 = dh(ek.sk, bundle.idXPub);
  Bytes dh3 = dh(ek.sk, bundle.spkXPub);
  // Fresh random input to the encapsulation. Its shared secret feeds both the master secret and
  // the outer key.
  Bytes m = randomBytes(mlkem768::kMessageBytes, rng);
  auto enc = mlkem768::encapsulate(bundle.spkKemPub, m);
  if (!enc) throw std::invalid_argument("bad ML-KEM key");

  Bytes tag = firstContactTag(dh2, bundle.idXPub);
  Bytes master = masterSecret(dh1, dh2, dh3, enc->sharedSecret);

  // rkA is the first sending ratchet key. The responder mirrors dh(rkA.sk, spkXPub) as dh4 with
  // the prekey's secret.
  KeyPair rkA = newKeyPair(rng);
  auto root = rootStep(master, dh(rkA.sk, bundle.spkXPub));
  auto chain = chainStep(root.chainKey);
  Bytes ad = concatBytes({me.idXPub, bundle.idXPub});
  // The inner seal binds both identity keys and rkA's public key, so changing either one in the
  // outer layer fails the inner open.
  Bytes inner = seal(chain.messageKey, frame, concatBytes({ad, rkA.pub}));

  ByteWriter outerWriter(kOuterPlaintextBytes);
  outerWriter.writeU8(1).writeSpan(name).writeSpan(me.ownerPub).writeSpan(me.idXPub).writeU32(bundle.spkId);
  outerWriter.writeSpan(rkA.pub).writeSpan(inner);
  Bytes outer = outerWriter.take();
  // With 32-byte keys the layout is 1 + 21 + 32 + 32 + 4 + 32 + 261 = 383. A key of another length
  // would show up here instead of as a broken slot.
  if (outer.size() != kOuterPlaintextBytes) throw std::logic_error("first-contact layout");

  Bytes slot(kSlotBytes);
  slot[0] = kSlotVersion;
  std::memcpy(slot.data() + kTagOffset, tag.data(), kTagBytes);
  std::memcpy(slot.data() + kSlotKeyOffset, ek.pub.data(), 32);
  std::memcpy(slot.data() + kCtOffset, enc->ciphertext.data(), mlkem768::kCiphertextBytes);
  // Seals the outer plaintext with the tag as associated data, straight into its place in the
  // slot. A changed tag therefore fails the outer open.
  sealInto(outerKey(dh2, enc->sharedSecret), outer, tag,
           MutableByteView(slot).subspan(kOuterOffset, kOuterCiphertextBytes));

  Session s = newSession(std::move(ad), nowMs);
  s.rk = std::move(root.rootKey);
  s.dhs = std::move(rkA);
  s.dhr = bundle.spkXPub;
  s.cks = std::move(chain.chainKey);
  s.ns = 1;  // number 0 was the inner message
  // Tag keys are derived per direction from the master. The responder derives the same two keys
  // with send and receive swapped.
  s.tks = deriveKey(master, "tag-i2r");
  s.tkr = deriveKey(master, "tag-r2i");
  s.initiator = true;
  return {std::move(slot), std::move(s)};
}

// Failures before the prekey loop, and any failure after a prekey has opened the outer layer, end
// the call at once. Failures inside the loop only move on to the next candidate. If no candidate
// opens the outer layer, the reason is DecryptFailed, or BadVersion when the last failing
// candidate that opened it had a wrong version.
std::optional<OpenedFirstContact> openFirstContact(const Identity& me, const std::vector<Prekey>& candidates,
                                                   ByteView slot, const NameResolver& resolve, std::int64_t nowMs,
                                                   const RandomSource& rng, DecodeError* why) {
  clearDecodeError(why);
  auto parts = parseSlot(slot, why);
  if (!parts) return std::nullopt;
  ByteView tag = parts->tag, ekPub = parts->key, ct, outerCt;
  ByteReader body(parts->body);
  if (!body.readSpan(mlkem768::kCiphertextBytes, ct) || !body.readSpan(kOuterCiphertextBytes, outerCt))
    return decodeFailure(why, DecodeError::Truncated);

  // dhChecked refuses some peer keys; a refused ephemeral key is reported as BadKey before the tag
  // is compared.
  auto dh2 = dhChecked(me.idXSk, ekPub);
  if (!dh2) return decodeFailure(why, DecodeError::BadKey);
  // The tag is compared before any prekey is tried: a slot for someone else, a decoy or cover
  // costs one agreement and one digest.
  if (!bytesEqual(tag, firstContactTag(*dh2, me.idXPub))) return decodeFailure(why, DecodeError::UnknownTag);

  Bytes outer(kOuterPlaintextBytes);
  DecodeError notOpened = DecodeError::DecryptFailed;
  for (const Prekey& prekey : candidates) {
    auto ss = mlkem768::decapsulate(prekey.kemSk, ct);
    if (!ss) continue;
    if (!openInto(outerKey(*dh2, *ss), outerCt, tag, outer)) continue;  // next prekey
    ByteReader r(outer);
    std::uint8_t version = 0;
    // A wrong version byte does not end the search: it is recorded and the next candidate is
    // tried.
    if (!r.readU8(version) || version != 1) {
      notOpened = DecodeError::BadVersion;
      continue;
    }

    // From here a failure ends the search: the outer layer opened, so this
    // was the right prekey.
    auto from = readNameField(r, why);
    if (!from) return std::nullopt;
    ByteView owner, idA, rkA, inner;
    std::uint32_t spkId = 0;
    if (!r.readSpan(32, owner) || !r.readSpan(32, idA) || !r.readU32(spkId) || !r.readSpan(32, rkA) ||
        !r.readSpan(kInnerBytes, inner))
      return decodeFailure(why, DecodeError::Truncated);

    // The prekey number written by the sender must match the prekey that opened the slot. A bundle
    // claiming another number for these keys is refused as BadValue.
    if (spkId != prekey.spkId) return decodeFailure(why, DecodeError::BadValue);
    // The resolver gets the name exactly as sent. Both the owner key and the identity key in the
    // slot must equal what it returns.
    auto keys = resolve(*from);
    if (!keys || !bytesEqual(keys->ownerPub, owner) || !bytesEqual(keys->idXPub, idA))
      return decodeFailure(why, DecodeError::WrongSender);

    // dh1 and dh3 mirror the sender's, and dh4 matches the sender's dh(rkA.sk, spkXPub), so
    // rootStep yields the same root and chain keys.
    auto dh1 = dhChecked(prekey.xSk, idA);
    auto dh3 = dhChecked(prekey.xSk, ekPub);
    auto dh4 = dhChecked(prekey.xSk, rkA);
    if (!dh1 || !dh3 || !dh4) return decodeFailure(why, DecodeError::BadKey);
    Bytes master = masterSecret(*dh1, *dh2, *dh3, *ss);
    auto root = rootStep(master, *dh4);

    // The associated data puts the sender's identity key first, as the sender built it, so both
    // sessions hold equal `ad`.
    Bytes ad = concatBytes({idA, me.idXPub});
    auto chain = chainStep(root.chainKey);
    auto frame = open(chain.messageKey, inner, concatBytes({ad, rkA}));
    if (!frame) return decodeFailure(why, DecodeError::DecryptFailed);
    auto content = unframeContent(*frame, why);
    if (!content) return std::nullopt;
    if (!firstContactKind(content->kind)) return decodeFailure(why, DecodeError::BadValue);

    Session s = newSession(std::move(ad), nowMs);
    s.rk = std::move(root.rootKey);
    s.dhr = Bytes(rkA.begin(), rkA.end());
    s.ckr = std::move(chain.chainKey);
    // The inner message was number 0 on this receive chain, so the next expected is 1.
    s.nr = 1;
    s.tks = deriveKey(master, "tag-r2i");
    s.tkr = deriveKey(master, "tag-i2r");
    s.initiator = false;
    // The first ratchet step, taken at once so the responder can reply.
    s.dhs = newKeyPair(rng);
    auto sendDh = dhChecked(s.dhs.sk, rkA);
    if (!sendDh) return decodeFailure(why, DecodeError::BadKey);
    // A fresh sending key and a root step from rkA give the responder a sending chain before any
    // reply, so it can answer at once.
    auto step = rootStep(s.rk, *sendDh);
    s.rk = std::move(step.rootKey);
    s.cks = std::move(step.chainKey);

    OpenedFirstContact result;
    result.from = std::move(*from);
    result.kind = content->kind;
    result.text = std::move(content->content);
    result.session = std::move(s);
    result.spkId = spkId;
    return result;
  }
  // Reached only when no candidate got past the outer layer and version byte.
  return decodeFailure(why, notOpened);
}

// The tag is read before opening. A known tag returns Replay without any decryption. A rejected
// slot leaves no mark, so it can be offered again later, for example with a resolver that now
// answers.
AcceptResult acceptFirstContact(ReplayMap& seen, const Identity& me, const std::vector<Prekey>& candidates,
                                ByteView slot, const NameResolver& resolve, std::int64_t nowMs, const RandomSource& rng,
                                DecodeError* why) {
  clearDecodeError(why);
  std::string tagHex = slotTagHex(slot);
  // An empty hex string means the slot is too short to hold a tag.
  if (tagHex.empty()) {
    decodeFailure(why, DecodeError::Truncated);
    return {};
  }
  // A replay leaves `why` at None, since it was cleared above.
  if (seen.contains(tagHex)) return {AcceptStatus::Replay, std::nullopt};
  auto opened = openFirstContact(me, candidates, slot, resolve, nowMs, rng, why);
  if (!opened) return {};
  // Only an accepted slot is recorded, with the number of the prekey that opened it.
  seen[tagHex] = opened->spkId;
  return {AcceptStatus::Accepted, std::move(opened)};
}

// Example: tags 03 07 and 03 09 first differ at byte 1, where 07 < 09, so our tag is smaller and
// the result is Sent. If one tag is a prefix of the other, the shorter ranks smaller.
TagOrder compareFirstContactTags(ByteView ownTag, ByteView theirTag) {
  std::size_t n = std::min(ownTag.size(), theirTag.size());
  for (std::size_t i = 0; i < n; ++i)
    if (ownTag[i] != theirTag[i]) return ownTag[i] < theirTag[i] ? TagOrder::Sent : TagOrder::Received;
  if (ownTag.size() != theirTag.size()) return ownTag.size() < theirTag.size() ? TagOrder::Sent : TagOrder::Received;
  throw std::logic_error("identical first-contact tags");
}

// Keeps the current session only when we started it, it has no receive chain yet, and our tag is
// smaller. Every other case takes the new session, so of two crossing first contacts exactly one
// side switches.
SessionChoice chooseSession(const Session& current, ByteView currentTag, ByteView newTag) {
  if (current.initiator && !current.ckr && compareFirstContactTags(currentTag, newTag) == TagOrder::Sent)
    return SessionChoice::KeepCurrent;
  return SessionChoice::UseNew;
}

FirstContactPayloads firstContactWithPayload(const Identity& me, std::string_view myName, const VerifiedBundle& bundle,
                                             std::uint8_t kind, ByteView content, std::int64_t nowMs,
                                             const RandomSource& rng) {
  FirstContactPayloads out;
  // The content is carried inside the first contact only when it fits and its kind may travel
  // there.
  if (content.size() <= kFirstContactContentMax && firstContactKind(kind)) {
    auto started = startFirstContact(me, myName, bundle, content, nowMs, kind, rng);
    out.payloads.push_back(std::move(started.payload));
    out.session = std::move(started.session);
    return out;
  }
  // Refuse content that would not fit the ratchet slot before anything is built.
  if (content.size() > kRatchetContentMax) frameContent(kind, content, kBodyFrameBytes);
  // The first contact carries empty text of kind text, and the real content follows in the ratchet
  // slot.
  auto started = startFirstContact(me, myName, bundle, {}, nowMs, kKindText, rng);
  out.payloads.push_back(std::move(started.payload));
  // Sent on the fresh session, so this slot is ratchet message number 1, after the inner message
  // number 0.
  out.payloads.push_back(ratchetEncrypt(started.session, kind, content, rng));
  out.session = std::move(started.session);
  return out;
}

}  // namespace quillet::protocol
