// The life of the capture session: start it when none runs, restart it after it ended by
// itself, throttle repeated starts, and drop optional settings the system refuses.
#pragma once

#include <expected>
#include <string>

#include "capture/capture_control.h"

namespace orvo::capture {

// Starts capture unless a session runs. `force` is set by requests that start a stream; the
// per-picture and per-packet callers pass false and are throttled quietly. The caller holds the
// capture lock. Success does not mean a session runs: the quiet throttle also succeeds.
std::expected<void, std::string> ensure_capture(CaptureControl& control, bool force);

// A session is present and its thread has not finished.
bool capture_running(const CaptureControl& control);

// Capture runs and its session has stored a frame: what the desktop service reports as ready.
// A session that is ending has already taken its frames back, so it is not ready any more.
bool capture_ready(const CaptureControl& control);

}  // namespace orvo::capture
