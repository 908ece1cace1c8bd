#include "capture/gpu_nv12_converter.h"

#include <cstring>
#include <vector>

#include "platform/error_code.h"

namespace orvo::capture {
namespace {

namespace gpu = platform::gpu;
using platform::describe_with_context;
using platform::error_codes::invalid_pointer;

// The call's context text on failure; `null_text` when the call handed out no object (a query
// without an object fails as an invalid pointer).
template <class T>
std::expected<std::shared_ptr<T>, std::string> require(gpu::Result<std::shared_ptr<T>> result,
                                                       const char* context,
                                                       const char* null_text = nullptr) {
  if (!result) return std::unexpected(describe_with_context(context, result.error()));
  if (!*result) {
    if (null_text) return std::unexpected(std::string(null_text));
    return std::unexpected(describe_with_context(context, invalid_pointer));
  }
  return std::move(*result);
}

gpu::TextureDesc nv12_desc(std::uint32_t width, std::uint32_t height, gpu::Usage usage) {
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = gpu::PixelFormat::nv12;
  desc.usage = usage;
  if (usage == gpu::Usage::staging) {
    desc.cpu_access_flags = gpu::kCpuAccessRead;
  } else {
    desc.bind_flags = gpu::kBindRenderTarget | gpu::kBindVideoEncoder;
  }
  return desc;
}

// Y rows then UV rows, `width` bytes each, from a mapping with its own row pitch.
SharedBytes copy_nv12_planes(const gpu::MappedSubresource& mapped, std::uint32_t width,
                             std::uint32_t height) {
  auto planes = std::make_shared<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(width) * height * 3 / 2, 0);
  const std::uint32_t rows = height + height / 2;
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::memcpy(planes->data() + static_cast<std::size_t>(row) * width,
                mapped.data + static_cast<std::size_t>(row) * mapped.row_pitch, width);
  }
  return planes;
}

}  // namespace

std::expected<GpuNv12Converter, std::string> GpuNv12Converter::create(gpu::Device& device,
                                                                      std::uint32_t input_width,
                                                                      std::uint32_t input_height,
                                                                      std::uint32_t target_width,
                                                                      std::uint32_t target_height) {
  GpuNv12Converter converter;
  auto video_device = require(device.query_video_device(), "cast video device");
  if (!video_device) return std::unexpected(video_device.error());
  converter.video_device_ = std::move(*video_device);
  auto video_context =
      require(device.immediate_context().query_video_context(), "cast video context");
  if (!video_context) return std::unexpected(video_context.error());
  converter.video_context_ = std::move(*video_context);

  gpu::ContentDesc content;
  content.input_frame_format = gpu::FrameFormat::progressive;
  content.input_frame_rate = {30, 1};
  content.input_width = input_width;
  content.input_height = input_height;
  content.output_frame_rate = {30, 1};
  content.output_width = target_width;
  content.output_height = target_height;
  content.usage = gpu::VideoUsage::playback_normal;
  auto enumerator = require(converter.video_device_->create_video_processor_enumerator(content),
                            "CreateVideoProcessorEnumerator");
  if (!enumerator) return std::unexpected(enumerator.error());
  converter.enumerator_ = std::move(*enumerator);

  const auto bgra_flags =
      converter.enumerator_->check_video_processor_format(gpu::PixelFormat::bgra8);
  if (!bgra_flags) {
    return std::unexpected(
        describe_with_context("CheckVideoProcessorFormat(BGRA)", bgra_flags.error()));
  }
  const auto nv12_flags =
      converter.enumerator_->check_video_processor_format(gpu::PixelFormat::nv12);
  if (!nv12_flags) {
    return std::unexpected(
        describe_with_context("CheckVideoProcessorFormat(NV12)", nv12_flags.error()));
  }
  if (!(*bgra_flags & gpu::kFormatSupportInput) || !(*nv12_flags & gpu::kFormatSupportOutput)) {
    return std::unexpected("VideoProcessor format flags unsupported: bgra=" +
                           std::to_string(*bgra_flags) + " nv12=" + std::to_string(*nv12_flags));
  }

  auto processor =
      require(converter.video_device_->create_video_processor(*converter.enumerator_, 0),
              "CreateVideoProcessor");
  if (!processor) return std::unexpected(processor.error());
  converter.processor_ = std::move(*processor);

  auto output = require(
      device.create_texture2d(nv12_desc(target_width, target_height, gpu::Usage::default_usage)),
      "Create NV12 output", "NV12 output null");
  if (!output) return std::unexpected(output.error());
  converter.nv12_output_ = std::move(*output);

  auto view = require(converter.video_device_->create_output_view(
                          converter.nv12_output_, *converter.enumerator_, gpu::OutputViewDesc{}),
                      "Create NV12 output view", "NV12 output view null");
  if (!view) return std::unexpected(view.error());
  converter.output_view_ = std::move(*view);

  auto staging =
      require(device.create_texture2d(nv12_desc(target_width, target_height, gpu::Usage::staging)),
              "Create NV12 staging", "NV12 staging null");
  if (!staging) return std::unexpected(staging.error());
  converter.nv12_staging_ = std::move(*staging);

  converter.width_ = target_width;
  converter.height_ = target_height;
  return converter;
}

std::expected<Nv12Conversion, std::string> GpuNv12Converter::convert(
    const std::shared_ptr<gpu::Texture2D>& frame_texture, gpu::DeviceContext& context,
    const platform::Clock& clock) {
  Nv12Conversion result;
  const auto convert_start = clock.monotonic_now();
  auto input_view =
      require(video_device_->create_input_view(frame_texture, *enumerator_, gpu::InputViewDesc{}),
              "Create input view", "input view null");
  if (!input_view) return std::unexpected(input_view.error());

  video_context_->set_stream_frame_format(*processor_, 0, gpu::FrameFormat::progressive);
  gpu::StreamDesc stream;
  stream.input_surface = input_view->get();
  if (auto blt = video_context_->video_processor_blt(*processor_, *output_view_, 0, {&stream, 1});
      !blt) {
    return std::unexpected(describe_with_context("VideoProcessorBlt", blt.error()));
  }
  result.convert_ms = platform::elapsed_ms(convert_start, clock.monotonic_now());

  const auto readback_start = clock.monotonic_now();
  context.copy_resource(*nv12_staging_, *nv12_output_);
  context.flush();
  const auto mapped = context.map(*nv12_staging_, 0, gpu::MapType::read, 0);
  if (!mapped) return std::unexpected(describe_with_context("Map NV12 staging", mapped.error()));
  result.nv12 = copy_nv12_planes(*mapped, width_, height_);
  context.unmap(*nv12_staging_, 0);
  result.readback_ms = platform::elapsed_ms(readback_start, clock.monotonic_now());
  return result;
}

}  // namespace orvo::capture
