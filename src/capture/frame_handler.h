// The frame handler of a capture session: for every delivered frame it checks that somebody
// wants frames, paces them to the target rate and stores the newest one, read back as BGRA or
// converted to NV12 on the GPU when an encoder wants NV12.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_shared.h"
#include "capture/capture_status.h"
#include "capture/frame_buffer_pool.h"
#include "capture/gpu_nv12_converter.h"
#include "platform/capture.h"
#include "platform/clock.h"

namespace orvo::capture {

// Frames are only stored while a consumer asked for one within this window.
inline constexpr std::chrono::seconds kDemandWindow{3};
// Stored frames are at least the frame interval less this slack apart.
inline constexpr std::chrono::milliseconds kPacingSlack{2};

struct CaptureHandlerParams {
  std::chrono::nanoseconds frame_interval{};
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<FrameRequestLock> frame_request;
  std::shared_ptr<CaptureStatusLock> capture_status;
  std::uint32_t target_width = 2;
  std::uint32_t target_height = 2;
  bool gpu_requested = false;
  std::shared_ptr<const platform::Clock> clock;
};

class CaptureFrameHandler final : public platform::capture::FrameHandler {
 public:
  explicit CaptureFrameHandler(CaptureHandlerParams params);
  // The handler ends with its session. The frames it stored show a screen that session saw, so
  // they go with it: no consumer is served the last frame of an ended session as if the screen
  // were live, and the service is not ready again before a new session stores a frame.
  ~CaptureFrameHandler() override;
  void on_frame(platform::capture::Frame& frame) override { on_capture_frame(frame); }

  void on_capture_frame(platform::capture::Frame& frame);

  bool gpu_enabled() const { return gpu_enabled_; }
  bool has_converter() const { return converter_.has_value(); }

 private:
  bool frame_wanted(platform::MonotonicInstant now, bool& nv12_wanted);
  bool paced_out(platform::MonotonicInstant now) const;
  // False when the frame must take the CPU path after a GPU failure.
  bool store_gpu_frame(platform::capture::Frame& frame, platform::MonotonicInstant now);
  void store_cpu_frame(platform::capture::Frame& frame, platform::MonotonicInstant accepted);
  // The frame's pixels to store: shared where the library lends them, else packed into a
  // buffer of ours.
  SharedBytes stored_pixels(const platform::capture::ReadBack& readback, std::uint32_t width,
                            std::uint32_t height);
  void fall_back(std::string text);

  std::chrono::nanoseconds frame_interval_;
  std::optional<platform::MonotonicInstant> last_stored_;
  std::shared_ptr<FrameSlot> frame_slot_;
  std::shared_ptr<FrameRequestLock> frame_request_;
  std::shared_ptr<CaptureStatusLock> capture_status_;
  std::optional<GpuNv12Converter> converter_;
  std::uint32_t target_width_;
  std::uint32_t target_height_;
  bool gpu_requested_;
  bool gpu_enabled_;
  std::shared_ptr<const platform::Clock> clock_;
  FrameBufferPool bgra_buffers_;
};

}  // namespace orvo::capture
