// What a test does when a program it drives (Xvfb, dbus-daemon, ffmpeg, xclip, ...) is missing
// or cannot be started: on a developer's machine it is skipped, since scripts/setup-deps.sh
// installs the tools; where the environment variable CI is set it fails, so that a runner that
// lacks them cannot pass by skipping.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvo::testing {

// CI set to anything but an empty value.
inline bool missing_tools_fail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) != "";
}

}  // namespace orvo::testing

// Ends the test (or its SetUp) for want of a tool: a skip, or a failure where CI is set.
// `message` is streamed as after GTEST_SKIP(), for example "no X server: " << server.error().
#define ORVO_TOOL_MISSING(message)                                                  \
  do {                                                                              \
    if (::orvo::testing::missing_tools_fail()) {                                    \
      GTEST_FAIL() << message << " (CI is set: a missing test tool fails the run)"; \
    } else {                                                                        \
      GTEST_SKIP() << message;                                                      \
    }                                                                               \
  } while (false)
