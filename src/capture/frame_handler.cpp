#include "capture/frame_handler.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>

namespace orvo::capture {
namespace {

// The frame's pixels as packed rows in `packed`, copied straight from the mapped memory, in
// parallel when the mapping's rows are padded.
void pack_rows(const platform::capture::ReadBack& readback, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& packed) {
  const std::size_t packed_row = static_cast<std::size_t>(width) * 4;
  const std::size_t pitch = readback.row_pitch();
  const std::uint8_t* mapped = readback.data();
  std::uint8_t* out = packed.data();
  if (pitch == packed_row) {
    std::memcpy(out, mapped, packed_row * height);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                        std::memcpy(out + y * packed_row, mapped + y * pitch, packed_row);
                      }
                    });
}

}  // namespace

SharedBytes CaptureFrameHandler::stored_pixels(const platform::capture::ReadBack& readback,
                                               std::uint32_t width, std::uint32_t height) {
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  // Packed pixels the library leaves alone while we hold them are shared as they are: the
  // whole copy of a frame is a tenth of the CPU of a picture.
  if (auto memory = readback.stable_memory(); memory && readback.row_pitch() == width * 4) {
    return SharedBytes(std::span(readback.data(), size), std::move(memory));
  }
  auto buffer = bgra_buffers_.take(size);
  pack_rows(readback, width, height, *buffer);
  return buffer;
}

CaptureFrameHandler::CaptureFrameHandler(CaptureHandlerParams params)
    : frame_interval_(params.frame_interval),
      frame_slot_(std::move(params.frame_slot)),
      frame_request_(std::move(params.frame_request)),
      capture_status_(std::move(params.capture_status)),
      target_width_(params.target_width),
      target_height_(params.target_height),
      gpu_requested_(params.gpu_requested),
      gpu_enabled_(params.gpu_requested),
      clock_(std::move(params.clock)) {}

CaptureFrameHandler::~CaptureFrameHandler() {
  platform::with_lock(*frame_slot_, [](CaptureShared& slot) { slot = {}; });
}

void CaptureFrameHandler::on_capture_frame(platform::capture::Frame& frame) {
  const auto now = clock_->monotonic_now();
  bool nv12_wanted = false;
  if (!frame_wanted(now, nv12_wanted)) return;
  if (paced_out(now)) return;
  // A frame without a texture was not grabbed: that is this frame's failure, which the CPU
  // path's read-back reports, not the GPU's.
  if (nv12_wanted && gpu_enabled_ && frame.texture() && store_gpu_frame(frame, now)) return;
  store_cpu_frame(frame, now);
}

bool CaptureFrameHandler::frame_wanted(platform::MonotonicInstant now, bool& nv12_wanted) {
  auto request = frame_request_->lock();
  if (!request || !(*request)->last_request) return false;
  const auto since = platform::saturating_elapsed(*(*request)->last_request, now);
  if (std::chrono::duration_cast<std::chrono::seconds>(since) >= kDemandWindow) return false;
  nv12_wanted = (*request)->nv12_wanted;
  return true;
}

bool CaptureFrameHandler::paced_out(platform::MonotonicInstant now) const {
  if (!last_stored_ || frame_interval_ < kPacingSlack) return false;
  return platform::saturating_elapsed(*last_stored_, now) < frame_interval_ - kPacingSlack;
}

void CaptureFrameHandler::fall_back(std::string text) {
  gpu_enabled_ = false;
  platform::with_lock(*capture_status_,
                      [&](CaptureStatus& status) { record_gpu_fallback(status, std::move(text)); });
}

bool CaptureFrameHandler::store_gpu_frame(platform::capture::Frame& frame,
                                          platform::MonotonicInstant now) {
  if (!converter_) {
    auto created = GpuNv12Converter::create(frame.device(), frame.width(), frame.height(),
                                            target_width_, target_height_);
    if (!created) {
      fall_back("GPU NV12 converter init: " + created.error());
      return false;
    }
    converter_.emplace(std::move(*created));
  }
  auto converted = converter_->convert(frame.texture(), frame.immediate_context(), *clock_);
  if (!converted) {
    converter_.reset();
    fall_back("GPU NV12 conversion: " + converted.error());
    return false;
  }
  last_stored_ = now;
  platform::with_lock(*capture_status_, [&](CaptureStatus& status) {
    status.gpu_convert_ms = converted->convert_ms;
    status.nv12_readback_ms = converted->readback_ms;
  });
  platform::with_lock(*frame_slot_, [&](CaptureShared& slot) {
    slot.nv12 = std::move(converted->nv12);
    slot.nv12_width = converter_->width();
    slot.nv12_height = converter_->height();
    slot.frame_width = frame.width();
    slot.frame_height = frame.height();
  });
  return true;
}

void CaptureFrameHandler::store_cpu_frame(platform::capture::Frame& frame,
                                          platform::MonotonicInstant accepted) {
  const auto readback_start = clock_->monotonic_now();
  auto readback = frame.read_back();
  if (!readback) {
    platform::with_lock(*capture_status_, [&](CaptureStatus& status) {
      saturating_increment(status.capture_frame_errors);
      status.last_capture_error = "WGC/DXGI frame readback failed: " + readback.error();
    });
    return;
  }
  const std::uint32_t width = frame.width();
  const std::uint32_t height = frame.height();
  if (width == 0 || height == 0) return;

  last_stored_ = accepted;
  SharedBytes pixels = stored_pixels(**readback, width, height);
  const auto readback_ms = platform::elapsed_ms(readback_start, clock_->monotonic_now());
  platform::with_lock(*capture_status_,
                      [&](CaptureStatus& status) { status.capture_readback_ms = readback_ms; });

  platform::with_lock(*frame_slot_, [&](CaptureShared& slot) {
    slot.bgra = std::move(pixels);
    if (!gpu_enabled_) {
      slot.nv12.reset();
      slot.nv12_width = 0;
      slot.nv12_height = 0;
    }
    slot.frame_width = width;
    slot.frame_height = height;
  });

  if (gpu_requested_ && !gpu_enabled_) {
    platform::with_lock(*capture_status_, [](CaptureStatus& status) {
      status.backend = CaptureBackendKind::cpu_fallback;
    });
  }
}

}  // namespace orvo::capture
