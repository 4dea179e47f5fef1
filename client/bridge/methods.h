// The method table: every call a front end may make, by name. Each entry
// reads its parameters through Params (so bad input fails before anything
// runs) and calls the engine; the result is the reply's `result`. The table
// and the shapes are documented in doc/bridge.md.
//
// Private to the bridge; engine thread. Handlers are coroutines spawned on
// the engine's io_context; a handler's exception becomes the error reply.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "client/bridge/params.h"
#include "client/bridge/session.h"

namespace quillet::bridge {

using Handler = engine::Task<nlohmann::json> (*)(Session&, const Params&);

// The handler of a method, or null for a name not in the table.
Handler findMethod(std::string_view name);

// Every method name, in table order (for tests and the documentation check).
std::vector<std::string_view> methodNames();

}  // namespace quillet::bridge
