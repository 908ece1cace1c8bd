// BGRA to NV12 conversion with scaling on the graphics device's video processor, read back
// through a staging texture. Made once per capture session, on the first frame that needs it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture/capture_shared.h"
#include "platform/clock.h"
#include "platform/gpu.h"

namespace orvo::capture {

struct Nv12Conversion {
  SharedBytes nv12;
  double convert_ms = 0.0;
  double readback_ms = 0.0;
};

class GpuNv12Converter {
 public:
  // Builds the processor for frames of the input size, producing the target size. The error is
  // the failing call's text.
  static std::expected<GpuNv12Converter, std::string> create(platform::gpu::Device& device,
                                                             std::uint32_t input_width,
                                                             std::uint32_t input_height,
                                                             std::uint32_t target_width,
                                                             std::uint32_t target_height);

  std::expected<Nv12Conversion, std::string> convert(
      const std::shared_ptr<platform::gpu::Texture2D>& frame_texture,
      platform::gpu::DeviceContext& context, const platform::Clock& clock);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  GpuNv12Converter() = default;

  std::shared_ptr<platform::gpu::VideoDevice> video_device_;
  std::shared_ptr<platform::gpu::VideoContext> video_context_;
  std::shared_ptr<platform::gpu::VideoProcessor> processor_;
  std::shared_ptr<platform::gpu::VideoProcessorEnumerator> enumerator_;
  std::shared_ptr<platform::gpu::Texture2D> nv12_output_;
  std::shared_ptr<platform::gpu::OutputView> output_view_;
  std::shared_ptr<platform::gpu::Texture2D> nv12_staging_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace orvo::capture
