// The stored forms of the protocol's records: sessions, group records and
// verified bundles as Values with the member names the vault keeps, so that
// the engine can save them through the tagged encoding and read them back.
//
// The from* functions read stored data: they return nothing for a value of the
// wrong shape and never throw.
#pragma once

#include <optional>

#include "client/protocol/group.h"
#include "client/protocol/identity.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/value.h"

namespace quillet::protocol {

Value toValue(const Session& s);
std::optional<Session> sessionFromValue(const Value& v);

Value toValue(const GroupState& s);
std::optional<GroupState> groupStateFromValue(const Value& v);
Value toValue(const GroupRecord& g);
std::optional<GroupRecord> groupRecordFromValue(const Value& v);

// `created` is stored as a big integer.
Value toValue(const VerifiedBundle& b);
std::optional<VerifiedBundle> bundleFromValue(const Value& v);

}  // namespace quillet::protocol
