/*
 * Wraps libsecp256k1's BIP-340 calls behind byte-view functions. publicKey and signWithAux first
 * run validSecretKey, then build a keypair from the secret key. sign draws auxiliary randomness
 * and hands off to signWithAux, and verify parses the x-only key before checking the signature.
 * All calls share the one randomised context from context(), and each keypair is wiped before its
 * function returns or throws.
 */
#include "client/protocol/schnorr.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <stdexcept>

#include "client/protocol/ct_check.h"

namespace quillet::protocol::schnorr {

namespace {

// One context for the process. Randomised once (side-channel blinding of
// signing), then used read-only, which the library allows from many threads.
const secp256k1_context* context() {
  // A function-local static is initialised once, even under concurrent first calls; if
  // randomisation throws, the static stays uninitialised and the next call tries again.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Bytes seed = randomBytes(32);
    if (!secp256k1_context_randomize(c, seed.data())) throw std::runtime_error("secp256k1 context setup failed");
    return c;
  }();
  return ctx;
}

}  // namespace

bool validSecretKey(ByteView sk) {
  // The size test comes first, so the library never reads past a short view.
  return sk.size() == kSecretKeyBytes && ctOutcome(secp256k1_ec_seckey_verify(context(), sk.data())) == 1;
}

std::optional<Bytes> publicKey(ByteView sk) {
  if (!validSecretKey(sk)) return std::nullopt;
  secp256k1_keypair kp;
  secp256k1_xonly_pubkey xonly;
  Bytes out(kPublicKeyBytes);
  // The parity output is passed as nullptr because only the x coordinate is serialised.
  bool ok = ctOutcome(secp256k1_keypair_create(context(), &kp, sk.data())) == 1 &&
            secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &kp) == 1 &&
            secp256k1_xonly_pubkey_serialize(context(), out.data(), &xonly) == 1;
  ctPublic(out.data(), out.size());
  // Wiped before the ok test, so a failed build also clears the keypair.
  secureWipe(&kp, sizeof kp);
  if (!ok) return std::nullopt;
  return out;
}

Bytes signWithAux(ByteView sk, ByteView message, ByteView aux32) {
  if (!validSecretKey(sk)) throw std::invalid_argument("invalid signing key");
  if (aux32.size() != 32) throw std::invalid_argument("auxiliary randomness must be 32 bytes");
  secp256k1_keypair kp;
  if (ctOutcome(secp256k1_keypair_create(context(), &kp, sk.data())) != 1)
    throw std::invalid_argument("invalid signing key");
  secp256k1_schnorrsig_extraparams extra = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // ndata is a non-const pointer, so the 32 bytes are copied into a buffer that lives until
  // signing returns.
  Bytes aux(aux32.begin(), aux32.end());
  extra.ndata = aux.data();
  Bytes sig(kSignatureBytes);
  int ok = secp256k1_schnorrsig_sign_custom(context(), sig.data(), message.data(), message.size(), &kp, &extra);
  secureWipe(&kp, sizeof kp);
  if (ctOutcome(ok) != 1) throw std::runtime_error("signing failed");
  return sig;
}

Bytes sign(ByteView sk, ByteView message, const RandomSource& rng) {
  // Fresh auxiliary bytes on each call mean the same key and message give a different signature
  // each time.
  Bytes aux = randomBytes(32, rng);
  return signWithAux(sk, message, aux);
}

bool verify(ByteView pub, ByteView message, ByteView signature) {
  if (pub.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_xonly_pubkey_parse(context(), &xonly, pub.data()) != 1) return false;
  return secp256k1_schnorrsig_verify(context(), signature.data(), message.data(), message.size(), &xonly) == 1;
}

}  // namespace quillet::protocol::schnorr
