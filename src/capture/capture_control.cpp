#include "capture/capture_control.h"

#include "platform/x11_capture.h"

namespace orvo::capture {

CaptureEnvironment system_capture_environment() {
  return {platform::capture::make_x11_capture_library(), platform::system_apartment_runtime(),
          platform::system_clock(), hevc_engine::system_engine_runtime()};
}

CaptureControl::CaptureControl(const CaptureSettings& settings, CaptureEnvironment env)
    : environment(std::move(env)),
      capture_status(std::make_shared<CaptureStatusLock>(settings.gpu_pipeline)),
      frame_slot(std::make_shared<FrameSlot>()),
      frame_request(std::make_shared<FrameRequestLock>()),
      jpeg_width(settings.jpeg_width),
      target_fps(settings.target_fps),
      gpu_pipeline(settings.gpu_pipeline),
      encoder_preference(settings.encoder_preference),
      jpeg_quality(settings.jpeg_quality) {}

}  // namespace orvo::capture
