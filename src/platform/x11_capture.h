// Capture of an X display through XCB and the MIT-SHM extension (XGetImage-style requests when
// shared memory is not available). XCB reports a lost server connection as an error instead of
// ending the process, so a vanished X server ends only the capture session.
//
// Where the server has the DAMAGE extension, frames follow changes as the system's capture
// does: the screen is grabbed again only after the server reported drawing on it, after a size
// change, or when the cursor moved or changed; a still screen costs one small cursor query per
// tick and a frame of the unchanged pixels now and then.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/capture.h"

namespace orvo::platform::capture {

struct X11CaptureOptions {
  // The display to open; empty means the DISPLAY environment variable.
  std::string display;
  // Frame rate of a session whose minimum update interval is the system default.
  std::chrono::nanoseconds default_frame_interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  // Failures the session's graphics device injects (see gpu.h).
  gpu::FaultPlan gpu_faults;
};

std::shared_ptr<Library> make_x11_capture_library(X11CaptureOptions options = {});

}  // namespace orvo::platform::capture
