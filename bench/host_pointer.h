// Whether the host's capture draws the pointer into its frames of an X display, so that a peer
// grabbing the same display draws it exactly when the host does.
#pragma once

#include <string>

#include "platform/x11_capture.h"

namespace orvo::bench {

// The host's capture asks for the pointer whenever the capture library says it can draw it (the
// X library can when the server has XFixes), and the library then draws it into every grab.
inline bool host_draws_pointer(const std::string& display) {
  namespace lib = platform::capture;
  const auto supported =
      lib::make_x11_capture_library({.display = display})->query_support(lib::SupportQuery::cursor);
  return supported.value_or(false);
}

}  // namespace orvo::bench
