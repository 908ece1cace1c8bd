// The frame source of an HEVC encoder thread: the newest NV12 frame when the GPU path produced
// it, else the newest BGRA frame scaled to the encoder's size, scaling each frame only once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "capture/capture_shared.h"
#include "capture/capture_status.h"
#include "platform/poison_mutex.h"

namespace orvo::capture {

struct CaptureControl;

struct BgraFrame {
  SharedBytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Nv12Frame {
  SharedBytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct NoFrame {};

// Handed-out sizes are always even and at least 2.
using SourceFrame = std::variant<BgraFrame, Nv12Frame, NoFrame>;

// Nearest-neighbour scaling of packed BGRA rows. The source must hold src_w x src_h x 4 bytes.
std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> source, std::uint32_t src_w,
                                        std::uint32_t src_h, std::uint32_t dst_w,
                                        std::uint32_t dst_h);

class FrameSource {
 public:
  FrameSource(std::shared_ptr<FrameRequestLock> frame_request,
              std::shared_ptr<FrameSlot> frame_slot,
              std::shared_ptr<CaptureStatusLock> capture_status, std::uint32_t max_width,
              bool nv12_allowed, std::shared_ptr<const platform::Clock> clock);

  // Built over a capture state's shared records, its JPEG width and GPU flag.
  static std::shared_ptr<FrameSource> for_capture(const CaptureControl& control);

  // Never blocks on the capture lock; marks the demand for NV12 on every call.
  SourceFrame operator()();

 private:
  struct ScaleCache {
    SharedBytes source;
    SharedBytes scaled;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  std::shared_ptr<FrameRequestLock> frame_request_;
  std::shared_ptr<FrameSlot> frame_slot_;
  std::shared_ptr<CaptureStatusLock> capture_status_;
  platform::PoisonMutex<ScaleCache> scale_cache_;
  std::uint32_t max_width_;
  bool nv12_allowed_;
  std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace orvo::capture
