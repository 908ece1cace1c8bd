// The capture and encoder state of one desktop service, behind the capture lock. Capture
// operations (ensure_capture, capture_jpeg_frame, ...) work on it with that lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_shared.h"
#include "capture/capture_status.h"
#include "hevc_engine/encoder_preference.h"
#include "hevc_engine/engine_state.h"
#include "hevc_engine/hevc_engine.h"
#include "platform/apartment.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace orvo::capture {

// The platform facilities capture and encoding run on; tests replace them.
struct CaptureEnvironment {
  std::shared_ptr<platform::capture::Library> library;
  std::shared_ptr<platform::ApartmentRuntime> apartment;
  std::shared_ptr<const platform::Clock> clock;
  // Encoder instances; left empty where nothing encodes.
  hevc_engine::EngineRuntime engines;
};

// The X display of DISPLAY, the system's encoders, runtime and clocks.
CaptureEnvironment system_capture_environment();

struct CaptureSettings {
  std::uint32_t jpeg_width = 1920;  // 640..3840
  std::uint8_t jpeg_quality = 75;   // 30..95
  std::uint32_t target_fps = 30;    // 1..60
  bool gpu_pipeline = false;
  hevc_engine::EncoderPreference encoder_preference = hevc_engine::EncoderPreference::automatic;
};

struct CaptureControl {
  CaptureControl(const CaptureSettings& settings, CaptureEnvironment environment);

  CaptureEnvironment environment;

  std::optional<hevc_engine::HevcEngineHandle> engine;
  std::string stream_format = "jpeg";
  std::optional<std::string> media_error;
  std::optional<platform::MonotonicInstant> last_auto_capture_start;
  std::optional<platform::MonotonicInstant> last_capture_start;
  std::optional<platform::MonotonicInstant> last_engine_restart;
  std::shared_ptr<CaptureStatusLock> capture_status;
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<FrameRequestLock> frame_request;
  std::unique_ptr<platform::capture::Session> capture_thread;
  // Counts the sessions started, so that what was made of one session's frames can tell when
  // that session has been replaced.
  std::uint64_t capture_sessions_started = 0;
  // Set when an ended session was taken out and no session has started since: the next start
  // is its restart, whatever starts failed in between. Holds the note the restart reports.
  std::optional<std::string> pending_restart_note;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::shared_ptr<hevc_engine::FrameProvider> frame_source;
  // The capture session whose frames `engine` encodes (a value of capture_sessions_started).
  std::uint64_t engine_capture_session = 0;
  std::uint32_t jpeg_width;
  std::uint32_t target_fps;
  bool gpu_pipeline;
  bool streaming = false;
  hevc_engine::EncoderPreference encoder_preference = hevc_engine::EncoderPreference::automatic;
  std::uint8_t jpeg_quality;
};

using CaptureLock = platform::PoisonMutex<CaptureControl>;

}  // namespace orvo::capture
