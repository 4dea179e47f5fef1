#include "client/protocol/ratchet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "client/protocol/content.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/slot.h"

namespace quillet::protocol {

namespace {

// Thrown inside a receive step; ratchetDecrypt turns it into "nothing".
struct Reject {
  DecodeError why = DecodeError::StateMismatch;
};

void markReceived(std::uint32_t& tagIn, std::vector<std::uint32_t>& seenIn, std::uint32_t index) {
  seenIn.push_back(index);
  for (;;) {
    auto it = std::find(seenIn.begin(), seenIn.end(), tagIn);
    if (it == seenIn.end()) break;
    seenIn.erase(it);
    ++tagIn;
  }
}

// Calls f(tag key, first index, indices already received or null, chain) for
// each receiving chain of the window, in window order.
template <class F>
void forEachChain(const Session& s, F&& f) {
  f(ByteView(s.tkr), s.tagIn, &s.seenIn, TagChain::Cur);
  if (s.tkrNext) f(ByteView(*s.tkrNext), std::uint32_t{0}, nullptr, TagChain::Next);
  if (s.prevIn) f(ByteView(s.prevIn->tkr), s.prevIn->tagIn, &s.prevIn->seenIn, TagChain::Prev);
}

// The tags of indices from .. from + 63 under a key, taken from `old` where
// it holds them.
TagMemo::Run windowRun(const TagMemo& old, ByteView key, std::uint32_t from) {
  TagMemo::Run run{Bytes(key.begin(), key.end()), from, Bytes(kTagWindow * kTagBytes)};
  const TagMemo::Run* had = nullptr;
  for (const auto& r : old.runs)
    if (bytesEqual(r.key, key)) had = &r;
  for (std::uint32_t k = 0; k < kTagWindow; ++k) {
    std::uint32_t i = from + k;
    std::uint8_t* out = run.tags.data() + std::size_t{k} * kTagBytes;
    // Unsigned: an index below the old run's start wraps past its end.
    if (had && i - had->from < had->tags.size() / kTagBytes)
      std::memcpy(out, had->tags.data() + std::size_t{i - had->from} * kTagBytes, kTagBytes);
    else
      std::memcpy(out, slotTag(key, i).data(), kTagBytes);
  }
  return run;
}

// One run per chain of the session's window, in window order.
TagMemo windowMemo(const Session& s) {
  TagMemo m;
  forEachChain(s, [&](ByteView key, std::uint32_t from, const std::vector<std::uint32_t>*, TagChain) {
    m.runs.push_back(windowRun(s.tagMemo, key, from));
  });
  return m;
}

// Calls f(index, tag, chain) for each entry of the window, in order, with the
// tags of `m` = windowMemo(s); stops at the first f that returns true.
template <class F>
void forEachWindowTag(const Session& s, const TagMemo& m, F&& f) {
  std::size_t r = 0;
  bool stop = false;
  forEachChain(s, [&](ByteView, std::uint32_t from, const std::vector<std::uint32_t>* seen, TagChain chain) {
    ByteView tags(m.runs[r++].tags);
    for (std::uint32_t k = 0; k < kTagWindow && !stop; ++k) {
      std::uint32_t i = from + k;
      if (seen && std::find(seen->begin(), seen->end(), i) != seen->end()) continue;
      stop = f(i, tags.subspan(std::size_t{k} * kTagBytes, kTagBytes), chain);
    }
  });
}

std::string skippedId(ByteView ratchetKey, std::uint32_t n) { return toHex(ratchetKey) + ":" + std::to_string(n); }

void skipMessageKeys(Session& w, std::uint32_t until, std::int64_t now) {
  if (!w.ckr || !w.dhr) return;
  if (static_cast<std::int64_t>(until) - static_cast<std::int64_t>(w.nr) > kMaxSkip) throw Reject{};
  while (w.nr < until) {
    auto step = chainStep(*w.ckr);
    w.ckr = std::move(step.chainKey);
    w.skipped.push_back({skippedId(*w.dhr, w.nr), std::move(step.messageKey), now});
    w.hasSkippedAt = true;
    ++w.nr;
  }
}

void mixIntoSendingTags(Session& w, ByteView ss) {
  w.tks = pqTagKey(w.tks, ss);
  w.tagOut = 0;
}

void dhRatchetStep(Session& w, ByteView peerKey, std::uint32_t peerEpoch, const RandomSource& rng) {
  w.pn = w.ns;
  w.ns = 0;
  w.nr = 0;
  w.dhr = Bytes(peerKey.begin(), peerKey.end());

  auto received = dhChecked(w.dhs.sk, peerKey);
  if (!received) throw Reject{DecodeError::BadKey};
  if (peerEpoch == w.pqEpoch) {
    auto r = rootStep(w.rk, *received);
    w.rk = std::move(r.rootKey);
    w.ckr = std::move(r.chainKey);
  } else {
    // Only the epoch right after ours, and only with the secret of our answer.
    if (static_cast<std::uint64_t>(peerEpoch) != static_cast<std::uint64_t>(w.pqEpoch) + 1 || !w.pqSecret ||
        w.pqSecret->epoch != peerEpoch || w.pqSecret->mixOnSend)
      throw Reject{};  // KEM epoch mismatch
    auto r = rootPqStep(w.rk, *received, w.pqSecret->ss);
    w.rk = std::move(r.rootKey);
    w.ckr = std::move(r.chainKey);
    w.pqEpoch = peerEpoch;
    mixIntoSendingTags(w, w.pqSecret->ss);
    w.pqSecret.reset();
  }

  w.dhs = newKeyPair(rng);
  auto sent = dhChecked(w.dhs.sk, peerKey);
  if (!sent) throw Reject{DecodeError::BadKey};
  if (w.pqSecret && w.pqSecret->mixOnSend) {
    auto r = rootPqStep(w.rk, *sent, w.pqSecret->ss);
    w.rk = std::move(r.rootKey);
    w.cks = std::move(r.chainKey);
    w.pqEpoch = w.pqSecret->epoch;
    mixIntoSendingTags(w, w.pqSecret->ss);
    w.pqSecret.reset();
  } else {
    auto r = rootStep(w.rk, *sent);
    w.rk = std::move(r.rootKey);
    w.cks = std::move(r.chainKey);
  }
}

}  // namespace

bool operator==(const Session& a, const Session& b) {
  return a.ad == b.ad && a.rk == b.rk && a.dhs.sk == b.dhs.sk && a.dhs.pub == b.dhs.pub && a.dhr == b.dhr &&
         a.cks == b.cks && a.ckr == b.ckr && a.ns == b.ns && a.nr == b.nr && a.pn == b.pn && a.tks == b.tks &&
         a.tkr == b.tkr && a.tagOut == b.tagOut && a.tagIn == b.tagIn && a.seenIn == b.seenIn &&
         a.skipped == b.skipped && a.hasSkippedAt == b.hasSkippedAt && a.initiator == b.initiator &&
         a.pqEpoch == b.pqEpoch && a.pqOffer == b.pqOffer && a.pqSecret == b.pqSecret && a.tkrNext == b.tkrNext &&
         a.prevIn == b.prevIn && a.pqMsgs == b.pqMsgs && a.pqAt == b.pqAt;
}

Bytes headerKey(ByteView tagKey, std::uint32_t index) {
  std::uint8_t salt[4];
  putU32be(salt, index);
  return deriveKey(tagKey, "header", 32, ByteView(salt, 4));
}

Bytes pqTagKey(ByteView tagKey, ByteView ss) { return deriveKey(concatBytes({tagKey, ss}), "pq-tag", 32); }

Bytes offerHash(ByteView kemPublicKey) { return domainDigest("kem-offer", kemPublicKey, 16); }

std::vector<TagWindowEntry> tagWindow(const Session& s) {
  std::vector<TagWindowEntry> out;
  out.reserve(3 * kTagWindow);
  forEachWindowTag(s, windowMemo(s), [&](std::uint32_t i, ByteView tag, TagChain chain) {
    out.push_back({i, Bytes(tag.begin(), tag.end()), chain});
    return false;
  });
  return out;
}

void memoTagWindow(Session& s) { s.tagMemo = windowMemo(s); }

Bytes ratchetEncrypt(Session& s, std::uint8_t kind, ByteView content, const RandomSource& rng) {
  if (!s.cks) throw std::invalid_argument("no sending chain");
  // Framing first: a content error must leave the session as it was.
  Bytes frame = frameContent(kind, content, kBodyFrameBytes);

  auto step = chainStep(*s.cks);
  std::uint8_t header[kHeaderBytes] = {};
  std::memcpy(header, s.dhs.pub.data(), 32);
  putU32be(header + 32, s.pn);
  putU32be(header + 36, s.ns);
  putU32be(header + 41, s.pqEpoch);

  std::uint32_t index = s.tagOut;
  Bytes tag = slotTag(s.tks, index);
  Bytes slot(kSlotBytes);
  slot[0] = kSlotVersion;
  std::memcpy(slot.data() + kTagOffset, tag.data(), kTagBytes);
  rng(MutableByteView(slot).subspan(kSlotKeyOffset, 32));
  MutableByteView encHeader = MutableByteView(slot).subspan(kEncryptedHeaderOffset, kEncryptedHeaderBytes);
  sealInto(headerKey(s.tks, index), ByteView(header, kHeaderBytes), tag, encHeader);
  Bytes bodyAd = concatBytes({s.ad, encHeader});
  sealInto(step.messageKey, frame, bodyAd, MutableByteView(slot).subspan(kBodyOffset));
  secureWipe(header, sizeof header);

  s.cks = std::move(step.chainKey);
  ++s.ns;
  ++s.pqMsgs;
  ++s.tagOut;
  return slot;
}

void expireSkippedKeys(Session& s, std::int64_t nowMs) {
  std::erase_if(s.skipped, [&](const SkippedKey& k) { return nowMs - k.at >= kSkippedKeyLifetimeMs; });
}

std::optional<Decrypted> ratchetDecrypt(Session& s, ByteView slot, std::int64_t nowMs, const RandomSource& rng,
                                        const std::vector<TagWindowEntry>* window, DecodeError* why) {
  expireSkippedKeys(s, nowMs);
  auto parts = parseSlot(slot, why);
  if (!parts) return std::nullopt;
  ByteView tag = parts->tag, encHeader, body;
  ByteReader slotBody(parts->body);
  if (!slotBody.readSpan(kEncryptedHeaderBytes, encHeader)) return decodeFailure(why, DecodeError::Truncated);
  body = slotBody.readRest();

  std::optional<TagMemo> memo;  // the window's tags, when the caller gave none
  bool found = false;
  std::uint32_t index = 0;
  TagChain chain = TagChain::Cur;
  auto match = [&](std::uint32_t i, ByteView t, TagChain c) {
    if (!bytesEqual(t, tag)) return false;
    found = true;
    index = i;
    chain = c;
    return true;
  };
  if (window) {
    for (const auto& e : *window)
      if (match(e.index, e.tag, e.chain)) break;
  } else {
    memo = windowMemo(s);
    forEachWindowTag(s, *memo, match);
  }
  if (!found) return decodeFailure(why, DecodeError::UnknownTag);
  const Bytes* tagKey = &s.tkr;
  if (chain == TagChain::Next) tagKey = s.tkrNext ? &*s.tkrNext : nullptr;
  if (chain == TagChain::Prev) tagKey = s.prevIn ? &s.prevIn->tkr : nullptr;
  if (!tagKey) return decodeFailure(why, DecodeError::StateMismatch);  // a stale window

  std::uint8_t header[kHeaderBytes];
  // Wiped on every way out, as the sending side wipes the header it builds.
  struct WipeHeader {
    std::uint8_t* p;
    ~WipeHeader() { secureWipe(p, kHeaderBytes); }
  } wipeHeader{header};
  if (!openInto(headerKey(*tagKey, index), encHeader, tag, MutableByteView(header, kHeaderBytes)))
    return decodeFailure(why, DecodeError::DecryptFailed);
  // Ratchet key, previous chain length, number, one unused byte, KEM epoch;
  // the rest of the header is not read.
  ByteReader headerReader(ByteView(header, kHeaderBytes));
  ByteView peerKey;
  std::uint32_t pn = 0, n = 0, epoch = 0;
  if (!headerReader.readSpan(32, peerKey) || !headerReader.readU32(pn) || !headerReader.readU32(n) ||
      !headerReader.skip(1) || !headerReader.readU32(epoch))
    return decodeFailure(why, DecodeError::Truncated);

  // Everything below works on a copy; the session changes only at the end.
  Session w = s;
  if (memo) w.tagMemo = std::move(*memo);
  Bytes messageKey;
  std::string id = skippedId(peerKey, n);
  auto stored = std::find_if(w.skipped.begin(), w.skipped.end(), [&](const SkippedKey& k) { return k.id == id; });
  if (stored != w.skipped.end()) {
    messageKey = std::move(stored->key);
    w.skipped.erase(stored);
  } else {
    try {
      if (!w.dhr || !bytesEqual(*w.dhr, peerKey)) {
        skipMessageKeys(w, pn, nowMs);
        dhRatchetStep(w, peerKey, epoch, rng);
      }
      skipMessageKeys(w, n, nowMs);
    } catch (const Reject& reject) {
      return decodeFailure(why, reject.why);
    }
    if (!w.ckr) return decodeFailure(why, DecodeError::StateMismatch);
    auto step = chainStep(*w.ckr);
    w.ckr = std::move(step.chainKey);
    messageKey = std::move(step.messageKey);
    ++w.nr;
  }

  Bytes frame(kBodyFrameBytes);
  Bytes bodyAd = concatBytes({w.ad, encHeader});
  if (!openInto(messageKey, body, bodyAd, frame)) return decodeFailure(why, DecodeError::DecryptFailed);
  auto content = unframeContent(frame, why);
  if (!content) return std::nullopt;

  if (chain == TagChain::Next) {
    w.prevIn = PrevIn{w.tkr, w.tagIn, w.seenIn};
    w.tkr = std::move(*w.tkrNext);
    w.tagIn = 0;
    w.seenIn.clear();
    w.tkrNext.reset();
  }

  Decrypted out;
  out.kind = content->kind;
  if (content->kind == kKindPqControl) out.kemAnswer = handleKemControl(w, content->content, nowMs, rng);
  out.content = std::move(content->content);

  if (chain == TagChain::Prev)
    markReceived(w.prevIn->tagIn, w.prevIn->seenIn, index);
  else
    markReceived(w.tagIn, w.seenIn, index);
  ++w.pqMsgs;

  memoTagWindow(w);
  s = std::move(w);
  return out;
}

bool rekeyDue(const Session& s, std::int64_t nowMs) {
  return !s.pqOffer && !s.pqSecret && (s.pqMsgs >= kRekeyMessages || nowMs - s.pqAt >= kRekeyIntervalMs);
}

Bytes makeKemOffer(Session& s, std::int64_t nowMs, const RandomSource& rng) {
  if (s.pqSecret) throw std::logic_error("previous KEM step not finished");
  Bytes seed = randomBytes(mlkem768::kSeedBytes, rng);
  std::uint32_t epoch = s.pqEpoch + 1;
  auto kp = mlkem768::keyGen(seed);
  Bytes offer(kKemOfferBytes);
  offer[0] = 1;
  putU32be(offer.data() + 1, epoch);
  std::memcpy(offer.data() + 5, kp.publicKey.data(), mlkem768::kPublicKeyBytes);
  s.pqOffer = PqOffer{epoch, std::move(seed)};
  s.pqMsgs = 0;
  s.pqAt = nowMs;
  return offer;
}

std::optional<Bytes> handleKemControl(Session& w, ByteView content, std::int64_t nowMs, const RandomSource& rng,
                                      DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(content);
  std::uint8_t type = 0;
  std::uint32_t e = 0;
  if (!r.readU8(type) || !r.readU32(e)) return decodeFailure(why, DecodeError::Truncated);
  bool nextEpoch = static_cast<std::uint64_t>(e) == static_cast<std::uint64_t>(w.pqEpoch) + 1;

  if (type == 1) {
    ByteView offered;
    if (!r.readSpan(mlkem768::kPublicKeyBytes, offered)) return decodeFailure(why, DecodeError::Truncated);
    if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
    if (!nextEpoch) return decodeFailure(why, DecodeError::StateMismatch);
    if (w.pqSecret && w.pqSecret->mixOnSend) return decodeFailure(why, DecodeError::StateMismatch);
    if (w.pqOffer && w.initiator)  // both offered: the initiator's offer wins
      return decodeFailure(why, DecodeError::StateMismatch);
    Bytes m = randomBytes(mlkem768::kMessageBytes, rng);
    auto enc = mlkem768::encapsulate(offered, m);
    if (!enc) return decodeFailure(why, DecodeError::BadKey);
    w.pqOffer.reset();
    w.tkrNext = pqTagKey(w.tkr, enc->sharedSecret);
    w.pqSecret = PqSecret{e, std::move(enc->sharedSecret), false};
    w.pqMsgs = 0;
    w.pqAt = nowMs;
    Bytes answer(kKemAnswerBytes);
    answer[0] = 2;
    putU32be(answer.data() + 1, e);
    Bytes hash = offerHash(offered);
    std::memcpy(answer.data() + 5, hash.data(), 16);
    std::memcpy(answer.data() + 21, enc->ciphertext.data(), mlkem768::kCiphertextBytes);
    return answer;
  }

  if (type == 2) {
    ByteView hash, ciphertext;
    if (!r.readSpan(16, hash) || !r.readSpan(mlkem768::kCiphertextBytes, ciphertext))
      return decodeFailure(why, DecodeError::Truncated);
    if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
    if (!w.pqOffer || w.pqOffer->epoch != e) return decodeFailure(why, DecodeError::StateMismatch);
    auto kp = mlkem768::keyGen(w.pqOffer->seed);
    if (!bytesEqual(hash, offerHash(kp.publicKey))) return decodeFailure(why, DecodeError::StateMismatch);
    auto ss = mlkem768::decapsulate(kp.secretKey, ciphertext);
    if (!ss) return decodeFailure(why, DecodeError::BadKey);
    w.tkrNext = pqTagKey(w.tkr, *ss);
    w.pqSecret = PqSecret{e, std::move(*ss), true};
    w.pqOffer.reset();
    return std::nullopt;  // accepted; nothing to send back
  }
  return decodeFailure(why, DecodeError::BadVersion);
}

}  // namespace quillet::protocol
