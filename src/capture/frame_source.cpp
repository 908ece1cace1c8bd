#include "capture/frame_source.h"

#include <cstring>

#include "capture/capture_control.h"
#include "capture/frame_size.h"

namespace orvo::capture {

std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> source, std::uint32_t src_w,
                                        std::uint32_t src_h, std::uint32_t dst_w,
                                        std::uint32_t dst_h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_w) * dst_h * 4);
  if (dst_w == 0 || dst_h == 0) return out;
  // Source columns of every destination column, computed once per picture.
  std::vector<std::uint32_t> columns(dst_w);
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    columns[x] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * src_w / dst_w);
  }
  std::uint8_t* target = out.data();
  for (std::uint32_t y = 0; y < dst_h; ++y) {
    const std::uint64_t src_y = static_cast<std::uint64_t>(y) * src_h / dst_h;
    const std::uint8_t* row = source.data() + src_y * src_w * 4;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      std::memcpy(target, row + static_cast<std::size_t>(columns[x]) * 4, 4);
      target += 4;
    }
  }
  return out;
}

FrameSource::FrameSource(std::shared_ptr<FrameRequestLock> frame_request,
                         std::shared_ptr<FrameSlot> frame_slot,
                         std::shared_ptr<CaptureStatusLock> capture_status, std::uint32_t max_width,
                         bool nv12_allowed, std::shared_ptr<const platform::Clock> clock)
    : frame_request_(std::move(frame_request)),
      frame_slot_(std::move(frame_slot)),
      capture_status_(std::move(capture_status)),
      max_width_(max_width),
      nv12_allowed_(nv12_allowed),
      clock_(std::move(clock)) {}

std::shared_ptr<FrameSource> FrameSource::for_capture(const CaptureControl& control) {
  return std::make_shared<FrameSource>(control.frame_request, control.frame_slot,
                                       control.capture_status, control.jpeg_width,
                                       control.gpu_pipeline, control.environment.clock);
}

SourceFrame FrameSource::operator()() {
  mark_frame_request(*frame_request_, clock_->monotonic_now(), true);

  CaptureShared slot;
  if (!platform::with_lock(*frame_slot_, [&](const CaptureShared& shared) { slot = shared; })) {
    return NoFrame{};
  }
  std::optional<CaptureBackendKind> backend;
  platform::with_lock(*capture_status_,
                      [&](const CaptureStatus& status) { backend = status.backend; });

  if (has_bytes(slot.nv12) && backend == CaptureBackendKind::gpu_nv12 && nv12_allowed_) {
    return Nv12Frame{slot.nv12, slot.nv12_width, slot.nv12_height};
  }
  if (!holds_bgra_frame(slot.bgra, slot.frame_width, slot.frame_height)) return NoFrame{};

  const FrameSize wanted = fit_to_width(slot.frame_width, slot.frame_height, max_width_);
  if (wanted.width == slot.frame_width && wanted.height == slot.frame_height) {
    return BgraFrame{slot.bgra, slot.frame_width, slot.frame_height};
  }
  auto cache = scale_cache_.lock();
  if (!cache) return NoFrame{};
  ScaleCache& c = **cache;
  if (c.source == slot.bgra && c.width == wanted.width && c.height == wanted.height) {
    return BgraFrame{c.scaled, c.width, c.height};
  }
  c.scaled = std::make_shared<const std::vector<std::uint8_t>>(
      scale_nearest(*slot.bgra, slot.frame_width, slot.frame_height, wanted.width, wanted.height));
  c.source = slot.bgra;
  c.width = wanted.width;
  c.height = wanted.height;
  return BgraFrame{c.scaled, c.width, c.height};
}

}  // namespace orvo::capture
