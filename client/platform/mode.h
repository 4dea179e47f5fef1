// The platform mode the client runs in.
//
// This program runs the client in the host process, in the window and in
// quillet-cli alike, so the mode is always "desktop": Tor is available when an
// onion host is configured, the authorization value is sent, and service URLs
// are absolute. The other modes ("android", "ios", "web") belong to shells
// this program does not have; the constant exists so that platform-dependent
// code (feedback's `platform` field, Tor availability) keys on one name.
#pragma once

#include <string_view>

namespace quillet::platform {

inline constexpr std::string_view kPlatformMode = "desktop";

// The client version sent with feedback and shown by the settings screens:
// the CMake project's version (endpoints_build.cpp.in).
extern const std::string_view kClientVersion;

}  // namespace quillet::platform
