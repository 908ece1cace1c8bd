// The build's label, "v0.1.5 build <commit count>.<8-digit revision>.dirty": the server's
// "build" identity and the desktop program's "buildId". The build sets ORVO_BUILD_LABEL on the
// targets that report it; this header pulls in nothing of the server.
#pragma once

#include <string_view>

#ifndef ORVO_BUILD_LABEL
#define ORVO_BUILD_LABEL "v0.1.5 build 0.00000000.dirty"
#endif

namespace orvo::server {

inline constexpr std::string_view kBuildLabel = ORVO_BUILD_LABEL;

}  // namespace orvo::server
