// Payment addresses of the simulated chain: testnet-form pay-to-script-hash
// addresses ("kaspatest:p...") with a valid 40-bit checksum, made from 32
// bytes the caller chooses. Nothing is ever paid to them.
#pragma once

#include <string>

#include "client/protocol/bytes.h"

namespace quillet::devnet {

// Throws std::invalid_argument unless scriptHash is 32 bytes.
std::string testnetAddress(protocol::ByteView scriptHash);
// True when the text is a testnet address whose checksum holds.
bool testnetAddressValid(const std::string& address);

}  // namespace quillet::devnet
