/*
 * Issues proof-of-work puzzles and redeems their solutions. issue stores a random challenge with
 * its kind and difficulty, pruning expired ones and refusing new ones past kMaxOpenPuzzles per
 * kind. consumePuzzle looks the challenge up, checks its kind and age, tests the nonce with
 * solves, and deletes the challenge only once it is solved, so each challenge is redeemed at most
 * once.
 */
#include "devnet/pow.h"

#include "client/protocol/crypto.h"
#include "devnet/fields.h"

namespace quillet::devnet {

namespace {

const char* kindText(PuzzleKind k) { return k == PuzzleKind::Name ? "name" : "cover"; }

Json issue(Service& svc, PuzzleKind kind) {
  // The difficulty is stored with the challenge, and consumePuzzle checks against that stored
  // value rather than the current options.
  unsigned bits = kind == PuzzleKind::Name ? svc.opt().powBits : svc.opt().coverPowBits;
  std::string challenge = svc.randomHex(32);
  std::int64_t now = svc.now();
  svc.db().transaction([&] {
    Db& db = svc.db();
    // Pruning before counting keeps expired challenges from using up the cap.
    db.prepare("DELETE FROM challenges WHERE created < ?1").bind(1, now - svc.opt().powTtlMs).run();
    Stmt count = db.prepare("SELECT count(*) FROM challenges WHERE kind = ?1");
    count.bind(1, kindText(kind));
    if (count.step() && count.integer(0) >= kMaxOpenPuzzles)
      throw ApiError(429, "too many open puzzles; try again later");
    db.prepare("INSERT INTO challenges(challenge, kind, bits, created) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, challenge)
        .bind(2, kindText(kind))
        .bind(3, bits)
        .bind(4, now)
        .run();
  });
  return {{"challenge", challenge}, {"bits", bits}};
}

}  // namespace

bool solves(protocol::ByteView challenge, std::string_view nonce, unsigned bits) {
  if (bits > 256) return false;
  protocol::Bytes h = protocol::sha256(protocol::concatBytes({challenge, protocol::view(nonce)}));
  // Bit i is read from the most significant end of byte i / 8. With 12 bits, byte 0 must be zero
  // and so must the top four bits of byte 1. With 0 bits every nonce passes.
  for (unsigned i = 0; i < bits; ++i)
    if (h[i / 8] & (0x80 >> (i % 8))) return false;
  return true;
}

void consumePuzzle(Service& svc, const Json& body, PuzzleKind kind) {
  const Json& pow = objectField(body, "pow");
  std::string challenge = textField(pow, "challenge", 256);
  std::string nonce = textField(pow, "nonce", 16);
  bool nonceOk = !nonce.empty();
  for (char c : nonce) nonceOk = nonceOk && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!nonceOk) throw ApiError(400, "the puzzle nonce must be 1 to 16 lowercase hex digits");

  Db& db = svc.db();
  unsigned bits = 0;
  {
    Stmt find = db.prepare("SELECT kind, bits, created FROM challenges WHERE challenge = ?1");
    find.bind(1, challenge);
    // A challenge of the other kind is refused, and so is one past powTtlMs even if it has not
    // been pruned yet.
    if (!find.step() || find.text(0) != kindText(kind) || find.integer(2) < svc.now() - svc.opt().powTtlMs)
      throw ApiError(400, "unknown, used or expired puzzle; ask for a new one");
    bits = static_cast<unsigned>(find.integer(1));
  }
  protocol::Bytes c;
  protocol::parseHex(challenge, c);  // stored challenges are well-formed hex
  if (!solves(c, nonce, bits)) throw ApiError(400, "the puzzle is not solved");
  // Deleting only after a successful check leaves a challenge usable after a wrong nonce. Deleting
  // it afterwards makes a second use of the same solution fail the lookup.
  db.prepare("DELETE FROM challenges WHERE challenge = ?1").bind(1, challenge).run();
}

void mountPow(HttpServer& http, Service& svc) {
  http.get("/api/relay/v1/pow", [&svc](const Request&) { return issue(svc, PuzzleKind::Name); });
  http.get("/api/relay/v1/pow/cover", [&svc](const Request&) { return issue(svc, PuzzleKind::Cover); });
}

}  // namespace quillet::devnet
