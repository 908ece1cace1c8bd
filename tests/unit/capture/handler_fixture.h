// A frame handler wired to fresh shared records and a manual clock, for driving it frame by
// frame from a test.
#pragma once

#include <memory>

#include "capture/frame_handler.h"
#include "platform/gpu.h"
#include "support/poison.h"
#include "support/test_frames.h"

namespace orvo::capture {

struct HandlerFixture {
  explicit HandlerFixture(bool gpu_requested, platform::gpu::FaultPlan faults = {},
                          std::uint32_t target_width = 1280, std::uint32_t target_height = 720,
                          std::chrono::nanoseconds interval = std::chrono::nanoseconds(33'333'333))
      : device(std::move(faults)) {
    CaptureHandlerParams params;
    params.frame_interval = interval;
    params.frame_slot = slot;
    params.frame_request = request;
    params.capture_status = std::make_shared<CaptureStatusLock>(gpu_requested);
    params.target_width = target_width;
    params.target_height = target_height;
    params.gpu_requested = gpu_requested;
    params.clock = clock;
    status = params.capture_status;
    handler = std::make_unique<CaptureFrameHandler>(params);
  }

  void want(bool nv12) { mark_frame_request(*request, clock->monotonic_now(), nv12); }

  // Delivers one frame of a colour; the frame stays alive for inspection.
  testing::TestFrame& deliver(std::uint32_t width, std::uint32_t height, testing::Bgra colour,
                              std::uint32_t padding = 0) {
    frames.push_back(std::make_unique<testing::TestFrame>(device, width, height, colour, padding));
    handler->on_capture_frame(*frames.back());
    return *frames.back();
  }

  CaptureShared stored() { return **slot->lock(); }
  CaptureStatus current_status() { return **status->lock(); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<FrameRequestLock> request = std::make_shared<FrameRequestLock>();
  std::shared_ptr<CaptureStatusLock> status;
  platform::gpu::Device device;
  std::unique_ptr<CaptureFrameHandler> handler;
  std::vector<std::unique_ptr<testing::TestFrame>> frames;
};

using testing::poison;

}  // namespace orvo::capture
