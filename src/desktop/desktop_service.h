// The desktop service: the host core's one point of control over capture, encoding and input.
// Everything that wants the screen or the keyboard and mouse sends it a JSON request ("begin",
// "stream", "frame", "video_packet", "status", "end", "control", "release" and the input
// requests) and gets back bytes (a JSON reply, a JPEG picture, a video packet, or nothing) or an
// error text. Requests run one at a time under the lifecycle lock and then the state lock; a
// picture's encode alone runs after both are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_control.h"
#include "capture/jpeg_frame.h"
#include "desktop/input_requests.h"
#include "desktop/json_reply.h"
#include "desktop/status_reply.h"
#include "hevc_engine/encoder_selection.h"
#include "platform/input.h"
#include "platform/jpeg_encoder.h"
#include "platform/poison_mutex.h"
#include "sync/shared_buffer.h"

namespace orvo::desktop {

using Bytes = std::vector<std::uint8_t>;

// The desktop service as the server and the hub hold it.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  virtual std::expected<Bytes, std::string> handle_request(
      std::span<const std::uint8_t> request) = 0;
  // The same reply as one immutable buffer that a caller can hand on to many receivers. A
  // service may make it in memory that it takes back once the last holder lets go.
  virtual std::expected<sync::SharedBuffer, std::string> handle_shared_request(
      std::span<const std::uint8_t> request) {
    auto reply = handle_request(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply);
  }
  // ["jpeg"] or ["jpeg", "hevc-fmp4"].
  virtual std::vector<std::string> stream_formats() = 0;
};

struct DesktopState {
  DesktopState(const capture::CaptureSettings& settings, capture::CaptureEnvironment environment)
      : capture_control(std::make_unique<capture::CaptureLock>(settings, std::move(environment))) {}

  std::optional<std::uint64_t> media_epoch;
  std::string current_format = "jpeg";
  HeldInputs held_inputs;
  std::unique_ptr<capture::CaptureLock> capture_control;
  bool control = false;
};

// What the lifecycle lock guards is the order of whole requests; the ownership flag beside it is
// atomic so that the desktop program's warm-up can read it without waiting for a request.
struct LifecycleState {};

struct DesktopServiceOptions {
  std::uint32_t jpeg_width = 1920;
  std::uint8_t jpeg_quality = 75;
  std::uint32_t fps = 30;
  std::string format_label = "auto";  // "auto" or "jpeg"
  hevc_engine::EncoderPreference preference = hevc_engine::EncoderPreference::automatic;
};

// The platform facilities the service works with; tests replace them.
struct DesktopEnvironment {
  capture::CaptureEnvironment capture;
  std::shared_ptr<platform::input::InputInjector> input;
  std::shared_ptr<hevc_engine::HardwareProbe> probe;
  bool gpu_pipeline = false;
};

// The system's facilities, with the GPU conversion on when ORVO_GPU_PIPELINE is "gpu-nv12".
DesktopEnvironment system_desktop_environment();
bool gpu_pipeline_from_environment();

class DesktopService final : public DesktopBackend {
 public:
  // Clamps the width to 640..3840, the quality to 30..95 and the rate to 1..60.
  static std::shared_ptr<DesktopService> create(const DesktopServiceOptions& options,
                                                DesktopEnvironment environment);
  static std::shared_ptr<DesktopService> create(const DesktopServiceOptions& options);

  std::expected<Bytes, std::string> handle_request(std::span<const std::uint8_t> request) override;
  // Pictures come in buffers that return to the service when their last holder lets go.
  std::expected<sync::SharedBuffer, std::string> handle_shared_request(
      std::span<const std::uint8_t> request) override;
  std::vector<std::string> stream_formats() override;

  // handle_request without the lifecycle step; the caller holds the lifecycle lock.
  std::expected<Bytes, std::string> dispatch_desktop_request(std::span<const std::uint8_t> request);

  platform::PoisonMutex<LifecycleState>& lifecycle() { return lifecycle_; }
  // A viewer session owns the capture (from its "begin" without a format until an "end").
  // Written under the lifecycle lock, readable without it.
  bool browser_owned() const { return browser_owned_.load(std::memory_order_acquire); }
  const std::string& format_label() const { return format_label_; }
  // Memory of pictures let go, kept for the next ones.
  std::size_t spare_picture_buffers() const { return picture_buffers_->spares(); }

  DesktopService(const DesktopServiceOptions& options, DesktopEnvironment environment);

 private:
  // A request with the lifecycle step; a picture is written into `picture_buffer`'s memory.
  std::expected<Bytes, std::string> serve(std::span<const std::uint8_t> request,
                                          Bytes picture_buffer, bool& picture);
  std::expected<Bytes, std::string> dispatch(const nlohmann::json& request);
  std::expected<std::optional<capture::FrameSnapshot>, std::string> snapshot_for_picture();

  std::string format_label_;
  std::shared_ptr<platform::input::InputInjector> input_;
  std::shared_ptr<hevc_engine::HardwareProbe> probe_;
  platform::PoisonMutex<DesktopState> desktop_state_;
  platform::PoisonMutex<LifecycleState> lifecycle_;
  std::atomic<bool> browser_owned_ = false;
  // Pictures alive at once: the hub's cached one and those still being sent, a few at most.
  std::shared_ptr<sync::BufferRecycler> picture_buffers_ =
      std::make_shared<sync::BufferRecycler>(4);
  // The bands of every picture the service makes, whichever thread asks for it.
  platform::JpegBandWorkers band_workers_;
};

}  // namespace orvo::desktop
