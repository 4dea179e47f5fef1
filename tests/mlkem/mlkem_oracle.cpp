// Line-oriented driver of the ML-KEM-768 functions for cross-checks against
// other implementations (tests/node/mlkem_crosscheck.mjs). Reads commands on
// stdin, one per line, and answers each with one line on stdout:
//
//   keygen <seed hex>        -> <ek hex> <dk hex>
//   encaps <ek hex> <m hex>  -> <c hex> <K hex>, or "invalid"
//   decaps <dk hex> <c hex>  -> <K hex>, or "invalid"
//
// A malformed command answers "error ..." and the program exits with status 2.
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "client/protocol/bytes.h"
#include "client/protocol/mlkem768.h"

namespace mlkem = quillet::protocol::mlkem768;
using quillet::protocol::Bytes;
using quillet::protocol::parseHex;
using quillet::protocol::toHex;

namespace {

bool readHex(std::istringstream& in, Bytes& out) {
  std::string word;
  return static_cast<bool>(in >> word) && parseHex(word, out);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    Bytes a, b;
    if (cmd == "keygen" && readHex(in, a)) {
      try {
        auto kp = mlkem::keyGen(a);
        std::cout << toHex(kp.publicKey) << ' ' << toHex(kp.secretKey) << '\n';
      } catch (const std::invalid_argument&) {
        std::cout << "invalid\n";
      }
    } else if (cmd == "encaps" && readHex(in, a) && readHex(in, b)) {
      auto enc = mlkem::encapsulate(a, b);
      if (enc)
        std::cout << toHex(enc->ciphertext) << ' ' << toHex(enc->sharedSecret) << '\n';
      else
        std::cout << "invalid\n";
    } else if (cmd == "decaps" && readHex(in, a) && readHex(in, b)) {
      auto key = mlkem::decapsulate(a, b);
      std::cout << (key ? toHex(*key) : std::string("invalid")) << '\n';
    } else {
      std::cout << "error: cannot parse command: " << line.substr(0, 40) << '\n';
      return 2;
    }
  }
  return 0;
}
